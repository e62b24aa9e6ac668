// Tests of the chat client: request bodies, reading the replies (the content found as a tree
// would find it, and the messages for replies that hold none), which failures are retried and
// after what wait.
#include "chat_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "base_url.h"
#include "http_response_test.h"
#include "json_text.h"
#include "request_failures.h"
#include "text.h"

namespace {

// A client of OpenAI's own service, for the messages.
const ChatClient OPENAI = {
    "", {"/h/.config/myapp", "/h/.config/myapp/.env", read_base_url(DEFAULT_BASE_URL)}};

// The whole body, written `room` bytes at a time.
std::string written_body(ChatRequestBody body, std::size_t room = 4096) {
  // Collects the body the way an upload would: each call asks for the bytes after those already in
  // `whole`, and a return of 0 ends it. The body comes in by value, so the caller's object keeps
  // the state it had before the call.
  std::string whole;
  std::string buffer(room, '\0');
  // The offset is the size collected so far, so a call that skipped or repeated bytes at a seam
  // between two rooms would show up in the comparison with the expected text.
  for (std::size_t n; (n = write_chat_body(body, whole.size(), buffer.data(), room)) > 0;)
    whole.append(buffer, 0, n);
  return whole;
}

// The body as the JSON library writes the tree of the same request, the parts joined.
std::string tree_body(const std::string& model, const std::vector<ChatMessage>& messages) {
  // ordered_json keeps keys in the order they are given. The plain json type sorts them, which
  // would put "content" before "role" and "messages" before "model" and break the byte for byte
  // comparison.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ChatMessage& message : messages) {
    std::string joined;
    // The tree gets one joined string, so a character split between two parts is whole again here.
    // That is the reading the piecewise writer has to match.
    for (std::string_view part : message.content)
      joined += part;
    list.push_back({{"role", std::string(message.role)}, {"content", joined}});
  }
  nlohmann::ordered_json tree = {{"model", model}, {"messages", list}};
  return tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Compares the whole text, so an extra field, a space or another key order fails. The Japanese
// stays as raw UTF-8, while the quotes and the newline in the question are escaped.
TEST(ChatRequest, BodyHoldsExactlyModelAndMessages) {
  std::string body =
      written_body(chat_request_body("gpt-4", {{"system", {"先生"}}, {"user", {"質問 \"x\"\n"}}}));
  EXPECT_EQ(body,
            "{\"model\":\"gpt-4\",\"messages\":[{\"role\":\"system\",\"content\":\"先生\"},"
            "{\"role\":\"user\",\"content\":\"質問 \\\"x\\\"\\n\"}]}");
  // Asked for as a stream, and only then, one field follows.
  EXPECT_EQ(written_body(chat_request_body("gpt-4", {{"user", {"q"}}}, true)),
            "{\"model\":\"gpt-4\",\"messages\":[{\"role\":\"user\",\"content\":\"q\"}],"
            "\"stream\":true}");
}

// 0xF6 is "ö" in Latin-1 but starts no valid UTF-8 sequence, and 0xFF is never valid. Each of the
// two becomes one U+FFFD, and the bytes around them stay.
TEST(ChatRequest, InvalidUtf8IsReplacedNotThrown) {
  std::string body =
      written_body(chat_request_body("gpt-3.5-turbo", {{"user", {"Sch\xf6n \xff!"}}}));
  // This parse throws on invalid UTF-8 or bad JSON, so it also checks that the body as a whole is
  // well formed before the content is looked at.
  nlohmann::json parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["messages"][0]["content"], "Sch\uFFFDn \uFFFD!");
}
TEST(ChatRequest, MessagesInPartsAreWrittenAsTheirJoinedText) {
  // The second part ends in the first two bytes of a three-byte character and the next part is a
  // backslash. The break is thus known only once the next part is read: one U+FFFD, then an
  // escaped backslash. The empty part must add nothing.
  const std::vector<std::string_view> parts = {"\n前\n", "Frage \"1\"\t\x01\xe3\x81", "\\", "",
                                               "Sch\xf6n"};
  const std::vector<ChatMessage> messages = {{"system", {"先生"}}, {"user", parts}};
  // The model name ends in an invalid byte as well, so names need the same replacement as
  // contents.
  EXPECT_EQ(written_body(chat_request_body("gpt-\xff", messages)), tree_body("gpt-\xff", messages));
}

// A long content is made in pieces: wherever a piece ends, in the middle of a character, a
// broken one or an escape, the body is what the whole text gives.
TEST(ChatRequest, LongContentsAreWrittenAsTheWholeText) {
  // Whole characters of three and four bytes, cut ones, stray continuation bytes, overlong forms,
  // an encoded surrogate, a value above U+10FFFF, and bytes that need escapes. How many U+FFFD a
  // broken sequence gives depends on its neighbours, so a seam inside one could change the count.
  const std::string_view tails[] = {
      "\xe3\x81\x82",         "\xf0\x9f\xa6\x8a",     "\xe3\x81",     "\xe3\x81\x61",
      "\xf0\x9f\xa6\x80\x80", "\x80\x80\x80\x80\x80", "\xff\xfe",     "\xc0\xaf",
      "\xed\xa0\x80",         "\xf4\x90\x80\x80",     "\xe0\x80\x80", "\"\\\n\x01\x7f",
      "\xe3\x81\xff",         "\xc2\xe3\x81\x82\x80"};
  const std::size_t piece = CHAT_BODY_PIECE_BYTES;
  for (std::string_view tail : tails) {
    // Moves the tail across the offset `piece`. After piece - 5 bytes a five-byte tail ends
    // exactly there; after piece - 2 a three-byte character has two bytes before it and one
    // behind; after piece + 1 the tail lies wholly past it.
    for (std::size_t before = piece - 5; before <= piece + 1; ++before) {
      SCOPED_TRACE(testing::Message() << "a sequence of " << tail.size() << " bytes after "
                                      << before << ": " << testing::PrintToString(tail));
      // The "b" gives a cut sequence a following byte, so it is broken by a character and not by
      // the end of the text. The parts below are views into this string, which must outlive them.
      const std::string text = std::string(before, 'a') + std::string(tail) + "b";
      // Cut into parts at the piece's end as well: pieces are taken across parts.
      const std::string_view whole(text);
      // The min is needed because the text can be shorter than a piece: piece - 5 letters, a
      // two-byte tail and "b" make piece - 2 bytes, and substr throws for a start past the end.
      // The second part is then empty. The second message shows that nothing of the first one's
      // state leaks into the next content.
      const std::vector<ChatMessage> messages = {
          {"user", {whole.substr(0, piece), whole.substr(std::min(piece, whole.size()))}},
          {"user", {"Frage"}}};
      const std::string expected = tree_body("gpt-4", messages);
      ChatRequestBody body = chat_request_body("gpt-4", messages);
      // The size is checked on its own because written_body does not ask for it. It has to count
      // escapes and replacements: a newline takes two bytes in the body, and a lone 0xFF takes the
      // three of U+FFFD.
      EXPECT_EQ(chat_body_size(body), expected.size());
      EXPECT_EQ(written_body(body), expected);
    }
  }
}

TEST(ChatRequest, AnyBytesAreWrittenAsTheWholeTextWhateverTheRoom) {
  // Long texts of bytes that begin, go on, break and escape characters; the parts cut anywhere.
  const std::string_view bytes(
      "a\x01\n\"\\\x7f\x80\x81\xbf\xc0\xc2\xe0\xe3\xed\xef\xf0\xf4\xf5\xff", 19);
  // The fixed seed gives the same texts on each run, as the standard defines this generator's
  // sequence, so a failure can be repeated.
  std::mt19937 random(35);
  std::string texts[3];
  for (std::string& text : texts) {
    // The extra 77 bytes keep the length from being a whole number of pieces, so the last piece is
    // a short one.
    for (std::size_t i = 0; i < 3 * CHAT_BODY_PIECE_BYTES + 77; ++i)
      text += bytes[random() % bytes.size()];
  }
  const std::string_view first(texts[0]);
  // The fixed cuts need a text of at least 101000 bytes, since substr(101000) throws on a shorter
  // one. With three pieces and 77 bytes, CHAT_BODY_PIECE_BYTES must be 33641 or more. The last
  // message ends in an empty part, after which the string still has to be closed.
  const std::vector<ChatMessage> messages = {
      {"system", {texts[1]}},
      {"user", {"\n前\n", first.substr(0, 1000), first.substr(1000, 100000), first.substr(101000)}},
      {"assistant", {texts[2], ""}}};
  const std::string expected = tree_body("gpt-4", messages);
  ChatRequestBody body = chat_request_body("gpt-4", messages);
  EXPECT_EQ(chat_body_size(body), expected.size());
  for (std::size_t room :
       {std::size_t{1}, std::size_t{7}, CHAT_BODY_PIECE_BYTES + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(written_body(body, room), expected);
  }
  // libcurl sends the body again from offset 0: the same bytes come from the start.
  std::string buffer(100000, '\0');
  // The rounds above worked on copies, so this is the first call on `body` itself. It is left
  // 100000 bytes in, and the copy made for the next check then has to start over from 0. ASSERT
  // stops here if the buffer was not filled.
  ASSERT_EQ(write_chat_body(body, 0, buffer.data(), buffer.size()), buffer.size());
  EXPECT_EQ(written_body(body), expected);
}
// A table of one response each and the expected decision. It covers failures without a response,
// plain statuses, the server's own header, and error codes that tell two cases of one status
// apart.
TEST(ChatRetry, WhichFailuresAreRetried) {
  struct Case {
    HttpResponse response;
    bool retry;
  };
  // A default response stands for a request that got no answer at all, which is worth another try.
  HttpResponse no_connection;
  HttpResponse timed_out;
  timed_out.failure = HttpFailure::timeout;
  // An answer over the size limit is a failure too, but it is not asked for again, unlike a
  // timeout.
  HttpResponse too_large;
  too_large.failure = HttpFailure::too_large;
  // This and the rate limit below share status 429, so only the body separates them: an exhausted
  // quota is final, while a rate limit passes with time.
  HttpResponse quota = status_response(429);
  quota.body =
      R"({"error":{"message":"Quota.","type":"insufficient_quota","code":"insufficient_quota"}})";
  HttpResponse rate_limit = status_response(429);
  rate_limit.body = R"({"error":{"message":"Slow down.","code":"rate_limit_exceeded"}})";
  // The x-should-retry rows show the header winning over the status in both directions: 400 with
  // "true" is retried and 503 with "false" is not. Any other value, such as "maybe", leaves the
  // decision to the status.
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
    EXPECT_EQ(is_retryable(read_answer(c.response)), c.retry);
  }
}

// The third argument is the random number for the jitter and the last is the current time. Both
// are passed in, so the delays can be checked exactly.
TEST(ChatRetry, DelayFollowsTheServerOrBacksOff) {
  // This is 15 Jan 2027 08:00:00 GMT, the moment from which the HTTP dates in these tests are
  // counted.
  const std::time_t now = 1'800'000'000;
  // Exponential back-off with up to a quarter of jitter.
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(500), 0.0, now), 0.5);
  // The jitter shortens the wait: 0.5 * (1 - 0.25 * 0.5) = 0.4375. With a random number of 0 the
  // full wait remains.
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(500), 0.5, now), 0.4375);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(1, status_response(500), 0.0, now), 1.0);
  // Doubling from 0.5 would give 0.5 * 2^5 = 16 seconds here, so the result shows the cap of 8.
  EXPECT_DOUBLE_EQ(retry_delay_seconds(5, status_response(500), 0.0, now), 8.0);
  // The server's wish, when it is between 0 and 60 seconds.
  EXPECT_DOUBLE_EQ(
      retry_delay_seconds(0, status_response(429, {{"retry-after-ms", "1500"}}), 0.0, now), 1.5);
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(429, {{"retry-after", "2"}}), 0.0, now),
                   2.0);
  // A wait of 0 is a valid wish and not a missing one. The random number 0.9 changes nothing, as
  // it would for a back-off.
  EXPECT_DOUBLE_EQ(retry_delay_seconds(0, status_response(429, {{"retry-after", "0"}}), 0.9, now),
                   0.0);
  // With both headers present the one in milliseconds wins: 10 ms is 0.01 seconds, and the 9
  // seconds are ignored.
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
  // The fallback still depends on the attempt: attempt 1 gives 1.0, not the 0.5 of attempt 0.
  EXPECT_DOUBLE_EQ(
      retry_delay_seconds(1, status_response(429, {{"retry-after", "soon"}}), 0.0, now), 1.0);
}

TEST(ChatRetry, ServerWaitsAreDecimalNumbers) {
  const std::time_t now = 1'800'000'000;
  // What attempt 0 waits without jitter. The rows with a readable wait expect other delays, so a
  // header that was wrongly ignored shows.
  const double backoff = 0.5;
  struct Case {
    const char* header;
    const char* value;
    double delay;
  };
  // A number is digits, optionally followed by a point and more digits. Signs, exponents, hex,
  // blanks, "inf" and "nan" are refused, several of which strtod would accept. Leading zeros do
  // not mean octal: "007" is 7. Dates count from `now`, in the usual form and the older one with a
  // two-digit year, but not without the weekday.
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

struct ReplyCase {
  std::string body;
  // Kept apart from `text` because an empty content is a valid reply, which must be returned and
  // not reported as missing.
  bool has_text;
  std::string text;
};

TEST(ChatReply, FirstChoiceTextOrAClearError) {
  // Of two choices the first is taken. The rows expected to throw break the path at each step in
  // turn: no choices, an entry or message that is no object, content missing or of another type,
  // and bodies that are not JSON. One literal is split after \xff because a following "b" would be
  // read as part of the hex escape.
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
      EXPECT_EQ(chat_reply_content(answer_with_body(c.body), OPENAI), c.text);
    } else {
      EXPECT_THROW(chat_reply_content(answer_with_body(c.body), OPENAI), std::runtime_error);
    }
  }
}

// What the reply's content is when the whole body is read into a tree: the reading that
// chat_reply_content must give without building one. nullopt where it must throw.
std::optional<std::string> content_read_as_a_tree(const std::string& body) {
  // The last argument turns exceptions off: a body that does not parse gives a discarded value,
  // which is no object and so ends in nullopt below. The repair goes first because this parser
  // rejects invalid UTF-8.
  nlohmann::json reply = nlohmann::json::parse(repair_json_text(body), nullptr, false);
  // The order matters: `contains` needs an object, and `empty` has to be ruled out before element
  // 0 is taken.
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty() || !reply["choices"][0].is_object())
    return std::nullopt;
  const nlohmann::json& choice = reply["choices"][0];
  // `choice` is const, and operator[] on a const object must not be given a missing key, so
  // `contains` comes before each lookup.
  if (!choice.contains("message") || !choice["message"].is_object() ||
      !choice["message"].contains("content") || !choice["message"]["content"].is_string())
    return std::nullopt;
  return choice["message"]["content"].get<std::string>();
}

// The expected value comes from the tree reader above and not from the table, so the two readings
// are compared on each body, including whether there is a content at all.
TEST(ChatReply, LongTextsAreReadAsATreeReadsThem) {
  // Long strings where they are the content, beside it, as keys, and given twice.
  const std::string L(5000, 'x');
  // With a key given twice the tree keeps the last value: a long content followed by "zweite"
  // reads as "zweite", and a later "choices":[] or "message":{} takes the content away. A fault
  // after a complete content still makes the whole body unreadable, so the reader may not stop
  // once it has found the text.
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
    // Shows both ends instead of thousands of letters. Each body holds the 5000 letters of `L`, so
    // size() - 40 cannot wrap around.
    SCOPED_TRACE(body.substr(0, 80) + "…" + body.substr(body.size() - 40));
    std::optional<std::string> expected = content_read_as_a_tree(body);
    if (expected) {
      EXPECT_EQ(chat_reply_content(answer_with_body(body), OPENAI), *expected);
    } else {
      EXPECT_THROW(chat_reply_content(answer_with_body(body), OPENAI), std::runtime_error);
    }
  }
}
// Returns the message of the error, or a marker that no real message equals when nothing was
// thrown. Other exception types pass through and fail the test.
std::string reply_error_text(const std::string& body, const ChatClient& client) {
  try {
    chat_reply_content(answer_with_body(body), client);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(ChatMessages, UnusableRepliesNameTheServiceInUse) {
  {
    // The body is not JSON, so this is the message for an unreadable reply. For the default
    // service the advice ends at starting again.
    EXPECT_EQ(reply_error_text("<html>", OPENAI),
              "OpenAIが想定外の形式で応答したため、読み取れませんでした。\n"
              "しばらくしてから klevarin をもう一度起動してください。");
  }
  {
    // The address is part of the client, and the message takes the host and port from it.
    const ChatClient local = {
        "",
        {"/h/.config/myapp", "/h/.config/myapp/.env", read_base_url("http://localhost:11434/v1")}};
    // An empty object parses but has no content, which gives the other message. With an address of
    // the user's own, the advice goes on to the address and the model settings.
    EXPECT_EQ(reply_error_text("{}", local),
              "接続先のサービス（localhost:11434）の応答に、表示できる文章が含まれていませんでし"
              "た。\n"
              "しばらくしてから klevarin をもう一度起動してください。\n"
              "もう一度起動しても同じ場合は、OPENAI_BASE_URL で指定した接続先が OpenAI 互換の"
              "サービスかを確認してください。\n"
              "モデルの設定（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）も確認してくださ"
              "い。");
  }
}

}  // namespace
