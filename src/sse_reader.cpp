// Server-sent events, read line by line as the bytes arrive.
#include "sse_reader.h"

namespace {

const std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

void end_event(SseReader& reader, std::vector<SseEvent>& events) {
  if (reader.has_data)
    events.push_back(std::move(reader.event));
  reader.event = SseEvent();
  reader.has_data = false;
}

// A whole line: an empty one ends the event; `data` (with the one space after its colon
// dropped) adds to it and `event` names it; anything else is a comment or a field the reply
// does not use.
void end_line(SseReader& reader, std::vector<SseEvent>& events) {
  std::string_view line = reader.line;
  if (reader.is_first_line && line.starts_with(BYTE_ORDER_MARK))
    line.remove_prefix(BYTE_ORDER_MARK.size());
  reader.is_first_line = false;
  if (line.empty()) {
    end_event(reader, events);
    reader.line.clear();
    return;
  }
  std::string_view name = line.substr(0, line.find(':'));
  std::string_view value = line.substr(name.size());
  if (!value.empty())
    value.remove_prefix(value.starts_with(": ") ? 2 : 1);
  if (name == "data") {
    if (reader.has_data)
      reader.event.data += '\n';
    reader.event.data += value;
    reader.has_data = true;
  } else if (name == "event") {
    reader.event.type = value;
  }
  reader.line.clear();
}

}  // namespace

void read_sse(SseReader& reader, std::string_view bytes, std::vector<SseEvent>& events) {
  while (!bytes.empty()) {
    if (reader.is_after_cr && bytes.front() == '\n')
      bytes.remove_prefix(1);
    reader.is_after_cr = false;
    std::size_t end = bytes.find_first_of("\r\n");
    reader.line.append(bytes.substr(0, end));
    if (end == std::string_view::npos)
      return;
    reader.is_after_cr = bytes[end] == '\r';
    end_line(reader, events);
    bytes.remove_prefix(end + 1);
  }
}
