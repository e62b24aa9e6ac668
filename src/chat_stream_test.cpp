// Tests of the stream reader: server-sent events as services send them, read from bodies cut
// anywhere, give the reply's text, its end and its failures.
#include "chat_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The argument goes in as raw JSON, so callers bring their own quotes and escapes: chunk("\"a\"")
// carries the text a. The finish_reason is null, so a chunk made here adds text but never ends the
// reply.
std::string chunk(const std::string& content_json) {
  return "{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"content\":" +
         content_json + "},\"finish_reason\":null}]}";
}

// The content is present but empty, so read_event sets has_text while the text stays as it was.
const std::string ROLE_CHUNK =
    "{\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}";
// With no choices there is no text and no finish_reason, yet it must still pass as a readable
// event.
const std::string USAGE_CHUNK =
    "{\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}";

// What reading the body must give, however it is cut. is_finished shows only through is_whole:
// is_done false with is_whole true means that a finish_reason ended the reply.
struct Case {
  std::string name;
  std::string body;
  std::string text;
  bool is_done;
  bool is_whole;
  std::optional<std::string> error;  // the error event's data
  bool is_unreadable;
};

const std::string OVERLOADED = "{\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}";
// It has no error object around its fields; its case sends it under the event type error, which
// read_event takes as a failure by itself.
const std::string QUOTA =
    "{\"code\":\"insufficient_quota\",\"message\":\"You exceeded your quota\"}";

// The has_text checks at the end of the test pick the first and the last case by position, so a
// new case belongs between them. In the overloaded case, Teil is added and the error is stored;
// mehr and [DONE] are then skipped, which is why is_done stays false.
const std::vector<Case> CASES = {
    {"OpenAI's, with the usage chunk",
     "data: " + ROLE_CHUNK + "\n\ndata: " + chunk("\"--正--\\n\"") +
         "\n\ndata: " + chunk("\"正解 🦊\"") + "\n\ndata: " + USAGE_CHUNK + "\n\ndata: [DONE]\n\n",
     "--正--\n正解 🦊", true, true, std::nullopt, false},
    {"CR LF, comments, and nothing after [DONE] counts",
     ": OPENROUTER PROCESSING\r\n\r\ndata: " + chunk("\"a\"") + "\r\n\r\n: keep-alive\r\n\r\n" +
         "data: " + chunk("\"b\"") + "\r\n\r\ndata: [DONE]\r\n\r\ndata: " + chunk("\"c\"") +
         "\r\n\r\n",
     "ab", true, true, std::nullopt, false},
    {"CR alone, no space after the colon, other fields",
     "event: message\rid: 7\rdata:" + chunk("\"x\"") + "\r\rretry: 10\rdata:[DONE]\r\r", "x", true,
     true, std::nullopt, false},
    {"a byte order mark before the first event",
     "\xEF\xBB\xBF"
     "data: " +
         chunk("\"Frage\"") + "\n\ndata: [DONE]\n\n",
     "Frage", true, true, std::nullopt, false},
    {"one event in several data lines, ended by its finish_reason",
     "data: {\"choices\":\ndata: [{\"delta\":\ndata: {\"content\":\"zwei\"}}]}\n\n"
     "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
     "zwei", false, true, std::nullopt, false},
    {"the last event without its empty line is dropped: the body may have been cut in it",
     "data: " + chunk("\"a\"") + "\n\ndata: " + chunk("\"\\ud83e b\"") + "\n", "a", false, false,
     std::nullopt, false},
    {"cut at an event's end, without [DONE]", "data: " + chunk("\"Was ist\"") + "\n\n", "Was ist",
     false, false, std::nullopt, false},
    {"an error in the stream ends the text",
     "data: " + chunk("\"Teil\"") + "\n\ndata: " + OVERLOADED + "\n\ndata: " + chunk("\"mehr\"") +
         "\n\ndata: [DONE]\n\n",
     "Teil", false, false, OVERLOADED, false},
    {"an error event in the shape of its own", "event: error\ndata: " + QUOTA + "\n\n", "", false,
     false, QUOTA, false},
    {"an event that is not JSON", "data: " + chunk("\"a\"") + "\n\ndata: Hallo\n\n", "a", false,
     false, std::nullopt, true},
    {"only the role chunk's empty text", "data: " + ROLE_CHUNK + "\n\ndata: [DONE]\n\n", "", true,
     true, std::nullopt, false},
};

// A stream read, and the text that its pieces added, joined.
struct StreamRead {
  ChatStream stream;
  std::string text;
};

// The stream read from the body cut at the offsets given.
StreamRead read_in_pieces(const std::string& body, const std::vector<std::size_t>& cuts) {
  StreamRead read;
  std::size_t from = 0;
  // Cuts must ascend and stay within the body, or cut - from wraps around. For 5 bytes, cuts 2 and
  // 3 give pieces of 2, 1 and 2 bytes.
  for (std::size_t cut : cuts) {
    read.text += read_chat_stream(read.stream, std::string_view(body).substr(from, cut - from));
    from = cut;
  }
  // The rest after the last cut, or the whole body when there are no cuts.
  read.text += read_chat_stream(read.stream, std::string_view(body).substr(from));
  return read;
}

void expect_read_as(const StreamRead& read, const Case& c) {
  const ChatStream& stream = read.stream;
  EXPECT_EQ(read.text, c.text);
  EXPECT_EQ(stream.is_done, c.is_done);
  EXPECT_EQ(is_chat_stream_whole(stream), c.is_whole);
  // Comparing the optionals also checks that no error was stored where none is expected.
  EXPECT_EQ(stream.error, c.error);
  EXPECT_EQ(stream.is_unreadable, c.is_unreadable);
}

TEST(ChatStream, ReadsEventsAsServersSendThemWhereverTheBodyIsCut) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    expect_read_as(read_in_pieces(c.body, {}), c);
    std::vector<std::size_t> every_byte;
    // Starting at 1 and stopping before the size keeps both pieces non-empty. The cuts also fall
    // inside UTF-8 characters, CR LF pairs and the byte order mark.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      SCOPED_TRACE(cut);
      expect_read_as(read_in_pieces(c.body, {cut}), c);
      every_byte.push_back(cut);
    }
    // every_byte now holds each offset from 1 to size - 1, so the body arrives one byte at a time.
    expect_read_as(read_in_pieces(c.body, every_byte), c);
  }
  EXPECT_TRUE(read_in_pieces(CASES[0].body, {}).stream.has_text);
  EXPECT_TRUE(read_in_pieces(CASES.back().body, {}).stream.has_text);  // the role chunk's ""
  // A missing content and a null one both leave has_text false, unlike the empty string above.
  EXPECT_FALSE(read_in_pieces("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
                              "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n",
                              {})
                   .stream.has_text);
}

}  // namespace
