// Console dialogue: lines to standard output, prompts, and line input from standard input
// (hidden for secrets). End of input at a prompt, and output that cannot be written, throw
// std::runtime_error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The message for input that ended at a prompt.
extern const char* const END_OF_INPUT_MESSAGE;

// The message for standard output that cannot be written (a full disk, a closed descriptor,
// a pipe whose reader is gone).
extern const char* const OUTPUT_FAILED_MESSAGE;

// Opens /dev/null, unusable, in the place of each standard descriptor that is closed, so that no
// file or socket the program opens later takes that place. Called once, first thing in main.
void hold_closed_standard_descriptors();

// Writes the text and a line end to standard output at once; throws when it cannot.
void write_line(std::string_view text);

// Writes the text as it is, without a line end; throws when it cannot.
void write_text(std::string_view text);

// Writes the service's text as terminal_text shows it, then a line end; throws when it cannot.
void write_service_line(std::string_view text);

// Writes the service's text as write_service_line does, without the line end: a piece of a
// reply written as it arrives.
void write_service_text(std::string_view text);

// For the time a reply is awaited and written: on a terminal, the keys the player presses are
// not echoed into it. Echo comes back when it goes out of scope (before any prompt, and on a
// failure), when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the program, and while the program is
// stopped (Ctrl-Z); it goes off again on continuing. What was typed stays typed ahead.
struct QuietTerminal {
  QuietTerminal();
  ~QuietTerminal();
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
};

// Writes the prompt without a line end and reads one line without its line end. A line past
// the bound (64 KiB on a terminal, 16 MiB from a pipe or a file) is dropped as it arrives, said
// so in one line, and the prompt shown again. On a terminal (standard input and output both)
// the line can be edited; a terminal that cannot be set up
// for editing is read plainly, the prompt shown all the same. Input that is not there yet is
// waited for, even on a descriptor left non-blocking.
std::string read_line(std::string_view prompt);

// read_line, with nothing at the end of input instead of an error: for a prompt where the end
// of input is an answer of its own.
std::optional<std::string> read_line_or_end(std::string_view prompt);

// On a terminal, drops whatever was typed and not read as a line yet: called before a prompt
// whose question was not on the screen while the player typed, so that nothing typed during a
// wait answers it. Piped input is kept whole.
void discard_typeahead();

// Like read_line, but on a terminal the typed text is not echoed, echo comes back however the
// read ends (a line, end of input, SIGINT, SIGTERM, SIGHUP, SIGQUIT) and while the program is
// stopped (Ctrl-Z), and a line end is written after the read. Never edited and never
// remembered in any history. What was typed after the line stays for the next prompt. A line
// past 64 KiB, longer than any key, gives nothing and is dropped as it arrives. A terminal on
// which echo cannot be turned off is never read: that throws std::runtime_error before the
// prompt shows. A terminal that cannot be put back is tried again, then the player is told on
// standard error how to get echo back.
std::optional<std::string> read_hidden_line(std::string_view prompt);
