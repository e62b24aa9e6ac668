// Server-sent events as chat services send a streamed reply: `event:` and `data:` lines,
// comments, CR, LF or CR LF line ends, several `data:` lines in one event, a byte order mark
// before the first line, read from bytes cut anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One whole event: its type (`event:`, empty for the default "message") and its data lines
// joined by LF.
struct SseEvent {
  std::string type;
  std::string data;
};

// What the reader holds between two pieces of the body.
struct SseReader {
  std::string line;           // the line read so far, without its end
  SseEvent event;             // the event's fields so far
  bool has_data = false;      // a data line came (data may still be empty)
  bool is_after_cr = false;   // the last byte was CR: an LF right after it ends no other line
  bool is_first_line = true;  // a byte order mark may open it
};

// Reads the next bytes of the body and appends each event they complete (ended by an empty
// line) to `events`. Comments (lines that begin with a colon) and fields other than `event` and
// `data` are skipped. An event the body ends before its empty line never comes: it may have
// been cut anywhere.
void read_sse(SseReader& reader, std::string_view bytes, std::vector<SseEvent>& events);
