// Server-sent events as chat services send a streamed reply: `data:` lines, comments, CR, LF or
// CR LF line ends, several `data:` lines in one event, read from bytes cut anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the reader holds between two pieces of the body.
struct SseReader {
  std::string line;          // the line read so far, without its end
  std::string data;          // the event's data lines so far, joined by LF
  bool has_data = false;     // a data line came (data may still be empty)
  bool is_after_cr = false;  // the last byte was CR: an LF right after it ends no other line
};

// Reads the next bytes of the body and appends the data of each event they complete (ended by
// an empty line) to `events`. Comments (lines that begin with a colon) and fields other than
// `data` are skipped.
void read_sse(SseReader& reader, std::string_view bytes, std::vector<std::string>& events);

// At the end of the body: the event that a last line without its end (or without the empty
// line after it) left, if any, is appended too.
void end_sse(SseReader& reader, std::vector<std::string>& events);
