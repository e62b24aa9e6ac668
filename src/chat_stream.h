// A streamed chat reply read as it arrives: the text that each event's chunk adds
// (`choices[0].delta.content`), the end (`data: [DONE]`), and what makes the reply unusable (an
// `error` object in the stream, an event that is not JSON).
#pragma once

#include <string>
#include <string_view>

#include "sse_reader.h"

// How far a streamed reply has come.
struct ChatStream {
  SseReader events;
  std::string text;            // the text so far, as the service wrote it
  bool has_text = false;       // a chunk carried text (perhaps empty)
  bool is_done = false;        // [DONE] came: nothing after it counts
  bool has_error = false;      // an error object came: nothing after it counts
  bool is_unreadable = false;  // an event was neither a JSON object nor [DONE]
};

// Reads the next bytes of the body; returns the text they add.
std::string read_chat_stream(ChatStream& stream, std::string_view bytes);

// Reads what the end of the body completes; returns the text it adds.
std::string end_chat_stream(ChatStream& stream);
