// What the fuzz targets share: failing with the input named, and an independent UTF-8 reader
// that checks service text against the rules for what may be shown on a terminal and knows
// white space and line ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The entry point that libFuzzer calls, and that the corpus replay calls once per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// The name of the input being replayed (empty under libFuzzer, which names it itself).
extern std::string current_input_name;

// Writes which property failed, and on what, then aborts: libFuzzer keeps the input, the
// replay fails its test.
[[noreturn]] void fuzz_fail(std::string_view what, std::string_view detail = {});

// Inside a catch block: fails for the exception being handled, naming its type, with
// `doing` saying what threw it.
[[noreturn]] void fuzz_fail_for_exception(std::string_view doing);

// The text with bytes outside printable ASCII written as \xNN, for failure messages.
std::string escaped(std::string_view text);

// One unit of a byte string read as UTF-8: a well-formed character, or one byte that does
// not begin one.
struct Utf8Unit {
  std::size_t offset;
  std::size_t length;
  bool valid;
  char32_t code_point;  // 0 when not valid
};

// Reads the text left to right by the table of well-formed byte sequences; a byte that does
// not begin a well-formed sequence is a unit of its own.
std::vector<Utf8Unit> utf8_units(std::string_view text);

// True for the characters that show nothing or reorder the text around them (zero-width,
// direction marks and controls, line and paragraph separators), listed out.
bool is_invisible_character(char32_t c);

// The 29 white-space characters, listed out rather than as ranges.
extern const char32_t WHITE_SPACE[29];

// True for a unit that is one of the WHITE_SPACE characters.
bool is_white_unit(const Utf8Unit& unit);

// True for a unit that ends a line: LF, VT, FF, CR, U+001C..U+001E, U+0085, U+2028, U+2029.
bool is_line_end_unit(const Utf8Unit& unit);

// The offset of the text's first unit that is not white space (its size when there is none).
std::size_t white_space_end(std::string_view text);

// The character as UTF-8.
std::string utf8_of(char32_t c);

// Fails unless the text is well-formed UTF-8 without C0 controls (TAB and LF aside), DEL or C1
// controls: what may be written to a terminal.
void check_terminal_safe(std::string_view text, std::string_view what);

// check_terminal_safe, and no invisible characters either: outside words the player must read
// exactly.
void check_displayable(std::string_view text, std::string_view what);
