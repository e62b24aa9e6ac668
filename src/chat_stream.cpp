// A streamed chat reply: its events' chunks read for their text, the end and the failures.
#include "chat_stream.h"

#include <vector>

#include "json_text.h"

namespace {

// One event's data: a chunk of the reply, its end, or a failure.
void read_event(ChatStream& stream, SseEvent& event, std::string& added) {
  ++stream.event_count;
  if (is_chat_stream_over(stream))
    return;
  if (event.data == "[DONE]") {
    stream.is_done = true;
    return;
  }
  std::optional<ReplyFields> chunk = read_reply_fields(event.data);
  if (event.type == "error" ||
      (chunk && (chunk->error_message || chunk->error_code || chunk->error_type))) {
    stream.error = std::move(event.data);
  } else if (!chunk) {
    stream.is_unreadable = true;
  } else {
    if (chunk->delta_content) {
      stream.has_text = true;
      added += *chunk->delta_content;
    }
    stream.is_finished = stream.is_finished || chunk->finish_reason.has_value();
  }
}

}  // namespace

std::string read_chat_stream(ChatStream& stream, std::string_view bytes) {
  std::vector<SseEvent> events;
  read_sse(stream.events, bytes, events);
  std::string added;
  for (SseEvent& event : events)
    read_event(stream, event, added);
  return added;
}

bool is_chat_stream_over(const ChatStream& stream) {
  return stream.is_done || stream.error || stream.is_unreadable;
}

bool is_chat_stream_whole(const ChatStream& stream) {
  return (stream.is_done || stream.is_finished) && !stream.error && !stream.is_unreadable;
}
