// The settings file's .env grammar: lines parsed, values quoted for writing, the file merged
// into the environment, and one assignment set.
#include "env_file.h"

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "files.h"

namespace {

struct Line {
  std::string_view content;  // Without the line end; a CR before the LF is not content.
  std::string_view end;      // "\n", "\r\n", or empty for a last line without one.
};

struct ParsedLine {
  bool exported;
  std::string name;
  std::string value;
};

// Calls `visit` with each line of the text in order. The lines are not held all at once: a file
// of millions of short lines would take many times its size.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      visit(Line{text.substr(start), std::string_view()});
      return;
    }
    std::size_t content_end = newline;
    if (content_end > start && text[content_end - 1] == '\r') {
      --content_end;
    }
    visit(Line{text.substr(start, content_end - start),
               text.substr(content_end, newline + 1 - content_end)});
    start = newline + 1;
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.';
}

// A single quote inside single-quoted text: the quotes closed, an escaped quote, and opened again.
const std::string_view QUOTE_IN_QUOTES = "'\\''";

// Characters that never need quotes: none of them starts a comment, a quote or an escape.
bool is_bare_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '_':
    case '.':
    case '-':
    case '/':
    case ':':
    case '+':
    case '@':
    case '%':
    case ',':
      return true;
    default:
      return false;
  }
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) {
    ++pos;
  }
  return pos;
}

// Length of the name at the start of `text`, 0 when none starts there.
std::size_t name_length(std::string_view text) {
  if (text.empty() || !is_name_start(text[0])) {
    return 0;
  }
  std::size_t length = 1;
  while (length < text.size() && is_name_char(text[length])) {
    ++length;
  }
  return length;
}

bool is_only_comment_after(std::string_view rest) {
  std::size_t pos = skip_blanks(rest, 0);
  return pos == rest.size() || rest[pos] == '#';
}

// A single-quoted value, `rest` starting after the opening quote. 'it'\''s' is how a shell,
// and this program's writer, puts a quote into quoted text.
std::optional<std::string> parse_single_quoted(std::string_view rest) {
  std::string value;
  // At most the rest of the line: growing by doubling would take up to twice that.
  value.reserve(rest.size());
  for (std::size_t open = 0;;) {
    std::size_t close = rest.find('\'', open);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    value += rest.substr(open, close - open);
    if (!rest.substr(close + 1).starts_with(QUOTE_IN_QUOTES.substr(1))) {
      return is_only_comment_after(rest.substr(close + 1)) ? std::optional(std::move(value))
                                                           : std::nullopt;
    }
    value += '\'';
    open = close + QUOTE_IN_QUOTES.size();
  }
}

// A double-quoted value, `rest` starting after the opening quote: \n, \" and \\ are escapes,
// any other backslash stands for itself.
std::optional<std::string> parse_double_quoted(std::string_view rest) {
  std::string value;
  // At most the rest of the line: growing by doubling would take up to twice that.
  value.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      if (!is_only_comment_after(rest.substr(i + 1))) {
        return std::nullopt;
      }
      return value;
    }
    if (c == '\\' && i + 1 < rest.size()) {
      char next = rest[i + 1];
      if (next == 'n') {
        value += '\n';
        ++i;
        continue;
      }
      if (next == '"' || next == '\\') {
        value += next;
        ++i;
        continue;
      }
    }
    value += c;
  }
  return std::nullopt;
}

// An unquoted value starting at `start`, up to a comment and without the blanks before it.
std::string parse_bare(std::string_view rest, std::size_t start) {
  // A '#' starts a comment only after a blank, so that values such as URLs with fragments
  // survive unquoted.
  std::size_t end = rest.size();
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (is_blank(rest[i]) && rest[i + 1] == '#') {
      end = i;
      break;
    }
  }
  while (end > start && is_blank(rest[end - 1])) {
    --end;
  }
  // `NAME= # comment` has its comment start before the skipped blanks end.
  if (end <= start) {
    return std::string();
  }
  return std::string(rest.substr(start, end - start));
}

// The value after the '=', or nothing when the line is malformed.
std::optional<std::string> parse_value(std::string_view rest) {
  std::size_t start = skip_blanks(rest, 0);
  if (start < rest.size() && rest[start] == '\'') {
    return parse_single_quoted(rest.substr(start + 1));
  }
  if (start < rest.size() && rest[start] == '"') {
    return parse_double_quoted(rest.substr(start + 1));
  }
  return parse_bare(rest, start);
}

// The part of an assignment's line up to the '=': whether it is exported, the name, and the
// text after the '=' where the value is.
struct LineHead {
  bool exported;
  std::string_view name;
  std::string_view after_equals;
};

std::optional<LineHead> parse_head(std::string_view line) {
  std::string_view rest = line.substr(skip_blanks(line, 0));
  bool exported = false;
  const std::string_view EXPORT_PREFIX = "export";
  if (rest.starts_with(EXPORT_PREFIX) && rest.size() > EXPORT_PREFIX.size() &&
      is_blank(rest[EXPORT_PREFIX.size()])) {
    std::string_view after = rest.substr(skip_blanks(rest, EXPORT_PREFIX.size()));
    // Otherwise `export = x` is an assignment of a variable named export.
    if (name_length(after) > 0) {
      exported = true;
      rest = after;
    }
  }
  std::size_t length = name_length(rest);
  if (length == 0) {
    return std::nullopt;
  }
  std::size_t equals = skip_blanks(rest, length);
  if (equals == rest.size() || rest[equals] != '=') {
    return std::nullopt;
  }
  return LineHead{exported, rest.substr(0, length), rest.substr(equals + 1)};
}

std::optional<ParsedLine> parse_line(std::string_view line) {
  std::optional<LineHead> head = parse_head(line);
  if (!head) {
    return std::nullopt;
  }
  std::optional<std::string> value = parse_value(head->after_equals);
  if (!value) {
    return std::nullopt;
  }
  return ParsedLine{head->exported, std::string(head->name), std::move(*value)};
}

// A value as a POSIX shell reads it too, which the README's `set -a; . file` invites: bare when
// nothing in it is special, else in single quotes, which neither this grammar nor a shell
// expands. Neither reads a quoted line break back, so a value holding one is refused.
std::string quote_value(std::string_view name, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), is_bare_char)) {
    return std::string(value);
  }
  if (value.find('\n') != std::string_view::npos) {
    throw std::runtime_error(value_with_line_break_message(name));
  }
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += QUOTE_IN_QUOTES;
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// The settings files found so far in this run, read or written. One that is gone at a save was
// deleted, or is being replaced, by someone else meanwhile: saving a file of the one new line
// would lose every other setting in it.
std::set<std::string>& files_found() {
  static std::set<std::string> found;
  return found;
}

}  // namespace

std::vector<EnvAssignment> parse_env_text(std::string_view text) {
  std::vector<EnvAssignment> assignments;
  for_each_line(text, [&](const Line& line) {
    std::optional<ParsedLine> parsed = parse_line(line.content);
    if (parsed) {
      assignments.push_back({std::move(parsed->name), std::move(parsed->value)});
    }
  });
  return assignments;
}

std::string set_env_assignment(std::string_view text, std::string_view name,
                               std::string_view value) {
  if (name_length(name) != name.size() || name.empty()) {
    // A line the parser would skip could never be read back.
    throw std::invalid_argument("設定の名前「" + std::string(name) +
                                "」は、設定ファイルに書ける形ではありません。");
  }
  const std::string assignment = std::string(name) + "=" + quote_value(name, value);
  std::string result;
  result.reserve(text.size() + assignment.size() + 2);
  bool replaced = false;
  for_each_line(text, [&](const Line& line) {
    // The value is parsed only where the name is this one: it is not needed elsewhere, and a
    // long one would take as much again as the file.
    std::optional<LineHead> head = parse_head(line.content);
    if (!head || head->name != name || !parse_value(head->after_equals)) {
      result += line.content;
      result += line.end;
      return;
    }
    if (replaced) {
      return;
    }
    if (head->exported) {
      result += "export ";
    }
    result += assignment;
    result += line.end;
    replaced = true;
  });
  if (!replaced) {
    // A last line without a line end needs one before the new line. A CR that ends it would
    // pair with a bare LF into a CR LF line end and leave the line's content, changing how the
    // line reads; after CR LF it stays content.
    if (!result.empty() && result.back() != '\n') {
      result += result.back() == '\r' ? "\r\n" : "\n";
    }
    result += assignment;
    result += '\n';
  }
  return result;
}

void merge_env_file(const std::string& path) {
  std::optional<std::string> text = read_file_if_exists(path);
  if (!text) {
    return;
  }
  files_found().insert(path);
  // Each name's last value, and no more: the file's lines are read one at a time.
  std::map<std::string, std::string> values;
  for_each_line(*text, [&](const Line& line) {
    std::optional<ParsedLine> parsed = parse_line(line.content);
    if (!parsed)
      return;
    values[std::move(parsed->name)] = std::move(parsed->value);
    if (values.size() > SETTINGS_MAX_NAMES)
      throw FileError({.problem = FileProblem::too_many_names,
                       .action = FileAction::read_file,
                       .path = path,
                       .bound = SETTINGS_MAX_NAMES});
  });
  for (const auto& [name, value] : values) {
    // The environment would hold only the part before a NUL: a different value, which for the
    // key could turn a malformed one into a well-formed one. Such a value is not merged.
    if (value.find('\0') != std::string::npos) {
      continue;
    }
    // Names are valid by construction, so only running out of memory makes this fail.
    if (setenv(name.c_str(), value.c_str(), 0) != 0) {
      throw std::bad_alloc();
    }
  }
}

void set_env_file_value(const std::string& path, std::string_view name, std::string_view value) {
  // Another run saving at once changes what this one read: one of the two lines would be lost.
  const SettingsLock lock(path);
  // At most twice: a file that appears while it is created is read, and then it is found.
  for (;;) {
    std::optional<std::string> text = read_file_if_exists(path);
    if (text) {
      files_found().insert(path);
      replace_file_atomically(path, set_env_assignment(*text, name, value));
      return;
    }
    if (files_found().contains(path)) {
      throw FileError({FileProblem::vanished, FileAction::write_file, path});
    }
    const std::string created = set_env_assignment("", name, value);
    files_found().insert(path);
    if (create_file_atomically(path, created)) {
      return;
    }
  }
}
