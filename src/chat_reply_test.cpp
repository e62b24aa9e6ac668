// Tests of reading chat replies: the content found as a tree would find it, and the messages
// for replies that hold none.
#include "chat_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "json_text.h"
#include "scoped_env_test.h"

namespace {

struct ReplyCase {
  std::string body;
  // Tells an empty content, which is a valid reply, from a missing one, for which `text` is not
  // looked at.
  bool has_text;
  std::string text;
};

TEST(ChatReply, FirstChoiceTextOrAClearError) {
  // The first choice wins over the second. A broken byte in "model" must not spoil the reply,
  // though the field is not used. The failing rows stop the path from "choices" to "content" at
  // different steps, by a missing key, a null or a value of the wrong type, and the last ones are
  // no JSON objects at all.
  const ReplyCase cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"問題"}},)"
       R"({"message":{"content":"二つ目"}}]})",
       true, "問題"},
      {R"({"choices":[{"message":{"content":""}}]})", true, ""},
      // Broken characters anywhere in the body are read as U+FFFD.
      {"{\"model\":\"\xc3\",\"choices\":[{\"message\":{\"content\":\"a\xff"
       "b\\ud800\"}}]}",
       true, "a\uFFFDb\uFFFD"},
      {R"({"choices":[]})", false, ""},
      {R"({"choices":null})", false, ""},
      {R"({})", false, ""},
      {R"({"choices":[{"message":{"content":null}}]})", false, ""},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", false, ""},
      {R"({"choices":[{"message":{"content":["a"]}}]})", false, ""},
      {R"({"choices":[{"message":"text"}]})", false, ""},
      {R"({"choices":[42]})", false, ""},
      {R"([1,2])", false, ""},
      {"<html>Bad Gateway</html>", false, ""},
      {"", false, ""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.has_text) {
      EXPECT_EQ(chat_reply_content(c.body), c.text);
    } else {
      // The type is part of the check: another exception, for example one from the JSON library,
      // fails the row.
      EXPECT_THROW(chat_reply_content(c.body), std::runtime_error);
    }
  }
}

// What the reply's content is when the whole body is read into a tree: the reading that
// chat_reply_content must give without building one. nullopt where it must throw.
std::optional<std::string> content_read_as_a_tree(const std::string& body) {
  // With exceptions off, a parse error yields a discarded value. It is not an object, so the next
  // check turns it into nullopt, just as for a body of the wrong shape.
  nlohmann::json reply = nlohmann::json::parse(repair_json_text(body), nullptr, false);
  // Each test guards the one after it: the key is looked up only in an object, and element 0 is
  // taken only from an array that is not empty.
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty() || !reply["choices"][0].is_object())
    return std::nullopt;
  const nlohmann::json& choice = reply["choices"][0];
  // A null or an array as content fails is_string here and counts as no content. An empty string
  // passes.
  if (!choice.contains("message") || !choice["message"].is_object() ||
      !choice["message"].contains("content") || !choice["message"]["content"].is_string())
    return std::nullopt;
  return choice["message"]["content"].get<std::string>();
}

// The tree reading sets the expectation for each body, so a new body can be added without working
// out its result by hand.
TEST(ChatReply, LongTextsAreReadAsATreeReadsThem) {
  // Long strings where they are the content, beside it, as keys, and given twice.
  const std::string L(5000, 'x');
  // Duplicate keys follow the tree's rule that the last one counts, at each level: "erste" gives
  // way to the long text after it, and a second, empty "message" leaves no content. Contents under
  // a nested array, under another key or in an outer array lie off the path and must not be picked
  // up. Text after the closing brace makes the body invalid, even though the content was complete.
  const std::string bodies[] = {
      R"({"choices":[{"message":{"content":")" + L + R"("}}]})",
      R"({"choices":[{"message":{"content":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 )" + L +
          "\\u3042\xe3\x81\x82\xff\\ud800\"}}]}",
      R"({")" + L + R"(":1,"choices":[{"message":{"role":")" + L + R"(","content":"Frage"}}]})",
      R"({"choices":[{"message":{"content":")" + L + R"(","content":"zweite"}}]})",
      R"({"choices":[{"message":{"content":"erste","content":")" + L + R"("}}]})",
      R"({"choices":[{"message":{"content":")" + L + R"("}}],"choices":[]})",
      R"({"choices":[{"message":{"content":")" + L + R"("},"message":{}}]})",
      R"({"choices":[{"message":{"content":")" + L + R"("}},{"message":{"content":"b"}}]})",
      R"({"choices":[{"message":{"content":[")" + L + R"("]}}]})",
      R"({"choices":[[{"message":{"content":")" + L + R"("}}]]})",
      R"({"choices":{"message":{"content":")" + L + R"("}}})",
      R"({"x":{"choices":[{"message":{"content":")" + L + R"("}}]}})",
      R"([{"choices":[{"message":{"content":")" + L + R"("}}]}])",
      // Bodies that do not parse, where a long string is at fault or not.
      R"({"choices":[{"message":{"content":")" + L + "\x01\"}}]}",
      R"({"choices":[{"message":{"content":")" + L + R"(\q"}}]})",
      R"({"choices":[{"message":{"content":"Frage"}}],"x":")" + L + R"(\u12"})",
      R"({"choices":[{"message":{"content":")" + L + R"("}}]} x)",
      R"({"choices":[{"message":{"content":")" + L,
  };
  for (const std::string& body : bodies) {
    // Shortens the trace to the two ends, where the bodies differ. The 40 bytes from the end exist
    // because each body includes the 5000 letters.
    SCOPED_TRACE(body.substr(0, 80) + "…" + body.substr(body.size() - 40));
    std::optional<std::string> expected = content_read_as_a_tree(body);
    // Compares the optional itself and not its text, so an empty content would still count as
    // found.
    if (expected) {
      EXPECT_EQ(chat_reply_content(body), *expected);
    } else {
      EXPECT_THROW(chat_reply_content(body), std::runtime_error);
    }
  }
}
// The marker at the end lets a reply that was wrongly accepted show up as a readable difference in
// the comparison, instead of an empty string.
std::string reply_error_text(const std::string& body) {
  try {
    chat_reply_content(body);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(ChatMessages, UnusableRepliesNameTheServiceInUse) {
  {
    // A variable set in the environment of the test run would change both the service's name and
    // the advice, so it is taken away for this block. The inner braces keep it apart from the
    // setting in the next one.
    ScopedEnv unset("OPENAI_BASE_URL", nullptr);
    EXPECT_EQ(reply_error_text("<html>"),
              "OpenAIが想定外の形式で応答したため、読み取れませんでした。\n"
              "しばらくしてから klevarin をもう一度起動してください。");
  }
  {
    ScopedEnv set("OPENAI_BASE_URL", "http://localhost:11434/v1");
    EXPECT_EQ(reply_error_text("{}"),
              "接続先のサービス（localhost:11434）の応答に、表示できる文章が含まれていませんでし"
              "た。\n"
              "しばらくしてから klevarin をもう一度起動してください。\n"
              "続く場合は、OPENAI_BASE_URL で指定した接続先が OpenAI 互換のサービスかを確認してく"
              "ださい。\n"
              "モデルの設定（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）も確認してくださ"
              "い。");
  }
}

}  // namespace
