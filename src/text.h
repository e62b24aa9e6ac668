// Text helpers for UTF-8 strings: decoding one character, the white-space set used to strip
// console input and the service's replies, line boundaries, and making outside text safe to show
// on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Char {
  char32_t code_point;  // Only meaningful when valid.
  std::size_t length;   // Bytes taken, at least 1.
  bool valid;
};

// Decodes the character starting at text[pos] (pos < text.size()); an invalid sequence becomes
// one invalid Utf8Char.
Utf8Char decode_at(std::string_view text, std::size_t pos);

// True for the 29 white-space code points: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// True for the code points that end a line: LF, CR, VT, FF, U+001C..U+001E, U+0085, U+2028,
// U+2029 (CR LF counts as one boundary).
bool is_line_boundary(char32_t c);

// Removes leading and trailing white space. Bytes that are not valid UTF-8 are never white
// space and are kept as they are.
std::string strip(std::string_view text);

// A reply without the reasoning that some models write before it (deepseek-r1, qwen3, qwq): when
// the text, after leading white space, starts with "<think>" and holds a "</think>" after it,
// the text after the first "</think>"; otherwise the whole text. Only that opening block goes:
// a "<think>" anywhere else is the reply's own. A writer that shows a reply as it arrives holds
// the text back while it may still open such a block: while, after leading white space, it is
// a beginning of "<think>" or starts with "<think>" without a "</think>" yet.
std::string_view without_think_block(std::string_view reply);

// Whether the text so far may still open such a block, so that a writer holds it back: after
// leading white space it is a beginning of "<think>", or starts with "<think>" and holds no
// "</think>" yet.
bool may_open_think_block(std::string_view text_so_far);

// The text up to its first line boundary, stripped.
std::string first_line(std::string_view text);

// ASCII letters to lower case; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// The service's own text (a question, a grading) made safe to write to a terminal and
// otherwise left as the service wrote it: control characters other than TAB and LF (C0, DEL,
// C1), which could drive the terminal, and invalid UTF-8 become U+FFFD, and CR LF becomes LF.
std::string terminal_text(std::string_view text);

// Short outside words the player must read exactly (a model id to choose, the service's words
// on a 詳細 line, a path, a host): terminal_text, and invisible and direction-changing characters
// (U+200B..U+200F, U+2028..U+202E, U+2060, U+2066..U+2069, U+FEFF) become U+FFFD too, so that one
// text cannot pass for another on screen.
std::string display_text(std::string_view text);

// The text with every occurrence of the key replaced by "***".
std::string hide_key(std::string_view text, std::string_view api_key);
