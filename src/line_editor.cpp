#include "line_editor.h"

#include <langinfo.h>
#include <stdio.h>
#include <clocale>
#include <cstdlib>
#include <cstring>
// clang-format off
#include <editline/readline.h>
// clang-format on

namespace {

// Wide characters are only edited whole in a UTF-8 locale. The program always speaks UTF-8,
// so fall back to C.UTF-8 when the environment names another code set or none.
void use_utf8_locale() {
  static bool done = false;
  if (done)
    return;
  done = true;
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
  using_history();
}

}  // namespace

std::optional<std::string> read_edited_line(std::string_view prompt) {
  use_utf8_locale();
  std::string prompt_text(prompt);
  char* raw = readline(prompt_text.c_str());
  if (raw == nullptr)
    return std::nullopt;
  std::string line(raw);
  std::free(raw);
  if (!line.empty())
    add_history(line.c_str());
  return line;
}
