// The waiting line: while a chat request waits for the service, one short line on standard
// error says what the program waits for, with dots that change as time passes, so that a slow
// reply does not look like a hung program. Shown on a terminal only, and erased completely
// before the request returns or a signal ends the program.
#pragma once

#include <signal.h>

#include <chrono>
#include <iterator>

// The signals that end the program, or stop it (Ctrl-Z), with the line erased while it is shown.
inline constexpr int WAITING_LINE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// One request's waiting line, erased when it goes out of scope.
struct WaitingLine {
  const char* label = nullptr;  // null (or standard error not a terminal): nothing is shown
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_shown;
  int times_shown = 0;  // the dots move on by one each time

  explicit WaitingLine(const char* label);
  ~WaitingLine();
  WaitingLine(const WaitingLine&) = delete;
  WaitingLine& operator=(const WaitingLine&) = delete;
};

// Shows the line once the request has waited about a second, and moves its dots on at most a few
// times a second; after ten seconds it also says how many seconds it has waited. Otherwise
// writes nothing. Cheap enough to call at every progress report.
void update_waiting_line(WaitingLine& line) noexcept;

// Erases the line of the request under way, if it shows, and shows it no more in that request:
// called before anything else is written on standard output (the first words of a reply written
// while it arrives, a line said meanwhile).
void end_waiting_line() noexcept;
