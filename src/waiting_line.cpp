// The waiting line on standard error: shown after a second, its dots moved on as time passes,
// erased at the end of the request and by the signals that end or stop the program meanwhile.
#include "waiting_line.h"

#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

const std::chrono::milliseconds SHOW_AFTER(1000);
// From then on the line says how long the request has waited: a slow model is told from a hung
// program by the count going on.
const std::chrono::seconds COUNT_AFTER(10);
const std::chrono::milliseconds STEP(400);
const int DOT_COUNTS = 3;
// Back to the line's start and clear it: the cursor is left where the line began.
const char ERASE[] = "\r\033[K";
// The most dots the line shows, and the clearing of whatever followed what it shows now.
const char DOTS[] = "...";
const char CLEAR[] = "\033[K";

// Whether a line is on screen, for the signal handler.
volatile sig_atomic_t is_line_shown = 0;
// What the signals did before the line caught them (SIG_DFL, or the console's handlers that put
// the terminal back): done after the erase.
struct sigaction previous_actions[std::size(WAITING_LINE_SIGNALS)] = {};
// The line of the request under way, if any: one request at a time.
WaitingLine* current_line = nullptr;

// How often a write is tried again on an error other than EINTR (a terminal busy or briefly
// gone, EAGAIN on a descriptor left non-blocking): a line left on screen would stand above the
// reply, which is worse than a short delay.
const int WRITE_TRIES = 5;

// Async-signal-safe. Interrupted writes are always tried again; the line is a courtesy, so a
// write that keeps failing is given up without an error.
void write_all(const char* data, std::size_t size) {
  int failures = 0;
  while (size > 0) {
    ssize_t written = write(STDERR_FILENO, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
    } else if (written == 0 || (errno != EINTR && ++failures >= WRITE_TRIES)) {
      return;
    }
  }
}

extern "C" void erase_and_end(int signal_number);

struct sigaction erasing_action() {
  struct sigaction action = {};
  action.sa_handler = erase_and_end;
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return action;
}

// Async-signal-safe: erases the line, then does what the signal did before, at once (SA_NODEFER
// lets it through): the default action ends the program as if it had never been caught, and the
// console's handler puts the terminal back first. A stopped program left the shell its screen:
// on fg the line is drawn again, and caught again.
extern "C" void erase_and_end(int signal_number) {
  if (is_line_shown)
    write_all(ERASE, sizeof ERASE - 1);
  for (std::size_t i = 0; i < std::size(WAITING_LINE_SIGNALS); ++i) {
    if (WAITING_LINE_SIGNALS[i] == signal_number)
      sigaction(signal_number, &previous_actions[i], nullptr);
  }
  raise(signal_number);
  struct sigaction action = erasing_action();
  sigaction(signal_number, &action, nullptr);
}

void catch_ending_signals() {
  struct sigaction action = erasing_action();
  for (std::size_t i = 0; i < std::size(WAITING_LINE_SIGNALS); ++i) {
    sigaction(WAITING_LINE_SIGNALS[i], nullptr, &previous_actions[i]);
    // A signal the program was started to ignore stays ignored.
    if (previous_actions[i].sa_handler != SIG_IGN)
      sigaction(WAITING_LINE_SIGNALS[i], &action, nullptr);
  }
}

// Whether the line fits on one row of the terminal: a wrapped line could not be erased. Its bytes
// bound its columns from above (a wide character takes three bytes for two columns).
bool is_on_one_row(std::size_t bytes) {
  winsize size = {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_col > bytes;
}

// " 25 秒" for 25 seconds, written into `text` without allocating; its length.
std::size_t seconds_text(long long seconds, char (&text)[32]) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0 && count < sizeof digits);
  std::size_t length = 0;
  text[length++] = ' ';
  while (count > 0)
    text[length++] = digits[--count];
  const char unit[] = " 秒";
  std::memcpy(text + length, unit, sizeof unit - 1);
  return length + sizeof unit - 1;
}

// Whether the terminal moves the cursor back on \r and clears with ESC [ K: a dumb one (TERM
// unset, empty or dumb: an editor's shell buffer, a serial console) would print them.
bool is_terminal_capable() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

WaitingLine::WaitingLine(const char* waiting_for)
    : label(waiting_for != nullptr && isatty(STDERR_FILENO) && is_terminal_capable() ? waiting_for
                                                                                     : nullptr),
      start(std::chrono::steady_clock::now()) {
  current_line = this;
}

WaitingLine::~WaitingLine() {
  end_waiting_line();
  current_line = nullptr;
}

void end_waiting_line() noexcept {
  WaitingLine* line = current_line;
  if (line == nullptr)
    return;
  line->label = nullptr;
  if (line->times_shown == 0)
    return;
  line->times_shown = 0;
  write_all(ERASE, sizeof ERASE - 1);
  is_line_shown = 0;
  for (std::size_t i = 0; i < std::size(WAITING_LINE_SIGNALS); ++i)
    sigaction(WAITING_LINE_SIGNALS[i], &previous_actions[i], nullptr);
}

void update_waiting_line(WaitingLine& line) noexcept {
  if (line.label == nullptr)
    return;
  auto now = std::chrono::steady_clock::now();
  if (now - line.start < SHOW_AFTER || (line.times_shown > 0 && now - line.last_shown < STEP))
    return;
  char seconds[32];
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - line.start);
  const std::size_t seconds_length =
      waited < COUNT_AFTER ? 0 : seconds_text(waited.count(), seconds);
  // Put in the background (Ctrl-Z, then bg), the line would be drawn over the shell's.
  if (tcgetpgrp(STDERR_FILENO) != getpgrp() ||
      !is_on_one_row(std::strlen(line.label) + DOT_COUNTS + seconds_length))
    return;
  if (line.times_shown == 0) {
    catch_ending_signals();
    is_line_shown = 1;
  }
  // One write without allocating: this runs inside libcurl's callback. Once the seconds show,
  // the dots stand still before them.
  int dots = seconds_length > 0 ? DOT_COUNTS : 1 + line.times_shown % DOT_COUNTS;
  ++line.times_shown;
  line.last_shown = now;
  iovec parts[] = {{const_cast<char*>("\r"), 1},
                   {const_cast<char*>(line.label), std::strlen(line.label)},
                   {const_cast<char*>(DOTS) + DOT_COUNTS - dots, static_cast<std::size_t>(dots)},
                   {seconds, seconds_length},
                   {const_cast<char*>(CLEAR), sizeof CLEAR - 1}};
  // Interrupted, it is written again; any other failure is not worth an error (the line is a
  // courtesy), and the erase clears whatever part of it was written.
  while (writev(STDERR_FILENO, parts, std::size(parts)) < 0 && errno == EINTR) {
  }
}
