// Tests of the JSON text helpers: repair, the tree-size check and the reply fields read by events.
#include "json_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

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
  }
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

using Text = std::optional<std::string>;

TEST(ReplyFields, ErrorFieldsAsATreeHoldsThem) {
  const struct {
    std::string body;
    Text message;
    Text code;
    Text type = {};
  } cases[] = {
      {R"({"error":{"message":"Quota.","type":"x","code":"insufficient_quota"}})", "Quota.",
       "insufficient_quota", "x"},
      {R"({"error":"Bad Gateway"})", "Bad Gateway", {}},
      {R"({"error":{"message":null,"code":404}})", {}, {}},
      {R"({"error":{"message":{"message":"inner"},"code":["c"],"type":7}})", {}, {}},
      {R"({"error":["a"],"message":"top","code":"top","type":"top"})", {}, {}},
      {R"({"x":{"error":{"message":"deep"}}})", {}, {}},
      // A key given twice counts by its last value.
      {R"({"error":{"message":"first","message":"second"}})", "second", {}},
      {R"({"error":{"message":"m","code":"c","code":null}})", "m", {}},
      {R"({"error":{"message":"m","code":"c","type":"t"},"error":"plain"})", "plain", {}},
      {R"({"error":"plain","error":{"code":"c"}})", {}, "c"},
      // Without an `error`, the body's own message, code and type (Mistral's; an error event's).
      {R"({"object":"error","message":"Invalid model: gpt-4","type":"invalid_model",
           "param":null,"code":"1500"})",
       "Invalid model: gpt-4", "1500", "invalid_model"},
      {R"({"message":"Unauthorized","request_id":"5e2a"})", "Unauthorized", {}},
      {R"({"error":null,"message":"top"})", {}, {}},
      // An array of errors (Gemini's): its first item's.
      {R"([{"error":{"code":404,"message":"models/x is not found","status":"NOT_FOUND"}}])",
       "models/x is not found",
       {}},
      {R"([{"error":{"message":"first","code":"c"}},{"error":{"message":"second"}}])", "first",
       "c"},
      {R"([{"x":1},{"error":{"message":"second"}}])", {}, {}},
      {R"([[{"error":{"message":"nested"}}]])", {}, {}},
      {R"([{"message":"not the body's own"}])", {}, {}},
      // Broken characters are read as U+FFFD.
      {"{\"error\":{\"message\":\"a\xff\\udc00\"}}", "a\uFFFD\uFFFD", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<ReplyFields> fields = read_reply_fields(c.body);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->error_message, c.message);
    EXPECT_EQ(fields->error_code, c.code);
    EXPECT_EQ(fields->error_type, c.type);
    EXPECT_FALSE(fields->content);
    EXPECT_FALSE(fields->models);
  }
}

TEST(ReplyFields, ModelEntriesWithTheirIdCreatedAndShutdownDate) {
  std::optional<std::vector<ModelEntry>> models = read_model_list(
      R"({"object":"list","data":[
          {"id":"gpt-4o","created":1715367049,"owned_by":"system"},
          {"id":"gpt-old","created":-5,"shutdown_date":"2026-10-23"},
          {"id":"big","created":18446744073709551615,"shutdown_date":null},
          {"id":"float","created":1.5e9},
          {"id":"text","created":"1715367049","shutdown_date":20261023},
          {"created":1},{"id":null},"gpt-4",["gpt-4"],null,
          {"id":"twice","id":"again","created":1,"created":null},
          {"id":"last id not a string","id":7},
          {"id":"nested","x":{"id":"inner","created":5}}]})");
  ASSERT_TRUE(models);
  const struct {
    std::string id;
    long long created;
    Text shutdown_date;
  } expected[] = {
      {"gpt-4o", 1715367049, {}},
      {"gpt-old", -5, "2026-10-23"},
      {"big", LLONG_MAX, {}},
      {"float", 0, {}},
      {"text", 0, {}},
      {"again", 0, {}},
      {"nested", 0, {}},
  };
  ASSERT_EQ(models->size(), std::size(expected));
  for (std::size_t i = 0; i < models->size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ((*models)[i].id, expected[i].id);
    EXPECT_EQ((*models)[i].created, expected[i].created);
    EXPECT_EQ((*models)[i].shutdown_date, expected[i].shutdown_date);
  }
  const struct {
    std::string body;
    std::optional<std::size_t> count;
  } lists[] = {
      {R"({"data":[]})", 0},
      {R"({"data":{"id":"gpt-4"}})", std::nullopt},
      {R"({"data":[{"id":"a"}],"data":[{"id":"b"},{"id":"c"}]})", 2},
      {R"({"data":[{"id":"a"}],"data":null})", std::nullopt},
      {R"({"models":[{"id":"a"}]})", std::nullopt},
      {R"([{"data":[{"id":"a"}]}])", std::nullopt},
      {R"({"data":[{"id":"a"}]} x)", std::nullopt},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.body);
    models = read_model_list(c.body);
    EXPECT_EQ(models.has_value(), c.count.has_value());
    if (models && c.count) {
      EXPECT_EQ(models->size(), *c.count);
    }
  }
}

TEST(ReplyFields, ModelEntriesWithTheirAliases) {
  std::optional<std::vector<ModelEntry>> models = read_model_list(
      R"({"data":[{"id":"a","aliases":["a-latest","a-2411"]},
                  {"id":"b","aliases":"b-latest"},
                  {"id":"c","aliases":["c1",7,null,["c2"],{"x":"c3"},"c4"]},
                  {"id":"d","aliases":["d1"],"aliases":["d2"]},
                  {"id":"e","x":{"aliases":["e1"]}}]})");
  ASSERT_TRUE(models);
  const std::vector<std::vector<std::string>> expected = {
      {"a-latest", "a-2411"}, {}, {"c1", "c4"}, {"d2"}, {}};
  ASSERT_EQ(models->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ((*models)[i].aliases, expected[i]) << (*models)[i].id;
}

TEST(ReplyFields, BodiesPastTheBoundsOfDepthOrValuesAreNotRead) {
  const std::string item = "{\"id\":\"gpt-4\"}";
  const struct {
    std::string body;
    bool read;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"Frage"}}]})", true},
      {"{\"x\":" + repeated("[", 63) + repeated("]", 63) + "}", true},
      {"{\"x\":" + repeated("[", 64) + repeated("]", 64) + "}", false},
      {repeated("{\"a\":", 65) + "1" + repeated("}", 65), false},
      // Values inside the outermost one count, keys and whole strings once each.
      {"{\"x\":[" + repeated("1,", 99998) + "1]}", true},
      {"{\"x\":[" + repeated("1,", 99999) + "1]}", false},
      {"{\"data\":[" + repeated(item + ",", 49998) + item + "]}", true},
      {"{\"data\":[" + repeated(item + ",", 49999) + item + "]}", false},
      {"{\"x\":\"" + repeated("[,", 100000) + "\"}", true},
      // Arrays nested 62 deep, too many to keep as a tree, count every level.
      {"{\"error\":[" + repeated(repeated("[", 62) + repeated("]", 62) + ",", 2000) + "1]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(read_reply_fields(c.body).has_value(), c.read);
  }
}

TEST(ReplyFields, ReasonsAndWhatAnArrayGives) {
  std::optional<ReplyFields> fields = read_reply_fields(
      R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",
           "status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/x"},
           {"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID",
            "domain":"googleapis.com"}]}}])");
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->is_array);
  EXPECT_EQ(fields->error_reason, "API_KEY_INVALID");
  EXPECT_EQ(fields->error_message, "API key not valid. Please pass a valid API key.");
  // An array is no reply and no model list.
  fields = read_reply_fields(R"([{"choices":[{"message":{"content":"x"}}],"data":[{"id":"a"}]}])");
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->content);
  EXPECT_FALSE(fields->models);
  fields = read_reply_fields(R"({"error":{"details":[{"reason":7},{"reason":"R"}]},"x":[]})");
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->is_array);
  EXPECT_EQ(fields->error_reason, "R");
  EXPECT_FALSE(read_reply_fields(R"({"details":[{"reason":"R"}]})")->error_reason);
}

TEST(ReplyFields, OnlyJsonObjectsAndArraysAreRead) {
  // Whatever follows a whole object makes the body one the JSON library refuses: a string that
  // never ends there too, or one the library would refuse for what it holds.
  for (std::string body : {"", "[]]", "\"text\"", "null", "<html>Bad Gateway</html>", "{", "{}}",
                           "{\"a\":1,}", "{\"a\":\"\x01\"}", "{\"a\":1}x", "{\"a\":1}1",
                           "{\"a\":1}\"", R"({"error":{"message":"m"}}"abc)", "{}\"\x01\"",
                           R"({} "\q")", R"({"choices":[{"message":{"content":"x"}}]} "")"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(read_reply_fields(body));
  }
  EXPECT_TRUE(read_reply_fields(" {} "));
  EXPECT_TRUE(read_reply_fields(" [] "));
}

}  // namespace
