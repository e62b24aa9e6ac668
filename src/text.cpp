#include "text.h"

#include <cstddef>

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Char {
  char32_t code_point;  // Only meaningful when valid.
  std::size_t length;   // Bytes taken, at least 1.
  bool valid;
};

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

bool is_terminal_control(char32_t c) {
  if (c == '\t' || c == '\n') {
    return false;
  }
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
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

std::string_view strip_view(std::string_view text) {
  // One forward pass: decoding backwards from the end could split characters differently
  // around invalid bytes.
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char c = decode_at(text, pos);
    if (!c.valid || !is_white_space(c.code_point)) {
      if (begin == std::string_view::npos) {
        begin = pos;
      }
      end = pos + c.length;
    }
    pos += c.length;
  }
  if (begin == std::string_view::npos) {
    return std::string_view();
  }
  return text.substr(begin, end - begin);
}

std::string strip(std::string_view text) {
  return std::string(strip_view(text));
}

void strip_in_place(std::string& text) {
  std::string_view kept = strip_view(text);
  std::size_t begin = kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - text.data());
  text.resize(begin + kept.size());
  text.erase(0, begin);
}

std::string_view first_line_view(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Char c = decode_at(text, pos);
    if (c.valid && is_line_boundary(c.code_point)) {
      break;
    }
    pos += c.length;
  }
  return strip_view(text.substr(0, pos));
}

std::string first_line(std::string_view text) {
  return std::string(first_line_view(text));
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

// Appends the shown form of the character at text[pos] (CR LF taken together); returns the
// position after it.
std::size_t append_display_char(std::string_view text, std::size_t pos, std::string& out) {
  Utf8Char c = decode_at(text, pos);
  if (c.valid && c.code_point == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
    out += '\n';
    return pos + 2;
  }
  if (!c.valid || is_terminal_control(c.code_point)) {
    out += REPLACEMENT;
  } else {
    out.append(text, pos, c.length);
  }
  return pos + c.length;
}

}  // namespace

std::string display_text(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    pos = append_display_char(text, pos, result);
  }
  return result;
}

void display_in_pieces(std::string_view text, std::size_t piece_size,
                       const std::function<void(std::string_view)>& write) {
  std::string piece;
  piece.reserve(piece_size + sizeof REPLACEMENT);
  for (std::size_t pos = 0; pos < text.size();) {
    pos = append_display_char(text, pos, piece);
    if (piece.size() >= piece_size) {
      write(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) {
    write(piece);
  }
}

namespace {

const std::size_t MAX_JSON_DEPTH = 64;
const std::size_t MAX_JSON_VALUES = 100000;

}  // namespace

bool is_json_tree_small(std::string_view text) {
  std::size_t depth = 0;
  // Values are counted by the commas between them, plus one for the outermost.
  std::size_t values = 1;
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (in_string) {
      if (c == '\\')
        ++pos;  // the escaped character, a quote or backslash above all, ends nothing
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH)
        return false;
    } else if (c == ']' || c == '}') {
      depth = depth > 0 ? depth - 1 : 0;
    } else if (c == ',' && ++values > MAX_JSON_VALUES) {
      return false;
    }
  }
  return true;
}

namespace {

// The value of the four hex digits of a \u escape at text[pos] ("\uXXXX"), or -1.
long escape_value_at(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
    return -1;
  }
  long value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    char digit = text[i];
    int nibble = 0;
    if (digit >= '0' && digit <= '9') {
      nibble = digit - '0';
    } else if (digit >= 'a' && digit <= 'f') {
      nibble = digit - 'a' + 10;
    } else if (digit >= 'A' && digit <= 'F') {
      nibble = digit - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + nibble;
  }
  return value;
}

bool is_high_surrogate(long value) {
  return value >= 0xD800 && value <= 0xDBFF;
}
bool is_low_surrogate(long value) {
  return value >= 0xDC00 && value <= 0xDFFF;
}

}  // namespace

namespace {

// Walks the text as repair_json_text reads it, handing each piece of the repaired text to
// `put` with whether it replaces something; stops when `put` returns false.
template <typename Put>
void scan_json_repair(std::string_view text, Put put) {
  // Escapes are read wherever a backslash stands, without tracking strings: outside a string
  // a backslash makes the text invalid whatever follows it.
  for (std::size_t pos = 0; pos < text.size();) {
    bool go_on = true;
    if (text[pos] == '\\') {
      long value = escape_value_at(text, pos);
      std::size_t length = 1;
      if (is_high_surrogate(value) && is_low_surrogate(escape_value_at(text, pos + 6))) {
        length = 12;
      } else if (is_high_surrogate(value) || is_low_surrogate(value)) {
        go_on = put(std::string_view("\\ufffd"), true);
        length = 0;
        pos += 6;
      } else if (pos + 1 < text.size() && text[pos + 1] == '\\') {
        // An escaped backslash: what follows it is not an escape.
        length = 2;
      }
      if (length > 0) {
        go_on = put(text.substr(pos, length), false);
        pos += length;
      }
    } else {
      Utf8Char c = decode_at(text, pos);
      go_on = c.valid ? put(text.substr(pos, c.length), false)
                      : put(std::string_view(REPLACEMENT), true);
      pos += c.length;
    }
    if (!go_on) {
      return;
    }
  }
}

}  // namespace

std::string repair_json_text(std::string_view text) {
  // Measured first, so that a text that grows (up to three times, where every byte is
  // invalid) takes one allocation of its final size.
  std::size_t size = 0;
  scan_json_repair(text, [&](std::string_view piece, bool) {
    size += piece.size();
    return true;
  });
  std::string result;
  result.reserve(size);
  scan_json_repair(text, [&](std::string_view piece, bool) {
    result += piece;
    return true;
  });
  return result;
}

std::string_view readable_json_text(std::string_view text, std::string& repaired) {
  if (!needs_json_repair(text)) {
    return text;
  }
  repaired = repair_json_text(text);
  return repaired;
}

bool needs_json_repair(std::string_view text) {
  bool replaced = false;
  scan_json_repair(text, [&](std::string_view, bool replacing) {
    replaced = replacing;
    return !replacing;
  });
  return replaced;
}

namespace {

// The escape that nlohmann::json writes for the character, or null when it is written as it is.
const char* json_escape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

const std::size_t UNICODE_ESCAPE_SIZE = 6;  // \u00XX

// The characters that may follow a backslash in a JSON string (but u), and what each means.
const std::string_view SHORT_ESCAPES = "\"\\/bfnrt";
const char SHORT_ESCAPE_MEANINGS[] = "\"\\/\b\f\n\r\t";

// Hands each escaped piece of the text as a JSON string body (no quotes) to `put`.
template <typename Put>
void escape_json_string(std::string_view text, Put put) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char c = decode_at(text, pos);
    if (!c.valid) {
      put(std::string_view(REPLACEMENT));
    } else if (const char* escape = json_escape(c.code_point)) {
      put(std::string_view(escape));
    } else if (c.code_point < 0x20) {
      const char HEX[] = "0123456789abcdef";
      const char escaped[UNICODE_ESCAPE_SIZE] = {
          '\\', 'u', '0', '0', HEX[c.code_point >> 4], HEX[c.code_point & 0xF]};
      put(std::string_view(escaped, UNICODE_ESCAPE_SIZE));
    } else {
      put(text.substr(pos, c.length));
    }
    pos += c.length;
  }
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  escape_json_string(text, [&](std::string_view piece) { out += piece; });
}

std::size_t json_escaped_size(std::string_view text) {
  std::size_t size = 0;
  escape_json_string(text, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

namespace {

// The end (after the closing quote) of the JSON string that opens at text[begin], checked as a
// strict parser checks it; npos when it is not a valid string.
std::size_t json_string_end(std::string_view text, std::size_t begin) {
  for (std::size_t pos = begin + 1; pos < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte == '"') {
      return pos + 1;
    }
    if (byte < 0x20) {
      return std::string_view::npos;
    }
    if (byte == '\\') {
      if (pos + 1 >= text.size()) {
        return std::string_view::npos;
      }
      char escaped = text[pos + 1];
      if (escaped != 'u') {
        if (SHORT_ESCAPES.find(escaped) == std::string_view::npos) {
          return std::string_view::npos;
        }
        pos += 2;
        continue;
      }
      long value = escape_value_at(text, pos);
      if (value < 0 || is_low_surrogate(value)) {
        return std::string_view::npos;
      }
      if (is_high_surrogate(value)) {
        if (!is_low_surrogate(escape_value_at(text, pos + 6))) {
          return std::string_view::npos;
        }
        pos += 6;
      }
      pos += 6;
      continue;
    }
    Utf8Char c = decode_at(text, pos);
    if (!c.valid) {
      return std::string_view::npos;
    }
    pos += c.length;
  }
  return std::string_view::npos;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool shorten_json_strings(std::string_view text, std::size_t min_size, std::string& shortened,
                          std::vector<JsonStringPlace>& long_strings) {
  std::size_t ordinal = 0;
  std::size_t copied = 0;  // text before this is in `shortened` already
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] != '"') {
      continue;
    }
    std::size_t end = json_string_end(text, pos);
    if (end == std::string_view::npos) {
      return false;
    }
    if (end - pos >= min_size) {
      shortened.append(text, copied, pos - copied);
      shortened += "\"\"";
      copied = end;
      long_strings.push_back({ordinal, pos, end});
    }
    ++ordinal;
    pos = end - 1;
  }
  shortened.append(text, copied, std::string_view::npos);
  return true;
}

void decode_json_string_in_place(std::string& text, std::size_t begin, std::size_t end) {
  // The decoded form is never longer than the escaped one, so it is written over the bytes
  // already read.
  std::size_t written = 0;
  std::string character;
  for (std::size_t pos = begin + 1; pos + 1 < end;) {
    if (text[pos] != '\\') {
      text[written++] = text[pos++];
      continue;
    }
    char escaped = text[pos + 1];
    character.clear();
    if (escaped == 'u') {
      char32_t c = static_cast<char32_t>(escape_value_at(text, pos));
      pos += UNICODE_ESCAPE_SIZE;
      if (is_high_surrogate(c)) {
        char32_t low = static_cast<char32_t>(escape_value_at(text, pos));
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        pos += UNICODE_ESCAPE_SIZE;
      }
      append_utf8(character, c);
    } else {
      character += SHORT_ESCAPE_MEANINGS[SHORT_ESCAPES.find(escaped)];
      pos += 2;
    }
    text.replace(written, character.size(), character);
    written += character.size();
  }
  text.resize(written);
}
