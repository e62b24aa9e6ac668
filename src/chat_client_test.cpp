// Tests of the chat client: request bodies, which failures are retried and after what wait,
// and the key hidden in what is shown.
#include "chat_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chat_errors.h"
#include "text.h"
#include "http_response_test.h"

namespace {

TEST(ChatRequest, BodyHoldsExactlyModelAndMessages) {
  std::string body = chat_request_body("gpt-4", {{"system", {"先生"}}, {"user", {"質問 \"x\"\n"}}});
  EXPECT_EQ(body,
            "{\"model\":\"gpt-4\",\"messages\":[{\"role\":\"system\",\"content\":\"先生\"},"
            "{\"role\":\"user\",\"content\":\"質問 \\\"x\\\"\\n\"}]}");
}

TEST(ChatRequest, InvalidUtf8IsReplacedNotThrown) {
  std::string body = chat_request_body("gpt-3.5-turbo", {{"user", {"Sch\xf6n \xff!"}}});
  nlohmann::json parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["messages"][0]["content"], "Sch\uFFFDn \uFFFD!");
}
TEST(ChatRequest, MessagesInPartsAreWrittenAsTheirJoinedText) {
  const std::vector<std::string_view> parts = {"\n前\n", "Frage \"1\"\t\x01\xe3\x81", "\\", "",
                                               "Sch\xf6n"};
  std::string joined;
  for (std::string_view part : parts)
    joined += part;
  nlohmann::ordered_json expected = {
      {"model", "gpt-\xff"},
      {"messages",
       {{{"role", "system"}, {"content", "先生"}}, {{"role", "user"}, {"content", joined}}}}};
  EXPECT_EQ(chat_request_body("gpt-\xff", {{"system", {"先生"}}, {"user", parts}}),
            expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
TEST(ChatRetry, WhichFailuresAreRetried) {
  struct Case {
    HttpResponse response;
    bool retry;
  };
  HttpResponse no_connection;
  HttpResponse timed_out;
  timed_out.timed_out = true;
  HttpResponse too_large;
  too_large.failure = HttpFailure::too_large;
  HttpResponse quota = status_response(429);
  quota.body =
      R"({"error":{"message":"Quota.","type":"insufficient_quota","code":"insufficient_quota"}})";
  HttpResponse rate_limit = status_response(429);
  rate_limit.body = R"({"error":{"message":"Slow down.","code":"rate_limit_exceeded"}})";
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
      {too_large, false},
      {quota, false},
      {rate_limit, true},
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

TEST(ChatRetry, ServerWaitsAreDecimalNumbers) {
  const std::time_t now = 1'800'000'000;
  const double backoff = 0.5;
  struct Case {
    const char* header;
    const char* value;
    double delay;
  };
  const Case cases[] = {
      {"retry-after", "3", 3.0},
      {"retry-after", "007", 7.0},
      {"retry-after", "1.5", 1.5},
      {"retry-after-ms", "250", 0.25},
      {"retry-after-ms", "12.5", 0.0125},
      {"retry-after", "0x3", backoff},
      {"retry-after", "0X1e", backoff},
      {"retry-after", "+3", backoff},
      {"retry-after", "-0", backoff},
      {"retry-after", "3e0", backoff},
      {"retry-after", " 3", backoff},
      {"retry-after", "3 ", backoff},
      {"retry-after", "3.", backoff},
      {"retry-after", ".5", backoff},
      {"retry-after", "1.2.3", backoff},
      {"retry-after", "inf", backoff},
      {"retry-after", "nan", backoff},
      {"retry-after", "", backoff},
      {"retry-after", "99999999999999999999999999", backoff},
      {"retry-after-ms", "0x10", backoff},
      {"retry-after", "Fri, 15 Jan 2027 08:00:10 GMT", 10.0},
      {"retry-after", "Friday, 15-Jan-27 08:00:20 GMT", 20.0},
      {"retry-after", "15 Jan 2027 08:00:20 GMT", backoff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(429, {{c.header, c.value}}), 0.0, now),
                     c.delay);
  }
}

TEST(ChatKey, HiddenWhereverItStands) {
  const std::string key = "sk-proj-Abc123_def-456";
  EXPECT_EQ(hide_key("a " + key + " b " + key + key + ".", key), "a *** b ******.");
  EXPECT_EQ(hide_key("sk-proj-Abc123_def-45", key), "sk-proj-Abc123_def-45");
  EXPECT_EQ(hide_key("nothing", ""), "nothing");
  EXPECT_EQ(hide_key(key, key), "***");
  EXPECT_EQ(hide_key(key + "x" + key.substr(1) + key, key), "***x" + key.substr(1) + "***");
  // A key shorter than its replacement makes the text grow.
  EXPECT_EQ(hide_key("abab-ab", "ab"), "******-***");
  // Every error body text that is shown: the key inside \u escapes is hidden once read.
  EXPECT_EQ(
      api_error_message(R"({"error":{"message":"Bad key \u0073k-proj-Abc123_def-456."}})", key),
      "Bad key ***.");
}

}  // namespace
