// Server-sent events, read line by line as the bytes arrive.
#include "sse_reader.h"

namespace {

void end_event(SseReader& reader, std::vector<std::string>& events) {
  if (reader.has_data)
    events.push_back(std::move(reader.data));
  reader.data.clear();
  reader.has_data = false;
}

// A whole line: an empty one ends the event; `data` (with the one space after its colon
// dropped) adds to it; anything else is a comment or a field the reply does not use.
void end_line(SseReader& reader, std::vector<std::string>& events) {
  std::string_view line = reader.line;
  if (line.empty()) {
    end_event(reader, events);
    return;
  }
  std::string_view name = line.substr(0, line.find(':'));
  if (name == "data") {
    std::string_view value = line.substr(name.size());
    if (!value.empty())
      value.remove_prefix(value.starts_with(": ") ? 2 : 1);
    if (reader.has_data)
      reader.data += '\n';
    reader.data += value;
    reader.has_data = true;
  }
  reader.line.clear();
}

}  // namespace

void read_sse(SseReader& reader, std::string_view bytes, std::vector<std::string>& events) {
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

void end_sse(SseReader& reader, std::vector<std::string>& events) {
  if (!reader.line.empty())
    end_line(reader, events);
  end_event(reader, events);
}
