// Text helpers for UTF-8 strings: decoding, white space, strip, line boundaries, display.
#include "text.h"

#include <cstddef>

// Decodes the character starting at text[pos]. An invalid sequence takes the longest prefix
// that could still have begun a valid character, so that one broken character becomes one
// U+FFFD and no later character is swallowed (continuation bytes cannot start a character).
Utf8Char decode_at(std::string_view text, std::size_t pos) {
  unsigned char lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  // The second byte's range is narrower after some lead bytes: that is what rules out
  // overlong forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) {
      return {0, i, false};
    }
    unsigned char byte = static_cast<unsigned char>(text[pos + i]);
    if (byte < low || byte > high) {
      return {0, i, false};
    }
    code_point = (code_point << 6) | (byte & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length, true};
}

namespace {

bool is_terminal_control(char32_t c) {
  if (c == '\t' || c == '\n') {
    return false;
  }
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Characters that show nothing or reorder what follows: zero-width ones (U+200B..U+200D,
// U+2060, U+FEFF), direction marks, embeddings, overrides and isolates (U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069), and the line and paragraph separators (U+2028, U+2029),
// which some viewers break at. Any of them lets one text pass for another on screen.
bool is_invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_line_boundary(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

std::string strip(std::string_view text) {
  // One forward pass: decoding backwards from the end could split characters differently
  // around invalid bytes.
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char c = decode_at(text, pos);
    if (!c.valid || !is_white_space(c.code_point)) {
      if (begin == std::string_view::npos)
        begin = pos;
      end = pos + c.length;
    }
    pos += c.length;
  }
  if (begin == std::string_view::npos)
    return std::string();
  return std::string(text.substr(begin, end - begin));
}

namespace {

const std::string_view THINK_OPENING = "<think>";
const std::string_view THINK_CLOSING = "</think>";

// The text after its leading white space.
std::string_view after_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Char c = decode_at(text, pos);
    if (!c.valid || !is_white_space(c.code_point))
      break;
    pos += c.length;
  }
  return text.substr(pos);
}

}  // namespace

std::string_view without_think_block(std::string_view reply) {
  const std::string_view rest = after_white_space(reply);
  if (!rest.starts_with(THINK_OPENING))
    return reply;
  std::size_t closing = rest.find(THINK_CLOSING, THINK_OPENING.size());
  return closing == std::string_view::npos ? reply : rest.substr(closing + THINK_CLOSING.size());
}

bool may_open_think_block(std::string_view text_so_far) {
  const std::string_view rest = after_white_space(text_so_far);
  if (rest.size() < THINK_OPENING.size())
    return THINK_OPENING.starts_with(rest);
  return rest.starts_with(THINK_OPENING) &&
         rest.find(THINK_CLOSING, THINK_OPENING.size()) == std::string_view::npos;
}

std::string first_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Char c = decode_at(text, pos);
    if (c.valid && is_line_boundary(c.code_point))
      break;
    pos += c.length;
  }
  return strip(text.substr(0, pos));
}

std::string to_lower_ascii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

namespace {

std::string shown_text(std::string_view text, bool is_invisible_replaced) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char c = decode_at(text, pos);
    if (c.valid && c.code_point == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
      result += '\n';
      pos += 2;
      continue;
    }
    if (!c.valid || is_terminal_control(c.code_point) ||
        (is_invisible_replaced && is_invisible(c.code_point)))
      result += REPLACEMENT_CHARACTER;
    else
      result.append(text, pos, c.length);
    pos += c.length;
  }
  return result;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  return shown_text(text, false);
}

std::string display_text(std::string_view text) {
  return shown_text(text, true);
}

std::string hide_key(std::string_view text, std::string_view api_key) {
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = api_key.empty() ? text.npos : text.find(api_key); at != text.npos;
       at = text.find(api_key, from)) {
    result.append(text, from, at - from).append("***");
    from = at + api_key.size();
  }
  result.append(text, from);
  return result;
}
