// The parts that every message is built from.
#include "messages.h"

#include <algorithm>

#include "text.h"

std::string joined_lines(std::initializer_list<std::string_view> lines) {
  std::string joined;
  for (std::string_view line : lines) {
    // Tests the text so far, not the position: empty lines at the start leave no line end, later
    // ones do.
    if (!joined.empty())
      joined += '\n';
    joined += line;
  }
  return joined;
}

std::string shown_line(std::string_view text) {
  std::string shown = display_text(text);
  auto is_line_break_or_tab = [](char c) { return c == '\n' || c == '\t'; };
  std::replace_if(shown.begin(), shown.end(), is_line_break_or_tab, ' ');
  // Stripped last, since a line end at either edge has just become a space.
  return strip(shown);
}

std::string quoted_path(std::string_view path) {
  return "「" + shown_line(path) + "」";
}

std::string shell_word(std::string_view path) {
  const std::string shown = shown_line(path);
  // all_of is true for an empty string, so emptiness is tested apart: an empty path becomes ''.
  const bool is_plain = !shown.empty() && std::all_of(shown.begin(), shown.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-';
  });
  if (is_plain)
    return shown;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each ' closes them, adds \' and reopens them:
  // it's becomes 'it'\''s'.
  for (char c : shown)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string with_detail(std::string message, std::string_view detail) {
  const std::string shown = shown_line(detail);
  // Tested after shown_line, so a detail of only white space adds no bare label.
  if (!shown.empty())
    message.append("\n詳細: ").append(shown);
  return message;
}
