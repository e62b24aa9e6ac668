// Reading and writing settings files in the .env convention.
//
// Grammar, line by line: blank lines and `#` comments are ignored; an optional `export `
// prefix; NAME=VALUE where the value is bare (ends at ` #` or the line end, surrounding spaces
// dropped), single-quoted (literal; '\'' within puts in a quote, as in a shell) or double-quoted
// (with \n, \" and \\ escapes). A line that follows none of these forms is skipped. Values are
// written bare or single-quoted, so that a POSIX shell sourcing the file reads them literally.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct EnvAssignment {
  std::string name;
  std::string value;
};

// The assignments of a file's text, in file order (duplicates included).
std::vector<EnvAssignment> parse_env_text(std::string_view text);

// The text with `name` set to `value`: the first assignment of that name is replaced, later
// ones are removed, every other line stays byte for byte, and a new assignment is appended
// when there was none. Parsing the result reads back `value` for `name` and every other
// assignment of the text unchanged, whatever the text holds. A value holding a line break,
// which no quoting reads back in both this grammar and a shell, throws std::runtime_error.
std::string set_env_assignment(std::string_view text, std::string_view name,
                               std::string_view value);

// The most names that a settings file may assign. Each name that the merge puts into the
// environment is looked for through all of it (setenv), so that a file of hundreds of
// thousands of names would take minutes at every start; a settings file holds a few.
inline constexpr std::size_t SETTINGS_MAX_NAMES = 10000;

// Puts every assignment of the file into the process environment. A name that is already set
// in the environment keeps its value; within the file the last assignment wins, and when that
// value holds a NUL byte (which the environment cannot hold) the name is not set at all. A
// missing file assigns nothing. A file larger than SETTINGS_FILE_MAX_BYTES (files.h) or that
// assigns more than SETTINGS_MAX_NAMES names is not merged at all: a FileError says so.
void merge_env_file(const std::string& path);

// Sets one assignment in the file, atomically (see set_env_assignment). A file that is missing
// is created, but never over one that appears meanwhile (that one is read and changed). A file
// found earlier in this run (merged or saved) and missing now is an error and is not created:
// whoever deleted it may be writing it again, and what it held would be lost.
void set_env_file_value(const std::string& path, std::string_view name, std::string_view value);
