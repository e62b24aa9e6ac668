// Console dialogue: lines to standard output, prompts, and line input from standard input
// (hidden for secrets), with the terminal put back however a prompt ends.
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "line_editor.h"
#include "messages.h"
#include "text.h"
#include "waiting_line.h"

const char* const END_OF_INPUT_MESSAGE = "入力が終了しました。プログラムを終了します。";
const char* const OUTPUT_FAILED_MESSAGE =
    "標準出力に書き込めませんでした。プログラムを終了します。";

namespace {

// The longest line the line editor takes, and the longest key line anywhere: far beyond what a
// person types or any key, and small enough that a file pasted by mistake costs next to no
// memory.
const std::size_t MAX_TYPED_LINE_BYTES = 64 * 1024;
const char* const TYPED_LINE_TOO_LONG_MESSAGE =
    "入力した行が長すぎるため（上限は 64 KiB）、読み込みませんでした。もう一度入力してください。";
// The longest line read from a pipe or a file: a script's answer of a few megabytes is read
// whole, and a file sent by mistake is still dropped as it arrives.
const std::size_t MAX_PIPED_LINE_BYTES = 16 << 20;
const char* const PIPED_LINE_TOO_LONG_MESSAGE =
    "入力した行が長すぎるため（上限は 16 MiB）、読み込みませんでした。もう一度入力してください。";

const char* const INPUT_NOT_HIDDEN =
    "入力したAPIキーが画面に表示されないように端末を設定できなかったため、キーを読まずに"
    "終了しました。";

// Waits until the descriptor is ready (or has failed), or a signal arrives.
void wait_for(int fd, short events) {
  struct pollfd ready = {fd, events, 0};
  poll(&ready, 1, -1);
}

// ---- output

// Output goes straight to write(2), not through a stream buffer, so a failed write is seen at
// once and ends the program before any further request is wasted. A descriptor left
// non-blocking is waited on. A waiting line on the screen goes first, whatever is written.
void write_output(std::string_view bytes) {
  end_waiting_line();
  while (!bytes.empty()) {
    ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(STDOUT_FILENO, POLLOUT);
    } else {
      throw std::runtime_error(OUTPUT_FAILED_MESSAGE);
    }
  }
}

// ---- input

// Standard input is read with read(2) into this buffer rather than through std::cin, so that
// the hidden read and the line editor share exactly the bytes that are left: what was read
// after a line stays here for the next prompt. Bytes before input_start are used up.
std::string input_buffer;
std::size_t input_start = 0;
bool input_ended = false;
// Set when echo could not be turned off again after a stop: the hidden read must not go on.
volatile sig_atomic_t echo_back_in_hidden_read = 0;
const std::size_t READ_SIZE = 65536;

// Reads up to limit more bytes into the buffer. Returns after new bytes, at end of input (a
// read error ends input too), or when a signal interrupts the wait; a descriptor left
// non-blocking with nothing to read yet is waited on rather than taken for the end.
void read_more_input(std::size_t limit) {
  if (echo_back_in_hidden_read)
    throw std::runtime_error(joined_lines({INPUT_NOT_HIDDEN, TRY_LATER}));
  std::size_t old_size = input_buffer.size();
  input_buffer.resize(old_size + limit);
  ssize_t got = read(STDIN_FILENO, input_buffer.data() + old_size, limit);
  int read_errno = errno;
  input_buffer.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got > 0 || (got < 0 && read_errno == EINTR))
    return;
  if (got < 0 && (read_errno == EAGAIN || read_errno == EWOULDBLOCK)) {
    wait_for(STDIN_FILENO, POLLIN);
    return;
  }
  input_ended = true;
}

// Marks count more bytes as used. The used front is dropped only once it outweighs the rest,
// so a byte is moved about once however long the line or however many lines are buffered. The
// room a long line took is given back once it is used up.
void consume_input(std::size_t count) {
  input_start += count;
  if (input_start == input_buffer.size()) {
    if (input_buffer.capacity() > READ_SIZE)
      std::string().swap(input_buffer);
    input_buffer.clear();
    input_start = 0;
  } else if (input_start > input_buffer.size() - input_start) {
    input_buffer.erase(0, input_start);
    input_start = 0;
  }
}

// Drops input up to and including the next of the line-end bytes, or up to the end of input,
// holding no more than one read's bytes meanwhile.
void drop_rest_of_line(std::string_view line_ends) {
  for (;;) {
    std::size_t end = input_buffer.find_first_of(line_ends, input_start);
    if (end != std::string::npos) {
      consume_input(end + 1 - input_start);
      return;
    }
    consume_input(input_buffer.size() - input_start);
    if (input_ended)
      return;
    read_more_input(READ_SIZE);
  }
}

// The buffered line from input_start to end, used up. A line longer than a read is handed over
// with the buffer rather than copied, so a long line is held once; what follows it is at most
// one read.
std::string take_line(std::size_t end) {
  if (end - input_start > READ_SIZE) {
    input_buffer.erase(0, input_start);
    end -= input_start;
    input_start = 0;
    std::string rest(input_buffer, end + 1);
    std::string line = std::move(input_buffer);
    line.resize(end);
    input_buffer = std::move(rest);
    return line;
  }
  std::string line(input_buffer, input_start, end - input_start);
  consume_input(end + 1 - input_start);
  return line;
}

// One line without its line end; nothing at the end of input, and nothing with is_too_long set
// for a line past max_bytes, which is dropped.
std::optional<std::string> read_raw_line(std::size_t max_bytes, bool& is_too_long) {
  is_too_long = false;
  // Only bytes not searched yet are searched for the line end: linear in the line's length.
  std::size_t searched = input_start;
  for (;;) {
    std::size_t end = input_buffer.find('\n', searched);
    if ((end != std::string::npos ? end : input_buffer.size()) - input_start > max_bytes) {
      is_too_long = true;
      drop_rest_of_line("\n");
      return std::nullopt;
    }
    if (end != std::string::npos)
      return take_line(end);
    searched = input_buffer.size();
    if (input_ended) {
      if (input_start == input_buffer.size())
        return std::nullopt;
      // A last line without a line end still counts as a line.
      input_buffer += '\n';
      return take_line(input_buffer.size() - 1);
    }
    read_more_input(READ_SIZE);
  }
}

// Shows the prompt and reads a line plainly; a line too long is refused and the prompt shown
// again.
std::optional<std::string> read_plain_line(std::string_view prompt) {
  for (;;) {
    write_output(prompt);
    bool is_too_long = false;
    std::optional<std::string> line = read_raw_line(MAX_PIPED_LINE_BYTES, is_too_long);
    if (!is_too_long)
      return line;
    write_line(PIPED_LINE_TOO_LONG_MESSAGE);
  }
}

std::string line_or_end_of_input(std::optional<std::string> line) {
  if (!line)
    throw std::runtime_error(END_OF_INPUT_MESSAGE);
  return std::move(*line);
}

// ---- the terminal during a prompt

// The terminal as the player had it before the prompt: put back when the prompt ends, when a
// signal ends the program, and while the program is stopped.
struct termios terminal_outside;
volatile sig_atomic_t terminal_outside_saved = 0;
// The prompt's own settings (echo off, or the line editor's): put back on continuing.
struct termios terminal_inside;
volatile sig_atomic_t terminal_inside_saved = 0;
volatile sig_atomic_t prompt_resumed = 0;
volatile sig_atomic_t terminal_resized = 0;
// Set while a reply is awaited (QuietTerminal): the terminal is then set only in the
// foreground. A job continued in the background would be stopped again (SIGTTOU) by setting it,
// and would change the shell's terminal under it; a prompt needs the foreground anyway.
volatile sig_atomic_t is_quiet_terminal = 0;

// How often a terminal call is tried. Putting the terminal back is tried this often on any
// error: echo left off would break the player's shell after the program has ended.
const int TERMINAL_TRIES = 5;

// Async-signal-safe. Asked again on any error; a terminal that never says whose it is is taken
// for the program's own, so that echo is put back rather than left off (in the background that
// stops the program as it would any other).
bool may_set_terminal() {
  if (!is_quiet_terminal)
    return true;
  for (int i = 0; i < TERMINAL_TRIES; ++i) {
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground != -1)
      return foreground == getpgrp();
  }
  return true;
}
const char TERMINAL_NOT_PUT_BACK[] =
    "端末の設定を元に戻せませんでした。\n入力した文字が画面に表示されない場合は、reset（または"
    " stty sane）と入力して Enter キーを押してください。\n";

// Async-signal-safe, as the handlers below need: tcgetattr and tcsetattr are.
bool get_terminal(struct termios& settings) {
  for (int i = 0; i < TERMINAL_TRIES; ++i) {
    if (tcgetattr(STDIN_FILENO, &settings) == 0)
      return true;
    if (errno != EINTR)
      return false;
  }
  return false;
}

bool set_terminal(const struct termios& settings, int when, bool is_any_error_retried) {
  for (int i = 0; i < TERMINAL_TRIES; ++i) {
    if (tcsetattr(STDIN_FILENO, when, &settings) == 0)
      return true;
    if (errno != EINTR && !is_any_error_retried)
      return false;
  }
  return false;
}

void put_terminal_back() {
  if (!terminal_outside_saved || !may_set_terminal())
    return;
  int saved_errno = errno;
  // TCSANOW rather than TCSAFLUSH: what the player typed ahead stays for the next read.
  if (!set_terminal(terminal_outside, TCSANOW, true) &&
      write(STDERR_FILENO, TERMINAL_NOT_PUT_BACK, sizeof TERMINAL_NOT_PUT_BACK - 1) < 0) {
    // Nothing more can be said.
  }
  errno = saved_errno;
}

// The signal's default action, at once: the program dies or stops as if it had never caught
// it, and no other process is sent anything.
void act_as_default(int signal_number) {
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

extern "C" void restore_terminal_and_die(int signal_number) {
  put_terminal_back();
  act_as_default(signal_number);
}

extern "C" void continue_prompt(int) {
  int saved_errno = errno;
  if (terminal_inside_saved && may_set_terminal() &&
      !set_terminal(terminal_inside, TCSANOW, true) && (terminal_inside.c_lflag & ECHO) == 0)
    echo_back_in_hidden_read = 1;
  prompt_resumed = 1;
  errno = saved_errno;
}

extern "C" void note_resize(int) {
  terminal_resized = 1;
}

void catch_prompt_signal(int signal_number);

extern "C" void restore_terminal_and_stop(int signal_number) {
  int saved_errno = errno;
  put_terminal_back();
  // Stops here until continued. In an orphaned process group the kernel discards the stop,
  // as it would without this handler, and the prompt simply goes on.
  act_as_default(signal_number);
  catch_prompt_signal(signal_number);
  continue_prompt(signal_number);
  errno = saved_errno;
}

struct PromptSignal {
  int number;
  void (*handler)(int);
};
const PromptSignal PROMPT_SIGNALS[] = {
    {SIGINT, restore_terminal_and_die},
    {SIGTERM, restore_terminal_and_die},
    {SIGHUP, restore_terminal_and_die},
    {SIGQUIT, restore_terminal_and_die},
    {SIGTSTP, restore_terminal_and_stop},
    {SIGCONT, continue_prompt},
    {SIGWINCH, note_resize},
};

void catch_prompt_signal(int signal_number) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  for (const PromptSignal& s : PROMPT_SIGNALS) {
    if (s.number == signal_number)
      action.sa_handler = s.handler;
  }
  // One handler at a time sets the terminal. No SA_RESTART: an interrupted read returns, so
  // the line editor can draw the line again after a stop.
  sigemptyset(&action.sa_mask);
  for (const PromptSignal& s : PROMPT_SIGNALS)
    sigaddset(&action.sa_mask, s.number);
  sigaction(signal_number, &action, nullptr);
}

// For the lifetime of a prompt on a terminal: the prompt's signal handlers, and the terminal
// put back as it was however the prompt ends. Signals that the program was started with
// ignored (nohup, a background job) stay ignored.
struct PromptTerminal {
  struct sigaction previous[std::size(PROMPT_SIGNALS)];
  bool active = false;

  PromptTerminal() {
    if (!get_terminal(terminal_outside))
      return;
    terminal_inside_saved = 0;
    prompt_resumed = 0;
    terminal_resized = 0;
    echo_back_in_hidden_read = 0;
    terminal_outside_saved = 1;
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
      sigaction(PROMPT_SIGNALS[i].number, nullptr, &previous[i]);
      if (previous[i].sa_handler != SIG_IGN)
        catch_prompt_signal(PROMPT_SIGNALS[i].number);
    }
    active = true;
  }
  // Echo goes off before the prompt shows, so nothing typed at the prompt is echoed. Like
  // password prompts, this drops what was typed (and shown) before the prompt. True only when
  // the terminal has echo off now: tcsetattr succeeds when any one of the settings took.
  bool is_input_hidden(int when = TCSAFLUSH) {
    if (!active)
      return false;
    terminal_inside = terminal_outside;
    terminal_inside.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    terminal_inside_saved = 1;
    struct termios now;
    return set_terminal(terminal_inside, when, false) && get_terminal(now) &&
           (now.c_lflag & ECHO) == 0;
  }
  ~PromptTerminal() {
    if (!active)
      return;
    // In this order, so that a stop and continue in between never brings the prompt's
    // settings back after the terminal was put back.
    terminal_inside_saved = 0;
    put_terminal_back();
    terminal_outside_saved = 0;
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i)
      sigaction(PROMPT_SIGNALS[i].number, &previous[i], nullptr);
  }
  PromptTerminal(const PromptTerminal&) = delete;
  PromptTerminal& operator=(const PromptTerminal&) = delete;
};

// The terminal while a reply is awaited and written (see QuietTerminal): one at a time.
std::optional<PromptTerminal> quiet_terminal;

// Whether the descriptor is a terminal. One whose settings cannot be read just now (EIO, or a
// signal) is still taken for a terminal: isatty says no then too, but with another errno.
bool is_terminal(int fd) {
  for (int i = 0; i < TERMINAL_TRIES; ++i) {
    if (isatty(fd))
      return true;
    if (errno != EINTR)
      return errno == EIO;
  }
  return true;
}

// The bytes the editor has taken since its line began, and whether they passed
// MAX_TYPED_LINE_BYTES.
std::size_t editor_line_bytes = 0;
bool is_editor_line_too_long = false;

// The line editor's input: bytes from the shared buffer, and word of a continue or a resize.
// A line too long is dropped up to its end, and the editor told that input ended.
int next_editor_input() {
  for (;;) {
    if (input_start < input_buffer.size()) {
      auto byte = static_cast<unsigned char>(input_buffer[input_start]);
      consume_input(1);
      editor_line_bytes = byte == '\n' || byte == '\r' ? 0 : editor_line_bytes + 1;
      if (editor_line_bytes > MAX_TYPED_LINE_BYTES) {
        is_editor_line_too_long = true;
        drop_rest_of_line("\r\n");
        return EDITOR_INPUT_ENDED;
      }
      return byte;
    }
    if (input_ended)
      return EDITOR_INPUT_ENDED;
    if (prompt_resumed) {
      prompt_resumed = 0;
      return EDITOR_INPUT_RESUMED;
    }
    if (terminal_resized) {
      terminal_resized = 0;
      return EDITOR_INPUT_RESIZED;
    }
    // By the time it asks for input the editor has set the terminal to its own mode: that is
    // the mode to come back to after a stop.
    if (terminal_outside_saved && !terminal_inside_saved &&
        tcgetattr(STDIN_FILENO, &terminal_inside) == 0)
      terminal_inside_saved = 1;
    // One byte at a time, as the editor would read on its own: what follows the line stays in
    // the terminal, for the shell if the program ends here.
    read_more_input(1);
  }
}

}  // namespace

// A standard descriptor closed at start would be handed to the next file or socket that the
// program opens (the settings file, the connection to the service), and the console would
// write into that. Each closed one is taken by /dev/null opened the wrong way round, so that
// it still cannot be used: a write to standard output fails as before and is reported, a read
// from standard input fails and counts as end of input. open(2) takes the lowest free
// descriptor, which is the closed one, since those below it are open by then.
void hold_closed_standard_descriptors() {
  const int OPEN_FLAGS[] = {O_WRONLY, O_RDONLY, O_RDONLY};  // stdin, stdout, stderr
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      open("/dev/null", OPEN_FLAGS[fd]);
  }
}

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_output(line);
}

void write_text(std::string_view text) {
  write_output(text);
}

void write_service_line(std::string_view text) {
  write_service_text(text);
  write_output("\n");
}

void write_service_text(std::string_view text) {
  write_output(terminal_text(text));
}

QuietTerminal::QuietTerminal() {
  if (!is_terminal(STDIN_FILENO))
    return;
  is_quiet_terminal = 1;
  if (!may_set_terminal()) {
    is_quiet_terminal = 0;
    return;
  }
  quiet_terminal.emplace();
  // TCSANOW: what was typed stays for the prompt to discard or keep. Echo that stays on is a
  // blemish only, unlike at the key prompt.
  quiet_terminal->is_input_hidden(TCSANOW);
}

QuietTerminal::~QuietTerminal() {
  quiet_terminal.reset();
  is_quiet_terminal = 0;
}

std::optional<std::string> read_line_or_end(std::string_view prompt) {
  while (is_terminal(STDIN_FILENO) && is_terminal(STDOUT_FILENO)) {
    std::optional<std::string> line;
    bool is_edited = false;
    editor_line_bytes = 0;
    is_editor_line_too_long = false;
    {
      PromptTerminal terminal;
      is_edited = terminal.active && read_edited_line(prompt, next_editor_input, line);
    }
    if (!is_edited)
      break;
    // At end of input, or after a line too long, the cursor still stands on the prompt's line;
    // what follows starts on a line of its own.
    if (!line || is_editor_line_too_long)
      write_output("\n");
    if (!is_editor_line_too_long)
      return line;
    write_line(TYPED_LINE_TOO_LONG_MESSAGE);
  }
  // Not a terminal, or one that could not be set up for editing: the plain read still shows
  // the prompt, and the terminal echoes what is typed.
  return read_plain_line(prompt);
}

void discard_typeahead() {
  if (!is_terminal(STDIN_FILENO))
    return;
  // Bytes the console has read already were typed ahead as much as those the terminal holds.
  input_buffer.clear();
  input_start = 0;
  tcflush(STDIN_FILENO, TCIFLUSH);
}

std::string read_line(std::string_view prompt) {
  return line_or_end_of_input(read_line_or_end(prompt));
}

std::optional<std::string> read_hidden_line(std::string_view prompt) {
  std::optional<std::string> line;
  bool is_too_long = false;
  if (!is_terminal(STDIN_FILENO)) {
    write_output(prompt);
    line = read_raw_line(MAX_TYPED_LINE_BYTES, is_too_long);
  } else {
    {
      PromptTerminal terminal;
      // The key is never read while the terminal might show it.
      if (!terminal.is_input_hidden())
        throw std::runtime_error(joined_lines({INPUT_NOT_HIDDEN, TRY_LATER}));
      write_output(prompt);
      line = read_raw_line(MAX_TYPED_LINE_BYTES, is_too_long);
    }
    // The player's Enter was not echoed, so end the prompt's line ourselves.
    write_output("\n");
  }
  if (is_too_long)
    return std::nullopt;
  return line_or_end_of_input(std::move(line));
}
