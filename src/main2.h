// The program's start-up, title banner and quiz play.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "chat_client.h"

inline constexpr int num_questions = 5;

extern const std::array<const char*, 10> themes;
extern const std::map<std::string, std::string> level_prompts;

// The remark that closes a challenge with this many correct answers.
const char* score_remark(int correct_count);

// True when a grading reply's first line is exactly the correct marker.
bool is_correct_grading(std::string_view grading_text);

// Writes the nine lines of the title banner.
void write_banner();

// Runs challenges until the player declines another one.
void run_quiz(const ChatClient& client);

// The whole program: settings, key, banner and quiz. Returns the exit status; errors are
// reported on standard error.
int run_program();
