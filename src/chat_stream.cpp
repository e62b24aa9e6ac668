// A streamed chat reply: its events' chunks read for their text, the end and the failures.
#include "chat_stream.h"

#include <optional>
#include <vector>

#include "json_text.h"

namespace {

// Whether the reply can no longer change: [DONE] came, or an error or unreadable event.
bool is_chat_stream_over(const ChatStream& stream) {
  return stream.is_done || stream.has_error || stream.is_unreadable;
}

// One event's data: a chunk of the reply, its end, or a failure.
void read_event(ChatStream& stream, std::string_view data, std::string& added) {
  if (is_chat_stream_over(stream))
    return;
  if (data == "[DONE]") {
    stream.is_done = true;
    return;
  }
  std::optional<ReplyFields> chunk = read_reply_fields(data);
  if (!chunk) {
    stream.is_unreadable = true;
  } else if (chunk->error_message || chunk->error_code || chunk->error_type) {
    stream.has_error = true;
  } else if (chunk->delta_content) {
    stream.has_text = true;
    added += *chunk->delta_content;
  }
}

std::string read_events(ChatStream& stream, const std::vector<std::string>& events) {
  std::string added;
  for (const std::string& data : events)
    read_event(stream, data, added);
  stream.text += added;
  return added;
}

}  // namespace

std::string read_chat_stream(ChatStream& stream, std::string_view bytes) {
  std::vector<std::string> events;
  read_sse(stream.events, bytes, events);
  return read_events(stream, events);
}

std::string end_chat_stream(ChatStream& stream) {
  std::vector<std::string> events;
  end_sse(stream.events, events);
  return read_events(stream, events);
}
