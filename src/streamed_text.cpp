// A reply's text read in stages as it arrives (the key hidden, the reasoning before it dropped,
// stripped, compared with the earlier questions, shown), each holding back what the rest of the
// reply may change.
#include "streamed_text.h"

#include "console.h"
#include "text.h"

namespace {

// The length of the longest end of `text` that begins the key without being all of it.
std::size_t key_start_at_end(std::string_view text, std::string_view api_key) {
  for (std::size_t length = std::min(text.size(), api_key.size() - 1); length > 0; --length) {
    if (text.ends_with(api_key.substr(0, length)))
      return length;
  }
  return 0;
}

void append(std::string& text, std::string more) {
  if (text.empty())
    text = std::move(more);
  else
    text += more;
}

// The key hidden as hide_key hides it in the whole reply. The part that may still become the
// key is held back: it holds no "***" (no key holds a '*'), so what went before it stands.
std::string hide_key_so_far(StreamedText& streamed, std::string_view more, bool is_end) {
  // A long piece is not copied first when nothing is held.
  std::string_view all = more;
  if (!streamed.key_tail.empty())
    all = streamed.key_tail += more;
  std::string hidden = hide_key(all, streamed.api_key);
  const std::size_t held =
      is_end || streamed.api_key.empty() ? 0 : key_start_at_end(hidden, streamed.api_key);
  streamed.key_tail = std::string(all.substr(all.size() - held));
  hidden.resize(hidden.size() - held);
  return hidden;
}

// The text after the key's hiding as without_think_block leaves it, once the reply can no
// longer open with a thinking model's reasoning: until then (or the end) it is held.
std::string drop_think_block(StreamedText& streamed, std::string hidden, bool is_end) {
  if (streamed.is_think_decided)
    return hidden;
  append(streamed.think_held, std::move(hidden));
  if (!is_end && may_open_think_block(streamed.think_held))
    return "";
  streamed.is_think_decided = true;
  std::string held = std::move(streamed.think_held);
  streamed.think_held = std::string();
  // Cut in place: a long reply is not copied.
  const std::string_view rest = without_think_block(held);
  held.erase(0, held.size() - rest.size());
  return held;
}

// Whether the character at `pos` is cut short by the end of the text so far: a lead byte
// whose sequence the bytes so far keep to.
bool is_cut_short(std::string_view text, std::size_t pos, const Utf8Char& c) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  return !c.valid && pos + c.length == text.size() && lead >= 0xC2 && lead <= 0xF4;
}

// Reads the text's new characters as strip does: leading white space dropped, `settled` moved
// past each character that is not white space.
void strip_so_far(StreamedText& streamed, bool is_end) {
  std::string& text = streamed.text;
  std::size_t leading = 0;  // white space before the first other character, dropped at once
  while (streamed.scanned < text.size()) {
    const Utf8Char c = decode_at(text, streamed.scanned);
    if (!is_end && is_cut_short(text, streamed.scanned, c))
      break;
    streamed.scanned += c.length;
    if (!c.valid || !is_white_space(c.code_point)) {
      streamed.settled = streamed.scanned;
      streamed.has_begun = true;
    } else if (!streamed.has_begun) {
      leading = streamed.scanned;
    }
  }
  text.erase(0, leading);
  streamed.scanned -= leading;
  streamed.settled -= streamed.settled == 0 ? 0 : leading;
}

// Drops the earlier questions that the settled text no longer begins, comparing its new bytes
// only. While there are any, nothing was handed out: the text is the reply's from its start.
void compare_with_earlier(StreamedText& streamed) {
  const std::size_t from = streamed.checked;
  const std::size_t count = streamed.settled - from;
  std::erase_if(streamed.alike, [&](const std::string* question) {
    return question->size() < streamed.settled ||
           question->compare(from, count, streamed.text, from, count) != 0;
  });
  streamed.checked = streamed.settled;
}

// The text up to `end`, handed out and dropped, unless it is held back.
std::string next_piece(StreamedText& streamed, std::size_t end) {
  if (!streamed.alike.empty() || end == 0)
    return "";
  // The long part moves out; only the short rest is copied.
  std::string piece = std::move(streamed.text);
  streamed.text = piece.substr(end);
  piece.resize(end);
  streamed.scanned -= end;
  streamed.settled -= end;
  streamed.checked -= end;
  return piece;
}

}  // namespace

StreamedText start_streamed_text(std::string_view api_key,
                                 std::vector<const std::string*> earlier_questions) {
  StreamedText streamed;
  streamed.api_key = api_key;
  streamed.alike = std::move(earlier_questions);
  return streamed;
}

std::string add_streamed_text(StreamedText& streamed, std::string_view more) {
  append(streamed.text, drop_think_block(streamed, hide_key_so_far(streamed, more, false), false));
  strip_so_far(streamed, false);
  compare_with_earlier(streamed);
  return next_piece(streamed, streamed.settled);
}

std::string end_streamed_text(StreamedText& streamed) {
  append(streamed.text, drop_think_block(streamed, hide_key_so_far(streamed, "", true), true));
  strip_so_far(streamed, true);
  streamed.text.resize(streamed.settled);
  compare_with_earlier(streamed);
  // Text that only begins an earlier question is no repeat: it is shown after all.
  if (repeated_question(streamed) == nullptr)
    streamed.alike.clear();
  return next_piece(streamed, streamed.text.size());
}

const std::string* repeated_question(const StreamedText& streamed) {
  for (const std::string* question : streamed.alike) {
    if (*question == streamed.text)
      return question;
  }
  return nullptr;
}

// ---- written on standard output

const char* const CUT_OFF_MESSAGE = "応答が途中で切れました。";

ShownReply start_shown_reply(std::string_view api_key, std::string_view heading,
                             std::vector<const std::string*> earlier_questions) {
  ShownReply reply;
  reply.streamed = start_streamed_text(api_key, earlier_questions);
  reply.earlier_questions = std::move(earlier_questions);
  reply.heading = heading;
  return reply;
}

namespace {

// Writes the piece and keeps it as the reply's text.
void write_shown(ShownReply& reply, std::string piece) {
  if (piece.empty())
    return;
  if (!reply.is_heading_written)
    write_text(reply.heading);
  reply.is_heading_written = true;
  reply.is_written = true;
  write_service_text(piece);
  append(reply.text, std::move(piece));
}

}  // namespace

void show_reply_piece(ShownReply& reply, std::string_view more) {
  write_shown(reply, add_streamed_text(reply.streamed, more));
}

bool restart_shown_reply(ShownReply& reply) {
  const bool was_written = reply.is_written;
  // The cut text ends with a character that is not white space: the line starts below it.
  if (was_written)
    write_text(std::string("\n") + CUT_OFF_MESSAGE + "\n");
  reply.streamed = start_streamed_text(reply.streamed.api_key, reply.earlier_questions);
  std::string().swap(reply.text);
  reply.is_written = false;
  return was_written;
}

void end_shown_reply(ShownReply& reply) {
  std::string rest = end_streamed_text(reply.streamed);
  reply.repeated = repeated_question(reply.streamed);
  if (reply.repeated != nullptr) {
    reply.text = std::move(reply.streamed.text);
    return;
  }
  write_shown(reply, std::move(rest));
  if (!reply.is_heading_written)
    write_text(reply.heading);
  reply.is_heading_written = true;
  write_text("\n");
}
