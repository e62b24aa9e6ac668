// Failure reporting and the independent UTF-8 reader of the fuzz targets.
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <typeinfo>

// Reports failed properties on stderr and reads UTF-8 by a table of its own, so that fuzz targets
// can compare the tested code with a separate reading. Text is first split into units that cover
// it without gaps; the white-space, line-end and display checks then work on those units, never on
// raw bytes. Failures print their bytes escaped and end the process. The one shared mutable state
// is the input name, which is printed with a failure when it is not empty.
std::string current_input_name;

void fuzz_fail(std::string_view what, std::string_view detail) {
  // A string_view need not end in a null byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  if (!current_input_name.empty()) {
    std::fprintf(stderr, "  input: %s\n", current_input_name.c_str());
  }
  // Aborting instead of throwing means that no catch block in a target can swallow the failure.
  std::abort();
}

void fuzz_fail_for_exception(std::string_view doing) {
  try {
    // Rethrows the exception being handled to learn its type; with none in flight this ends in
    // std::terminate.
    throw;
  } catch (const std::exception& error) {
    fuzz_fail(std::string(doing) + " throws " + typeid(error).name(), error.what());
  } catch (...) {
    fuzz_fail(std::string(doing) + " throws something that is no std::exception");
  }
}

// The backslash is escaped too, so a literal \x41 in the text cannot be mistaken for an escaped
// byte. A line feed comes out as \x0A, which keeps the result on one line.
std::string escaped(std::string_view text) {
  std::string result;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      result += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      result += hex;
    }
  }
  return result;
}

namespace {

// The second byte's range is what rules out overlong forms (E0 80..), surrogates (ED A0..) and
// values past U+10FFFF (F4 90..).
struct SequenceForm {
  unsigned char lead_low, lead_high;      // the first byte
  unsigned char second_low, second_high;  // the second byte; later bytes are 80..BF
  std::size_t length;
};

// The well-formed UTF-8 byte sequences, row by row as Unicode lists them.
const SequenceForm SEQUENCE_FORMS[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Needs offset < text.size(), since the first byte is read unchecked.
Utf8Unit unit_at(std::string_view text, std::size_t offset) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  if (byte(0) < 0x80) {
    return {offset, 1, true, byte(0)};
  }
  for (const SequenceForm& form : SEQUENCE_FORMS) {
    if (!in(byte(0), form.lead_low, form.lead_high)) {
      continue;
    }
    // The length is tested first so that byte(1) stays inside the text. Lead ranges do not
    // overlap, so no later row could match.
    if (text.size() - offset < form.length || !in(byte(1), form.second_low, form.second_high)) {
      break;
    }
    // Keeps the lead's payload bits: the mask is 0x1F for length 2, 0x0F for 3 and 0x07 for 4. E2
    // 82 AC goes 0x2, 0x82, 0x20AC.
    char32_t code_point = byte(0) & (0xFF >> (form.length + 1));
    for (std::size_t i = 1; i < form.length; ++i) {
      if (!in(byte(i), 0x80, 0xBF)) {
        // Only the lead is given up, and reading resumes at the next byte: E2 82 41 gives two
        // invalid units, then "A".
        return {offset, 1, false, 0};
      }
      code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    return {offset, form.length, true, code_point};
  }
  return {offset, 1, false, 0};
}

}  // namespace

std::vector<Utf8Unit> utf8_units(std::string_view text) {
  std::vector<Utf8Unit> units;
  for (std::size_t offset = 0; offset < text.size();) {
    units.push_back(unit_at(text, offset));
    // A unit is at least one byte long, so the loop ends.
    offset += units.back().length;
  }
  return units;
}

bool is_invisible_character(char32_t c) {
  const char32_t INVISIBLE[] = {0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2028,
                                0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                                0x2060, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF};
  return std::find(std::begin(INVISIBLE), std::end(INVISIBLE), c) != std::end(INVISIBLE);
}

const char32_t WHITE_SPACE[29] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
    0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_unit(const Utf8Unit& unit) {
  return unit.valid && std::find(std::begin(WHITE_SPACE), std::end(WHITE_SPACE), unit.code_point) !=
                           std::end(WHITE_SPACE);
}

// Each of these is in WHITE_SPACE as well, so white_space_end runs across blank lines; U+001F is
// white space but ends no line.
bool is_line_end_unit(const Utf8Unit& unit) {
  const char32_t LINE_ENDS[] = {0x000A, 0x000B, 0x000C, 0x000D, 0x001C,
                                0x001D, 0x001E, 0x0085, 0x2028, 0x2029};
  return unit.valid && std::find(std::begin(LINE_ENDS), std::end(LINE_ENDS), unit.code_point) !=
                           std::end(LINE_ENDS);
}

std::size_t white_space_end(std::string_view text) {
  for (const Utf8Unit& unit : utf8_units(text)) {
    if (!is_white_unit(unit))
      return unit.offset;
  }
  return text.size();
}

// Expects a code point that UTF-8 can encode, as nothing is checked here. U+3000 takes the
// three-byte branch and gives E3 80 80.
std::string utf8_of(char32_t c) {
  std::string bytes;
  if (c < 0x80) {
    bytes += static_cast<char>(c);
  } else if (c < 0x800) {
    bytes += static_cast<char>(0xC0 | (c >> 6));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes += static_cast<char>(0xE0 | (c >> 12));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (c >> 18));
    bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  }
  return bytes;
}

void check_terminal_safe(std::string_view text, std::string_view what) {
  for (const Utf8Unit& unit : utf8_units(text)) {
    char32_t c = unit.code_point;
    // Tested before the ranges, because an invalid unit's code point 0 would otherwise be reported
    // as a control character.
    if (!unit.valid) {
      fuzz_fail(std::string(what) + " is not valid UTF-8", escaped(text));
    }
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) {
      fuzz_fail(std::string(what) + " holds a control character", escaped(text));
    }
  }
}

void check_displayable(std::string_view text, std::string_view what) {
  // Does not return on malformed text, so the loop below can use code points without testing
  // validity.
  check_terminal_safe(text, what);
  for (const Utf8Unit& unit : utf8_units(text)) {
    if (is_invisible_character(unit.code_point)) {
      fuzz_fail(std::string(what) + " holds an invisible character", escaped(text));
    }
  }
}
