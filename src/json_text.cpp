// JSON text helpers: repair of broken characters, the tree-size check, escaping, long strings.
#include "json_text.h"

#include <cstddef>

#include "text.h"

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
