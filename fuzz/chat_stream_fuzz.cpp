// Fuzz target: reading a streamed reply (read_chat_stream in chat_stream.h, with the server-sent
// events of sse_reader.h).
//
// Input: two bytes that choose how the body is written and cut (line ends, comments, chunks,
// where the body is cut), then a reply's text, any bytes. Properties: the text read from a
// stream built of the text (made well-formed UTF-8, as a service sends it) is that text, however
// the body is cut; and the rest read as a body of its own gives the same reading whole and cut,
// its text well-formed. Showing the text as it arrives is streamed_text's target.
#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "chat_stream.h"
#include "fuzz_support.h"

namespace {

// A well-formed text as a JSON string.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

// Offsets that cut `size` bytes into pieces, each cut kept with one chance in `one_in`.
std::vector<std::size_t> cuts(std::size_t size, std::minstd_rand& random, std::size_t one_in) {
  std::vector<std::size_t> at;
  for (std::size_t offset = 1; offset < size; ++offset) {
    if (random() % one_in == 0)
      at.push_back(offset);
  }
  return at;
}

// Up to `count` offsets that cut the text between characters, ascending.
std::vector<std::size_t> character_cuts(std::string_view text, std::size_t count,
                                        std::minstd_rand& random) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < count && text.size() > 1; ++i) {
    std::size_t offset = 1 + random() % (text.size() - 1);
    if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80)
      at.push_back(offset);
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

// A body as services stream the text, as the choice byte has it: line ends (bits 0-1),
// comments (bit 2), the text in one to four chunks cut between characters (bits 4-5), and a
// role chunk before them and a usage chunk after them as OpenAI sends (bit 6), then [DONE]. Each
// chunk costs a JSON reading of its own, which is most of this target's time.
std::string stream_body(std::string_view text, unsigned char how, std::minstd_rand& random) {
  const char* const LINE_ENDS[] = {"\n", "\r\n", "\r", "\n"};
  const std::string end = LINE_ENDS[how & 3];
  const bool has_comments = (how & 4) != 0;
  const bool is_openai = (how & 0x40) != 0;
  auto event = [&](const std::string& data) { return "data: " + data + end + end; };
  std::string body;
  if (is_openai)
    body += event("{\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}");
  std::size_t from = 0;
  for (std::size_t at : character_cuts(text, (how >> 4) & 3, random)) {
    body += event("{\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
                  json_text(text.substr(from, at - from)) + "}}]}");
    if (has_comments)
      body += ": keep-alive" + end + end;
    from = at;
  }
  body += event("{\"choices\":[{\"delta\":{\"content\":" + json_text(text.substr(from)) + "}}]}");
  if (is_openai)
    body += event("{\"choices\":[],\"usage\":{\"total_tokens\":3}}");
  return body + event("[DONE]");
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

// The text with each unit that is not well-formed UTF-8 replaced by U+FFFD: a text that a
// service can send.
std::string well_formed(std::string_view text) {
  std::string result;
  for (const Utf8Unit& unit : utf8_units(text))
    result += unit.valid ? text.substr(unit.offset, unit.length) : "\uFFFD";
  return result;
}

// The text of the chunks is the text sent. That the same text sent whole reads the same is
// chat_reply's to check; reading it here again would double this target's time.
void check_stream_of_text(std::string_view text, unsigned char how, std::minstd_rand& random) {
  const std::string sent = well_formed(text);
  const std::string body = stream_body(sent, how, random);
  const StreamRead read = read_cut(body, cuts(body.size(), random, 1 + how % 16));
  if (read.text != sent || !read.stream.is_done || !is_chat_stream_whole(read.stream))
    fuzz_fail("the streamed text differs from the text sent", escaped(read.text));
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
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("reading a streamed reply");
  }
  return 0;
}
