// Fuzz target: showing and stripping outside text (terminal_text, display_text and strip in
// text.h).
//
// Input: any bytes. Properties: shown text is safe for a terminal (display_text's displayable
// too) and showing it again changes nothing; text that was safe already (CR LF aside) is shown
// unchanged; display_text is terminal_text with invisible characters replaced too; strip removes
// exactly the white space at both ends, as read by an independent UTF-8 decoder.
#include <algorithm>

#include "fuzz_support.h"
#include "text.h"

namespace {

std::string expected_strip(std::string_view text) {
  std::vector<Utf8Unit> units = utf8_units(text);
  auto first = std::find_if_not(units.begin(), units.end(), is_white_unit);
  if (first == units.end()) {
    return std::string();
  }
  auto last = std::find_if_not(units.rbegin(), units.rend(), is_white_unit);
  return std::string(text.substr(first->offset, last->offset + last->length - first->offset));
}

// Well-formed UTF-8 with no control but TAB, LF and the CR of a CR LF, and, where asked,
// nothing invisible.
bool is_safe_with_crlf(std::string_view text, bool is_invisible_allowed) {
  std::vector<Utf8Unit> units = utf8_units(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i].code_point;
    bool crlf = c == '\r' && i + 1 < units.size() && units[i + 1].code_point == '\n';
    bool control = (c < 0x20 && c != '\t' && c != '\n' && !crlf) || (c >= 0x7F && c <= 0x9F);
    if (!units[i].valid || control || (!is_invisible_allowed && is_invisible_character(c))) {
      return false;
    }
  }
  return true;
}

std::string without_cr_before_lf(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      result += text[i];
    }
  }
  return result;
}

// What `show` made of the text, checked: safe to write (displayable too unless invisible
// characters are allowed), the same when shown again, and the text itself (CR LF aside) where it
// was safe already.
std::string checked_showing(std::string_view text, std::string (*show)(std::string_view),
                            const char* name, bool is_invisible_allowed) {
  std::string shown = show(text);
  if (is_invisible_allowed)
    check_terminal_safe(shown, name);
  else
    check_displayable(shown, name);
  if (show(shown) != shown) {
    fuzz_fail(std::string("showing the text ") + name + " shows changes it", escaped(text));
  }
  if (is_safe_with_crlf(text, is_invisible_allowed) && shown != without_cr_before_lf(text)) {
    fuzz_fail(std::string(name) + " changes text that was safe to show", escaped(text));
  }
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string shown = checked_showing(text, display_text, "display_text", false);
  std::string service_shown = checked_showing(text, terminal_text, "terminal_text", true);
  if (display_text(service_shown) != shown) {
    fuzz_fail("display_text is not terminal_text with invisible characters replaced",
              escaped(text));
  }

  std::string stripped = strip(text);
  std::string expected = expected_strip(text);
  if (stripped != expected) {
    fuzz_fail("strip removes other than the white space at both ends",
              escaped(text) + " gave " + escaped(stripped) + ", expected " + escaped(expected));
  }
  return 0;
}
