// JSON text helpers: reading and writing JSON strings of the service's replies and of requests
// without whole extra copies, and the size check that comes before parsing a reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// JSON text made acceptable to a strict parser where only its characters were at fault: each
// invalid UTF-8 sequence becomes U+FFFD, and so does each \u escape of a surrogate without its
// partner (a lone \ud800, say). Servers emit both when they cut text at a token boundary.
std::string repair_json_text(std::string_view text);

// Whether repair_json_text would change the text; most bodies need no repaired copy.
bool needs_json_repair(std::string_view text);

// The text as a strict parser can read it: the text itself where it needs no repair, or else
// its repaired form, kept in `repaired`.
std::string_view readable_json_text(std::string_view text, std::string& repaired);

// Appends the text escaped for the inside of a JSON string (no quotes) as nlohmann::json
// writes it without ensure_ascii: quote, backslash and C0 controls escaped, each invalid UTF-8
// sequence as U+FFFD.
void append_json_escaped(std::string& out, std::string_view text);

// The number of bytes that append_json_escaped appends for the text.
std::size_t json_escaped_size(std::string_view text);

// Where a long string of a JSON text stands: its bytes [begin, end), quotes included, and its
// place among all the text's strings (object keys included), counting from 0.
struct JsonStringPlace {
  std::size_t ordinal;
  std::size_t begin;
  std::size_t end;
};

// The JSON text with every string of at least min_size bytes (quotes included) written as "",
// so that a parser need not copy the long strings; `long_strings` gets their places in order.
// Strings are checked as a strict JSON parser checks them (no raw control character, only
// valid escapes, surrogates in pairs, valid UTF-8); false when one is not a valid string.
bool shorten_json_strings(std::string_view text, std::size_t min_size, std::string& shortened,
                          std::vector<JsonStringPlace>& long_strings);

// Replaces the text with the value of the valid JSON string at [begin, end), decoded in place.
void decode_json_string_in_place(std::string& text, std::size_t begin, std::size_t end);

// Whether a JSON text parses into a tree of modest size: nested at most 64 deep and with at most
// 100,000 values. Every reply of the service keeps far within both; a parsed tree takes up to
// a hundred bytes a value, so a body of millions of tiny values ("[[[[...", "{},{},...") would
// take many times its own size in memory. Strings count once whatever their length.
bool is_json_tree_small(std::string_view text);
