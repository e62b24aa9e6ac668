#include "console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "line_editor.h"

const char* const END_OF_INPUT_MESSAGE = "入力が終了しました。プログラムを終了します。";

namespace {

// Standard input is read with read(2) through this buffer rather than std::cin, so that a
// hidden read and the line editor see exactly the bytes that are left. On a terminal in
// canonical mode one read(2) returns at most one line, so nothing is held back from them.
std::string input_buffer;
bool input_ended = false;

std::optional<std::string> read_raw_line() {
  for (;;) {
    std::size_t end = input_buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = input_buffer.substr(0, end);
      input_buffer.erase(0, end + 1);
      return line;
    }
    if (input_ended) {
      if (input_buffer.empty())
        return std::nullopt;
      // A last line without a line end still counts as a line.
      std::string line;
      line.swap(input_buffer);
      return line;
    }
    char chunk[4096];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      input_ended = true;
    else
      input_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void write_prompt(std::string_view prompt) {
  std::cout << prompt;
  std::cout.flush();
}

// The terminal settings to put back if a signal ends the program during a hidden read.
struct termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;
const int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_die(int signal_number) {
  if (terminal_saved)
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  // Die of the same signal, as if it had never been caught.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Turns echo off for its lifetime and back on however the scope ends, including the
// terminating signals.
struct EchoOffGuard {
  struct sigaction previous[std::size(TERMINATING_SIGNALS)];
  bool active = false;

  EchoOffGuard() {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
      return;
    terminal_saved = 1;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = restore_terminal_and_die;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i)
      sigaction(TERMINATING_SIGNALS[i], &action, &previous[i]);
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    active = true;
  }
  ~EchoOffGuard() {
    if (!active)
      return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_saved = 0;
    for (std::size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i)
      sigaction(TERMINATING_SIGNALS[i], &previous[i], nullptr);
  }
  EchoOffGuard(const EchoOffGuard&) = delete;
  EchoOffGuard& operator=(const EchoOffGuard&) = delete;
};

std::string line_or_end_of_input(std::optional<std::string> line) {
  if (!line)
    throw std::runtime_error(END_OF_INPUT_MESSAGE);
  return std::move(*line);
}

}  // namespace

void write_line(std::string_view text) {
  std::cout << text << '\n';
}

std::string read_line(std::string_view prompt) {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && input_buffer.empty()) {
    std::cout.flush();
    std::optional<std::string> line = read_edited_line(prompt);
    if (!line) {
      // The cursor still stands after the prompt; what follows starts on a line of its own.
      std::cout << '\n';
      std::cout.flush();
    }
    return line_or_end_of_input(std::move(line));
  }
  write_prompt(prompt);
  return line_or_end_of_input(read_raw_line());
}

std::string read_hidden_line(std::string_view prompt) {
  if (!isatty(STDIN_FILENO)) {
    write_prompt(prompt);
    return line_or_end_of_input(read_raw_line());
  }
  std::optional<std::string> line;
  {
    // Echo goes off before the prompt shows, so nothing typed at the prompt is ever echoed.
    EchoOffGuard guard;
    write_prompt(prompt);
    line = read_raw_line();
  }
  // The player's Enter was not echoed, so end the prompt's line ourselves.
  std::cout << '\n';
  std::cout.flush();
  return line_or_end_of_input(std::move(line));
}
