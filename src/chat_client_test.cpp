#include "chat_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

TEST(ChatRequest, BodyHoldsExactlyModelAndMessages) {
  std::string body = chat_request_body("gpt-4", {{"system", "先生"}, {"user", "質問 \"x\"\n"}});
  EXPECT_EQ(body,
            "{\"model\":\"gpt-4\",\"messages\":[{\"role\":\"system\",\"content\":\"先生\"},"
            "{\"role\":\"user\",\"content\":\"質問 \\\"x\\\"\\n\"}]}");
}

TEST(ChatRequest, InvalidUtf8IsReplacedNotThrown) {
  std::string body = chat_request_body("gpt-3.5-turbo", {{"user", "Sch\xf6n \xff!"}});
  nlohmann::json parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["messages"][0]["content"], "Sch\uFFFDn \uFFFD!");
}

struct ReplyCase {
  std::string body;
  bool has_text;
  std::string text;
};

TEST(ChatReply, FirstChoiceTextOrAClearError) {
  const ReplyCase cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"問題"}},)"
       R"({"message":{"content":"二つ目"}}]})",
       true, "問題"},
      {R"({"choices":[{"message":{"content":""}}]})", true, ""},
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
      EXPECT_THROW(chat_reply_content(c.body), std::runtime_error);
    }
  }
}

HttpResponse status_response(long status, std::map<std::string, std::string> headers = {}) {
  HttpResponse response;
  response.received = true;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}

TEST(ChatRetry, WhichFailuresAreRetried) {
  struct Case {
    HttpResponse response;
    bool retry;
  };
  HttpResponse no_connection;
  HttpResponse timed_out;
  timed_out.timed_out = true;
  const Case cases[] = {
      {no_connection, true},
      {timed_out, true},
      {status_response(408), true},
      {status_response(409), true},
      {status_response(429), true},
      {status_response(500), true},
      {status_response(503), true},
      {status_response(400), false},
      {status_response(401), false},
      {status_response(403), false},
      {status_response(404), false},
      {status_response(422), false},
      {status_response(400, {{"x-should-retry", "true"}}), true},
      {status_response(503, {{"x-should-retry", "false"}}), false},
      {status_response(503, {{"x-should-retry", "maybe"}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.status);
    EXPECT_EQ(is_retryable(c.response), c.retry);
  }
}

TEST(ChatRetry, DelayFollowsTheServerOrBacksOff) {
  const std::time_t now = 1'800'000'000;
  // Exponential back-off with up to a quarter of jitter.
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(500), 0.0, now), 0.5);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(500), 0.5, now), 0.4375);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(1, status_response(500), 0.0, now), 1.0);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(5, status_response(500), 0.0, now), 8.0);
  // The server's wish, when it is between 0 and 60 seconds.
  EXPECT_DOUBLE_EQ(
      retry_delay_seconds(0, status_response(429, {{"retry-after-ms", "1500"}}), 0.0, now), 1.5);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(429, {{"retry-after", "2"}}), 0.0, now),
                   2.0);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(429, {{"retry-after", "0"}}), 0.9, now),
                   0.0);
  EXPECT_DOUBLE_EQ(
      retry_delay_seconds(0, status_response(429, {{"retry-after-ms", "10"}, {"retry-after", "9"}}),
                          0.0, now),
      0.01);
  // An HTTP date 30 seconds ahead (1800000030 is Fri, 15 Jan 2027 08:00:30 GMT).
  EXPECT_DOUBLE_EQ(
      retry_delay_seconds(
          0, status_response(429, {{"retry-after", "Fri, 15 Jan 2027 08:00:30 GMT"}}), 0.0, now),
      30.0);
  // Out of range or unreadable: back-off as usual.
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(429, {{"retry-after", "120"}}), 0.0, now),
                   0.5);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(429, {{"retry-after", "-1"}}), 0.0, now),
                   0.5);
  EXPECT_DOUBLE_EQ(
      retry_delay_seconds(1, status_response(429, {{"retry-after", "soon"}}), 0.0, now), 1.0);
}

}  // namespace
