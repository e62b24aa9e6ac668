// Random texts for the tests of the text and JSON-text helpers.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Random texts from bytes that matter to the converters: ASCII, controls, quote, backslash,
// parts of valid characters and bytes that are never valid.
inline std::vector<std::string> random_texts(std::size_t count) {
  const std::string PIECES[] = {"a",
                                " ",
                                "\r",
                                "\n",
                                "\r\n",
                                "\t",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\"",
                                "\\",
                                "/",
                                "\xc2\x85",
                                "\xc2\xa0",
                                "\xe3\x80\x80",
                                "ä",
                                "\xf0\x9f\xa6\x8a",
                                "\xe3",
                                "\x81",
                                "\xf0\x9f",
                                "\xc0",
                                "\xff",
                                "\xed\xa0\x80",
                                "\xf4\x90\x80\x80",
                                "\\u00e9",
                                "\\ud800"};
  std::mt19937 random(8);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(PIECES) - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n)
      text += PIECES[piece(random)];
    texts.push_back(text);
  }
  return texts;
}
