// Tests of the JSON text helpers: repair, escaping, long strings and the tree-size check.
#include "json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "random_texts_test.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct RepairCase {
  std::string text;
  std::string repaired;
};

TEST(JsonRepair, BrokenCharactersBecomeReplacements) {
  const RepairCase cases[] = {
      {R"({"a":"Grüße \u00e9 \ud83d\ude00 \\ud800 \/"})",
       R"({"a":"Grüße \u00e9 \ud83d\ude00 \\ud800 \/"})"},  // valid text is unchanged
      {"{\"a\":\"x\xff\xfey\"}", "{\"a\":\"x" + R + R + "y\"}"},
      {"{\"a\":\"\xe3\x81\"}", "{\"a\":\"" + R + "\"}"},  // cut at the end of a string
      {"\"\xed\xa0\x80\"", "\"" + R + R + R + "\""},      // a surrogate encoded as UTF-8
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\uDBFFx")", R"("\ufffdx")"},
      {R"("\udc00\ud800")", R"("\ufffd\ufffd")"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
      {R"("\\\ud800")", R"("\\\ufffd")"},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, then plain text
      {R"("\ud80")", R"("\ud80")"},      // no escape: the parser refuses it as before
      {"\\", "\\"},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(repair_json_text(c.text), c.repaired);
    EXPECT_EQ(needs_json_repair(c.text), c.repaired != c.text);
  }
}

TEST(JsonEscape, WrittenAsTheJsonLibraryWritesIt) {
  std::vector<std::string> texts = random_texts(2000);
  texts.insert(texts.end(), {"", "Frage \"1\"\n\ta\\b/c\b\f\x00\x1f\x7f", "\xe3\x81\x82",
                             "\xe3\x81", "\xf0\x80\x80\x80", "\xed\xbf\xbf", "\xf8\x88\x80"});
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string expected =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped = "\"";
    append_json_escaped(escaped, text);
    escaped += '"';
    EXPECT_EQ(escaped, expected);
    EXPECT_EQ(json_escaped_size(text) + 2, expected.size());
  }
}

TEST(JsonStrings, LongStringsAreShortenedAndDecodedAsTheParserReadsThem) {
  // Each text is a JSON array of strings: every string is long (min_size 0), and what it
  // decodes to must be what the parser makes of it.
  std::vector<std::string> valid = {"",
                                    "Frage",
                                    "a\\\"b\\/c\\\\d",
                                    "\\b\\f\\n\\r\\t",
                                    "\\u00e9\\u00E9\\u3042\\u0000",
                                    "\\ud83d\\ude00x",
                                    "Grüße 🦊 \x7f"};
  for (const std::string& inside : valid) {
    SCOPED_TRACE(inside);
    std::string text = "[1,\"" + inside + "\",{\"k\":\"v\"}]";
    std::string shortened;
    std::vector<JsonStringPlace> places;
    ASSERT_TRUE(shorten_json_strings(text, 0, shortened, places));
    EXPECT_EQ(shortened, "[1,\"\",{\"\":\"\"}]");
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[0].ordinal, 0u);
    EXPECT_EQ(places[2].ordinal, 2u);
    std::string expected = nlohmann::json::parse(text)[1].get<std::string>();
    decode_json_string_in_place(text, places[0].begin, places[0].end);
    EXPECT_EQ(text, expected);
  }
  const std::string invalid[] = {"a\x01b",  "a\tb",    "\\x",     "\\u12",
                                 "\\u12g4", "\\ud800", "\\udc00", "\\ud800\\u0041",
                                 "\xff",    "\xe3\x81"};
  for (const std::string& inside : invalid) {
    SCOPED_TRACE(inside);
    std::string text = "[\"" + inside + "\"]";
    std::string shortened;
    std::vector<JsonStringPlace> places;
    EXPECT_FALSE(nlohmann::json::accept(text));
    EXPECT_FALSE(shorten_json_strings(text, 0, shortened, places));
  }
  std::string shortened;
  std::vector<JsonStringPlace> places;
  EXPECT_FALSE(shorten_json_strings("[\"no end]", 0, shortened, places));
  // Short strings stay as they are.
  EXPECT_TRUE(shorten_json_strings(R"({"a":"bc","long":"defgh"})", 7, shortened, places));
  EXPECT_EQ(shortened, R"({"a":"bc","long":""})");
}
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

TEST(JsonTreeSize, DeepOrManyValuedTextsAreNotSmall) {
  const struct {
    std::string text;
    bool small;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"Frage"}}]})", true},
      {repeated("[", 64) + repeated("]", 64), true},
      {repeated("[", 65) + repeated("]", 65), false},
      {repeated("{\"a\":", 65) + "1" + repeated("}", 65), false},
      {"[" + repeated("1,", 99999) + "1]", true},
      {"[" + repeated("1,", 100000) + "1]", false},
      {"[" + repeated("{},", 100000) + "{}]", false},
      // Inside strings nothing counts, escaped quotes and backslashes included.
      {"\"" + repeated("[,", 100000) + "\"", true},
      {"[\"\\\"" + repeated("[,", 100000) + "\"]", true},
      {"[\"\\\\\"" + repeated("[", 65), false},
      // Closing brackets in excess leave nothing to count down from.
      {repeated("]", 100) + repeated("[", 64), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(is_json_tree_small(c.text), c.small);
  }
}

}  // namespace
