// Line editing for the quiz prompts on a terminal, with an in-memory history of this run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Shows the prompt and reads one edited line from the terminal; nothing at end of input.
// Non-empty lines are added to the history.
std::optional<std::string> read_edited_line(std::string_view prompt);
