// Tests of the UTF-8 text helpers: white space, strip, line boundaries, shown text and the key
// hidden.
#include "text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct CodePoint {
  char32_t code_point;
  std::string utf8;
};

const std::vector<CodePoint> WHITE_SPACE = {
    {0x09, "\t"},
    {0x0A, "\n"},
    {0x0B, "\v"},
    {0x0C, "\f"},
    {0x0D, "\r"},
    {0x1C, "\x1C"},
    {0x1D, "\x1D"},
    {0x1E, "\x1E"},
    {0x1F, "\x1F"},
    {0x20, " "},
    {0x85, "\xC2\x85"},
    {0xA0, "\xC2\xA0"},
    {0x1680, "\xE1\x9A\x80"},
    {0x2000, "\xE2\x80\x80"},
    {0x2001, "\xE2\x80\x81"},
    {0x2002, "\xE2\x80\x82"},
    {0x2003, "\xE2\x80\x83"},
    {0x2004, "\xE2\x80\x84"},
    {0x2005, "\xE2\x80\x85"},
    {0x2006, "\xE2\x80\x86"},
    {0x2007, "\xE2\x80\x87"},
    {0x2008, "\xE2\x80\x88"},
    {0x2009, "\xE2\x80\x89"},
    {0x200A, "\xE2\x80\x8A"},
    {0x2028, "\xE2\x80\xA8"},
    {0x2029, "\xE2\x80\xA9"},
    {0x202F, "\xE2\x80\xAF"},
    {0x205F, "\xE2\x81\x9F"},
    {0x3000, "\xE3\x80\x80"},
};

// Neighbours of the white-space ranges and look-alikes that must survive strip().
const std::vector<CodePoint> NOT_WHITE_SPACE = {
    {0x08, "\x08"},           {0x0E, "\x0E"},
    {0x1B, "\x1B"},           {0x21, "!"},
    {0x84, "\xC2\x84"},       {0x86, "\xC2\x86"},
    {0xA1, "\xC2\xA1"},       {0x180E, "\xE1\xA0\x8E"},
    {0x200B, "\xE2\x80\x8B"}, {0x200C, "\xE2\x80\x8C"},
    {0x2027, "\xE2\x80\xA7"}, {0x202A, "\xE2\x80\xAA"},
    {0x2060, "\xE2\x81\xA0"}, {0x3001, "\xE3\x80\x81"},
    {0xFEFF, "\xEF\xBB\xBF"},
};

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(TextTest, StripRemovesEachWhiteSpaceOnBothSides) {
  std::string all;
  for (const CodePoint& ws : WHITE_SPACE) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(ws.code_point));
    EXPECT_TRUE(is_white_space(ws.code_point));
    EXPECT_EQ(strip(ws.utf8 + "Guten Tag" + ws.utf8), "Guten Tag");
    EXPECT_EQ(strip(ws.utf8), "");
    // Inner white space is content.
    EXPECT_EQ(strip("a" + ws.utf8 + "b"), "a" + ws.utf8 + "b");
    all += ws.utf8;
  }
  EXPECT_EQ(strip(all + "ja" + all), "ja");
  EXPECT_EQ(strip(all), "");
}

TEST(TextTest, StripKeepsOtherCharacters) {
  for (const CodePoint& other : NOT_WHITE_SPACE) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(other.code_point));
    EXPECT_FALSE(is_white_space(other.code_point));
    EXPECT_EQ(strip(" " + other.utf8 + "x" + other.utf8 + " "), other.utf8 + "x" + other.utf8);
  }
}

TEST(TextTest, StripKeepsInvalidUtf8) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {" \xFF ", "\xFF"},
      {"\xFF \xFE", "\xFF \xFE"},
      {" \x80\x80 ", "\x80\x80"},
      // Truncated U+3000 and U+00A0: the bytes of a white-space character are not white space.
      {"\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80"},
      {"x \xC2", "x \xC2"},
      // An overlong space and a surrogate.
      {" \xC0\xA0", "\xC0\xA0"},
      {"\xED\xA0\x80 ", "\xED\xA0\x80"},
      // The decoder must resynchronise right after a broken sequence.
      {"\xE2\x80\xE2\x80\xA8", "\xE2\x80"},
      {"\xE3\x80\x80\xE3\x80\x80\xF0\x9F", "\xF0\x9F"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(strip(c.input), c.expected);
  }
}

TEST(TextTest, FirstLineStopsAtEachBoundary) {
  const std::vector<std::string> boundaries = {"\n",       "\r",           "\r\n",        "\v",
                                               "\f",       "\x1C",         "\x1D",        "\x1E",
                                               "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (const std::string& boundary : boundaries) {
    SCOPED_TRACE(testing::PrintToString(boundary));
    EXPECT_EQ(first_line("  Hallo Welt \t" + boundary + " zweite" + boundary), "Hallo Welt");
    EXPECT_EQ(first_line(boundary + "zweite"), "");
  }
}

TEST(TextTest, FirstLine) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"  nur eine Zeile  ", "nur eine Zeile"},
      {"\xE3\x80\x80"
       "答え\xE3\x80\x80\r\n次",
       "答え"},
      // U+001F is white space but does not end a line.
      {"a\x1F"
       "b\nc",
       "a\x1F"
       "b"},
      {"a\xE2\x80\x8B\nb", "a\xE2\x80\x8B"},
      // Broken bytes are content, and the boundary after them still counts.
      {"\xFF\xE2\x80\xE2\x80\xA8z", "\xFF\xE2\x80"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(first_line(c.input), c.expected);
  }
  EXPECT_FALSE(is_line_boundary(0x1F));
  EXPECT_FALSE(is_line_boundary(' '));
  EXPECT_FALSE(is_line_boundary(0x2027));
}

TEST(TextTest, ToLowerAscii) {
  EXPECT_EQ(to_lower_ascii("Straße ÄÖÜ ABC xyz @[`{"), "straße ÄÖÜ abc xyz @[`{");
}

TEST(TextTest, DisplayTextReplacesInvalidUtf8) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"\xC3\xA4 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\xC3\xA4 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      // Edges of the valid ranges.
      {"\xC2\xA0\xDF\xBF", "\xC2\xA0\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Stray bytes.
      {"a\x80z", "a" + R + "z"},
      {"\xBF\xFE\xFF", R + R + R},
      // Overlong forms.
      {"\xC0\xAF", R + R},
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xE0\x9F\xBF", R + R + R},
      {"\xF0\x80\x80\xAF", R + R + R + R},
      {"\xF0\x8F\xBF\xBF", R + R + R + R},
      // Surrogates.
      {"\xED\xA0\x80", R + R + R},
      {"\xED\xBF\xBF", R + R + R},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xF5\x80\x80\x80", R + R + R + R},
      // Truncated: one U+FFFD for the broken character, the next character kept.
      {"\xE3\x81", R},
      {"\xE3\x81z", R + "z"},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98\xC3\xA4", R + "\xC3\xA4"},
      {"\xC3", R},
      {"\xE3\x81\xE3\x81\x82", R + "\xE3\x81\x82"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(display_text(c.input), c.expected);
  }
}

TEST(TextTest, DisplayText) {
  const std::vector<TextCase> cases = {
      {"\x1B[31mrot\x1B[0m", R + "[31mrot" + R + "[0m"},
      {"\x1B]0;title\x07", R + "]0;title" + R},
      {"\xC2\x9B"
       "2J",
       R + "2J"},
      {"\xC2\x80\xC2\x9F", R + R},
      {"a\x7F"
       "b",
       "a" + R + "b"},
      {"a\0b"s, "a" + R + "b"},
      {"\x08\x0B\x0C\x1F", R + R + R + R},
      {"eins\r\nzwei\r\n", "eins\nzwei\n"},
      {"a\rb", "a" + R + "b"},
      {"a\r", "a" + R},
      {"\r\r\n", R + "\n"},
      {"\r\n\r", "\n" + R},
      {"Spalte\tSpalte\nZeile", "Spalte\tSpalte\nZeile"},
      {"日本語のテキスト（ドイツ語）", "日本語のテキスト（ドイツ語）"},
      {"Grüße\xC2\xA0", "Grüße\xC2\xA0"},
      // Invisible and direction-changing characters: each of the ranges' ends, and their
      // neighbours, which stay.
      {"\u200A\u200B\u200F\u2010", "\u200A" + R + R + "\u2010"},
      {"\u2027\u2028\u2029\u202A\u202E\u202F", "\u2027" + R + R + R + R + "\u202F"},
      {"\u205F\u2060\u2061\u2065\u2066\u2069\u206A",
       "\u205F" + R + "\u2061\u2065" + R + R + "\u206A"},
      {"\uFEFEa\uFEFF\uFF00", "\uFEFEa" + R + "\uFF00"},
      {"gpt-4\u202E1-o", "gpt-4" + R + "1-o"},
      // A raw C1 byte is not valid UTF-8 either.
      {"\x9B"
       "2J",
       R + "2J"},
      {"\xE3\x81", R},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(display_text(c.input), c.expected);
  }
}

// The service's text keeps what it wrote apart from what drives the terminal: the characters
// that display_text replaces to tell one short word from another stay.
TEST(TextTest, TerminalTextKeepsInvisibleCharacters) {
  const std::vector<TextCase> cases = {
      {"\u200BFrage A\u200B", "\u200BFrage A\u200B"},
      {"\uFEFF--\u6B63--\n\u8AAC\u660E", "\uFEFF--\u6B63--\n\u8AAC\u660E"},
      {"LS\u2028PS\u2029.", "LS\u2028PS\u2029."},
      {"RLO\u202EIRL\u202C|\u2066LRI\u2069|\u200F\u2060",
       "RLO\u202EIRL\u202C|\u2066LRI\u2069|\u200F\u2060"},
      {"\x1B[31m\u200B", R + "[31m\u200B"},
      {"a\rb\r\n", "a" + R + "b\n"},
      {"NEL\u0085\x7F\t", "NEL" + R + R + "\t"},
      {"\xE3\x81", R},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(terminal_text(c.input), c.expected);
    EXPECT_EQ(display_text(terminal_text(c.input)), display_text(c.input));
  }
}

bool has_terminal_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      return true;
    }
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

// Long hostile input is shown safely and stripped correctly. How the time grows with the length
// is measured by bench/text_scan.cpp, not here.
TEST(TextTest, HideKeyWhereverItStands) {
  const std::string key = "sk-proj-Abc123_def-456";
  EXPECT_EQ(hide_key("a " + key + " b " + key + key + ".", key), "a *** b ******.");
  EXPECT_EQ(hide_key("sk-proj-Abc123_def-45", key), "sk-proj-Abc123_def-45");
  EXPECT_EQ(hide_key("nothing", ""), "nothing");
  EXPECT_EQ(hide_key(key, key), "***");
  EXPECT_EQ(hide_key(key + "x" + key.substr(1) + key, key), "***x" + key.substr(1) + "***");
  // A key shorter than its replacement makes the text grow.
  EXPECT_EQ(hide_key("abab-ab", "ab"), "******-***");
}

TEST(TextTest, LongHostileInputIsShownSafely) {
  const std::size_t SIZE = 1 << 16;
  std::mt19937 random(12345);
  const std::vector<std::string> pieces = {"\xF0\x9F\x98",
                                           "\xE3\x80",
                                           "\x80",
                                           "\xC2\x9B",
                                           "\x1B[",
                                           "\r",
                                           "\r\n",
                                           "\xE3\x80\x80",
                                           "\xC0\xAF",
                                           "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80",
                                           " ",
                                           "\xE2\x80\xA8"};
  std::string mixed;
  while (mixed.size() < SIZE) {
    if (random() % 2 == 0) {
      mixed += pieces[random() % pieces.size()];
    } else {
      mixed += static_cast<char>(random() % 256);
    }
  }
  const std::string continuations(SIZE, '\x80');
  std::string white;
  while (white.size() < SIZE) {
    white += "\xE3\x80\x80 \xC2\xA0";
  }

  for (const std::string& input : {mixed, continuations, white}) {
    std::string shown = display_text(input);
    EXPECT_FALSE(has_terminal_control(shown));
    EXPECT_EQ(display_text(shown), shown);
    strip(input);
    first_line(input);
  }
  EXPECT_EQ(strip(white + "x" + white), "x");
  EXPECT_EQ(first_line(white + "x" + white + "\n" + continuations), "x");
  EXPECT_EQ(strip(continuations), continuations);
}

TEST(TextTest, ThinkBlockBeforeTheReplyIsDropped) {
  const struct {
    std::string_view reply;
    std::string_view shown;
  } cases[] = {
      {"<think>\nThe user wants a German question.\n</think>\n\n問題: ...", "\n\n問題: ..."},
      {" \n\u3000<think>a</think>--正--\n理由", "--正--\n理由"},
      {"<think></think>x", "x"},
      {"<think>a</think>b</think>c", "b</think>c"},
      {"<think>never closed", "<think>never closed"},
      {"<think", "<think"},
      {"x<think>a</think>y", "x<think>a</think>y"},
      {"<Think>a</Think>y", "<Think>a</Think>y"},
      {"\u200b<think>a</think>y", "\u200b<think>a</think>y"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_think_block(c.reply), c.shown) << c.reply;
  // A streamed reply is held back while it may still open the block.
  for (std::string_view held : {"", " \n", "<", "<thi", "<think>", "\u3000<think>a</thi"})
    EXPECT_TRUE(may_open_think_block(held)) << held;
  for (std::string_view shown : {"x", "<b>", "<think>a</think>", " <thinker", "問題"})
    EXPECT_FALSE(may_open_think_block(shown)) << shown;
}

}  // namespace
