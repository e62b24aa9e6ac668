// A streamed chat reply read as it arrives: the text that each event's chunk adds
// (`choices[0].delta.content`), its end (`data: [DONE]`, or a chunk's `finish_reason`), and what
// makes the reply unusable (an `error` object or an `event: error` in the stream, an event that
// is not JSON).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sse_reader.h"

// How far a streamed reply has come.
struct ChatStream {
  SseReader events;
  std::size_t event_count = 0;  // whole events read, whatever they held
  bool has_text = false;        // a chunk carried text (perhaps empty)
  bool is_done = false;         // [DONE] came: nothing after it counts
  bool is_finished = false;     // a chunk gave its finish_reason: the text is whole
  // The data of an error event (an `error` object, or any event of type `error`): nothing
  // after it counts. It reads as the same error sent as a whole reply's body.
  std::optional<std::string> error;
  bool is_unreadable = false;  // an event was neither a JSON object nor [DONE]
};

// Reads the next bytes of the body; returns the text they add, as the service wrote it. The
// text so far is not kept here: it goes on to the reply's stages, which keep it once.
std::string read_chat_stream(ChatStream& stream, std::string_view bytes);

// Whether the reply can no longer change: [DONE] came, or an error or an unreadable event.
bool is_chat_stream_over(const ChatStream& stream);

// Whether the stream ended as a whole reply ends: [DONE] or a finish_reason came, and no error or
// unreadable event before. A stream that stopped short of that was cut off, wherever the
// connection closed.
bool is_chat_stream_whole(const ChatStream& stream);
