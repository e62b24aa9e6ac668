// Fuzz target: whether a grading says the answer is correct (is_correct_grading in main2.h).
//
// Input: a byte that chooses the white space around the built marker lines, then any text.
// Properties: the grading is correct exactly when its first line that is not blank, stripped,
// is the marker, as an independent reading of white space and line ends finds it; a marker line
// built with white space around it and any text after its line end is correct; with any other
// character before it on its line or after it on its line, or with a line of other text before
// it, it is not.
#include <algorithm>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "main2.h"

namespace {

const std::string MARKER = "--正--";

// White space that ends no line, and the line ends.
const char32_t IN_LINE_SPACE[] = {0x0009, 0x001F, 0x0020, 0x00A0, 0x1680, 0x2000, 0x2001,
                                  0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                  0x2009, 0x200A, 0x202F, 0x205F, 0x3000};
const char* const LINE_ENDS[] = {"\n",   "\r\n", "\r",     "\v",     "\f",    "\x1c",
                                 "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"};

bool expected_correct(std::string_view text) {
  std::string_view rest = text.substr(white_space_end(text));
  std::size_t line_end = rest.size();
  std::size_t content_end = 0;  // after the line's last character that is not white space
  for (const Utf8Unit& unit : utf8_units(rest)) {
    if (is_line_end_unit(unit)) {
      line_end = unit.offset;
      break;
    }
    if (!is_white_unit(unit))
      content_end = unit.offset + unit.length;
  }
  return rest.substr(0, std::min(line_end, content_end)) == MARKER;
}

void check(const std::string& grading, bool correct, std::string_view what) {
  const bool read = is_correct_grading(grading);
  if (read != expected_correct(grading))
    fuzz_fail("the grading's first line is misread", escaped(grading));
  if (read != correct)
    fuzz_fail(std::string(what) + (correct ? " is not read as correct" : " is read as correct"),
              escaped(grading));
}

// The text's first character that is not white space, or "x".
std::string other_character(std::string_view text) {
  for (const Utf8Unit& unit : utf8_units(text)) {
    if (unit.valid && !is_white_unit(unit))
      return std::string(text.substr(unit.offset, unit.length));
  }
  return "x";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const unsigned char choice = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (is_correct_grading(text) != expected_correct(text))
    fuzz_fail("the grading's first line is misread", escaped(text));

  const std::string before = utf8_of(WHITE_SPACE[choice % std::size(WHITE_SPACE)]);
  const std::string after = utf8_of(IN_LINE_SPACE[choice % std::size(IN_LINE_SPACE)]);
  const std::string end = LINE_ENDS[(choice >> 4) % std::size(LINE_ENDS)];
  const std::string line = before + MARKER + after;
  check(line, true, "the marker alone");
  check(line + end + text, true, "the marker line before the reason");
  const std::string other = other_character(text);
  check(before + other + MARKER + end + text, false, "the marker after other text");
  check(line + other + end + text, false, "the marker before other text");
  check(other + end + line + end + text, false, "the marker below another line");
  return 0;
}
