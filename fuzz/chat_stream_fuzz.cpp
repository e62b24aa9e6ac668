// Fuzz target: reading a streamed reply (read_chat_stream in chat_stream.h, with the server-sent
// events of sse_reader.h) and showing its text as it arrives (streamed_text.h).
//
// Input: two bytes that choose how the body is written and cut (line ends, comments, where the
// text and the body are cut), then a reply's text, any bytes. Properties: the text read from a
// stream built of the text is the text of the same reply sent whole (chat_reply_content), however
// the body is cut; the rest read as a body of its own gives the same reading whole and cut; and
// the text shown while it arrives is the text the whole reply shows, a thinking model's reasoning
// before it dropped.
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "chat_client.h"
#include "chat_stream.h"
#include "fuzz_support.h"
#include "service_answer.h"
#include "streamed_text_test.h"
#include "text.h"

namespace {

const std::string KEY = "sk-proj-Fuzz_Key-0123456789";

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Offsets that cut `size` bytes into pieces, each cut kept with one chance in `one_in`.
std::vector<std::size_t> cuts(std::size_t size, std::minstd_rand& random, unsigned one_in) {
  std::vector<std::size_t> at;
  for (std::size_t offset = 1; offset < size; ++offset) {
    if (random() % one_in == 0)
      at.push_back(offset);
  }
  return at;
}

// A body as services stream the text: a role chunk, the text in chunks cut between characters,
// comments, a usage chunk and [DONE], with the line ends the choice byte names.
std::string stream_body(std::string_view text, unsigned char how, std::minstd_rand& random) {
  const char* const LINE_ENDS[] = {"\n", "\r\n", "\r", "\n"};
  const std::string end = LINE_ENDS[how & 3];
  const bool has_comments = (how & 4) != 0;
  auto event = [&](const std::string& data) { return "data: " + data + end + end; };
  std::string body = event("{\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}");
  std::size_t from = 0;
  for (std::size_t at : cuts(text.size(), random, 3)) {
    // Between characters only: a server sends each chunk's text as a whole JSON string.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      continue;
    body += event("{\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
                  json_text(text.substr(from, at - from)) + "}}]}");
    if (has_comments)
      body += ": keep-alive" + end + end;
    from = at;
  }
  body += event("{\"choices\":[{\"delta\":{\"content\":" + json_text(text.substr(from)) + "}}]}");
  body += event("{\"choices\":[],\"usage\":{\"total_tokens\":3}}") + event("[DONE]");
  return body;
}

// A stream read, and the text that its pieces added, joined.
struct StreamRead {
  ChatStream stream;
  std::string text;
};

StreamRead read_cut(std::string_view body, const std::vector<std::size_t>& at) {
  StreamRead read;
  std::size_t from = 0;
  for (std::size_t cut : at) {
    read.text += read_chat_stream(read.stream, body.substr(from, cut - from));
    from = cut;
  }
  read.text += read_chat_stream(read.stream, body.substr(from));
  return read;
}

bool is_same_reading(const StreamRead& read_a, const StreamRead& read_b) {
  const ChatStream& a = read_a.stream;
  const ChatStream& b = read_b.stream;
  return read_a.text == read_b.text && a.has_text == b.has_text && a.is_done == b.is_done &&
         a.is_finished == b.is_finished && a.error == b.error &&
         a.is_unreadable == b.is_unreadable && a.event_count == b.event_count;
}

// The text of the reply sent whole, as the program reads it.
std::string whole_reply_text(std::string_view text) {
  HttpResponse response;
  response.received = true;
  response.status = 200;
  response.body = "{\"choices\":[{\"message\":{\"content\":" + json_text(text) + "}}]}";
  return chat_reply_content(read_answer(std::move(response)), ChatClient{});
}

void check_stream_of_text(std::string_view text, unsigned char how, std::minstd_rand& random) {
  const std::string whole = whole_reply_text(text);
  const std::string body = stream_body(whole, how, random);
  const StreamRead read = read_cut(body, cuts(body.size(), random, 1 + how % 16));
  if (read.text != whole || !read.stream.is_done || !is_chat_stream_whole(read.stream))
    fuzz_fail("the streamed text differs from the same reply sent whole", escaped(read.text));
}

void check_any_body(std::string_view body, std::minstd_rand& random) {
  const StreamRead whole = read_cut(body, {});
  if (!is_same_reading(read_cut(body, cuts(body.size(), random, 2)), whole))
    fuzz_fail("a body read in pieces reads otherwise than whole", escaped(body));
  for (const Utf8Unit& unit : utf8_units(whole.text)) {
    if (!unit.valid)
      fuzz_fail("the streamed text is not valid UTF-8", escaped(whole.text));
  }
}

void check_shown_text(std::string_view text, std::minstd_rand& random) {
  const PiecesShown pieces = shown_in_pieces(text, cuts(text.size(), random, 2), KEY);
  const std::string stripped = strip(without_think_block(hide_key(text, KEY)));
  if (pieces.handed != stripped || pieces.shown != terminal_text(stripped))
    fuzz_fail("the text shown as it arrives differs from the whole reply's", escaped(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const unsigned char how = data[0];
  std::minstd_rand random(data[1] + 1u);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  try {
    check_stream_of_text(rest, how, random);
    check_any_body(rest, random);
    check_shown_text(rest, random);
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("reading a streamed reply");
  }
  return 0;
}
