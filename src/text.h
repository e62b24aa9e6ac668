// Text helpers for UTF-8 strings: the white-space set used to strip console input and the
// service's replies, line boundaries, and making outside text safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

// True for the 29 white-space code points: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// True for the code points that end a line: LF, CR, VT, FF, U+001C..U+001E, U+0085, U+2028,
// U+2029 (CR LF counts as one boundary).
bool is_line_boundary(char32_t c);

// Removes leading and trailing white space. Bytes that are not valid UTF-8 are never white
// space and are kept as they are.
std::string strip(std::string_view text);

// The text up to its first line boundary, stripped.
std::string first_line(std::string_view text);

// ASCII letters to lower case; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// Text from outside the program made safe to write to a terminal: control characters other
// than TAB and LF (C0, DEL, C1) and invalid UTF-8 become U+FFFD, and CR LF becomes LF.
std::string display_text(std::string_view text);

// JSON text made acceptable to a strict parser where only its characters were at fault: each
// invalid UTF-8 sequence becomes U+FFFD, and so does each \u escape of a surrogate without its
// partner (a lone \ud800, say). Servers emit both when they cut text at a token boundary.
std::string repair_json_text(std::string_view text);

// Whether a JSON text parses into a tree of modest size: nested at most 64 deep and with at most
// 100,000 values. Every reply of the service keeps far within both; a parsed tree takes up to
// a hundred bytes a value, so a body of millions of tiny values ("[[[[...", "{},{},...") would
// take many times its own size in memory. Strings count once whatever their length.
bool is_json_tree_small(std::string_view text);
