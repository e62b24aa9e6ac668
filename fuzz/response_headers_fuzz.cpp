// Fuzz target: the response's header lines as libcurl hands them over (read_header_line and
// is_event_stream in http_client.h).
//
// Input: the first byte chooses the line end (CR LF or LF); the rest is split at LF into lines,
// each read as a header line. Properties: nothing throws; a status line leaves no header behind;
// only an empty or all-white line ends the headers; a field is found under its name in lower
// case with its value stripped, and the last of a name counts (checked against a map kept by
// this target); a line without a colon keeps nothing; and a field built from the input as a
// server writes one ("Name: value", the name of token characters, the value without line
// breaks) reads back as written, Content-Type text/event-stream in any case saying a stream.
#include <map>
#include <new>
#include <string>

#include "fuzz_support.h"
#include "http_client.h"
#include "text.h"

namespace {

// The characters of a header name (RFC 9110's tchar).
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void check_line(std::map<std::string, std::string>& headers,
                std::map<std::string, std::string>& expected, const std::string& line) {
  const HeaderLine kind = read_header_line(headers, line);
  const bool is_status = line.starts_with("HTTP/");
  if ((kind == HeaderLine::status) != is_status)
    fuzz_fail("a status line was not read as one, or another line was", escaped(line));
  if ((kind == HeaderLine::end) != (!is_status && strip(line).empty()))
    fuzz_fail("the end of the headers was missed or found in a line that is none", escaped(line));
  if (is_status)
    expected.clear();
  std::size_t colon = line.find(':');
  if (kind == HeaderLine::field && colon != std::string::npos)
    expected[to_lower_ascii(line.substr(0, colon))] =
        strip(std::string_view(line).substr(colon + 1));
  if (headers != expected)
    fuzz_fail("the headers kept differ from the fields read", escaped(line));
}

// A field as a server writes one, made of the input: it reads back as it was written.
void check_written_field(std::string_view input, std::string_view line_end) {
  std::string name;
  for (char c : input.substr(0, input.size() / 2))
    if (is_token_char(c))
      name += c;
  if (name.empty())
    return;
  std::string value;
  for (char c : input.substr(input.size() / 2))
    if (c != '\r' && c != '\n')
      value += c;
  std::map<std::string, std::string> headers;
  const std::string line = name + ": " + value + std::string(line_end);
  if (read_header_line(headers, line) != HeaderLine::field ||
      headers.at(to_lower_ascii(name)) != strip(value) || headers.size() != 1)
    fuzz_fail("a field as servers write it did not read back", escaped(line));
  std::map<std::string, std::string> typed;
  read_header_line(typed, "Content-Type: TEXT/Event-Stream; " + value + std::string(line_end));
  if (!is_event_stream(typed))
    fuzz_fail("an event stream's type was not seen", escaped(value));
  if (to_lower_ascii(name) == "content-type" &&
      is_event_stream(headers) != to_lower_ascii(strip(value)).starts_with("text/event-stream"))
    fuzz_fail("a Content-Type was read otherwise than written", escaped(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view line_end = data[0] % 2 == 0 ? "\r\n" : "\n";
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> expected;
    std::size_t from = 0;
    while (from <= input.size()) {
      std::size_t end = input.find('\n', from);
      if (end == std::string_view::npos)
        end = input.size();
      check_line(headers, expected,
                 std::string(input.substr(from, end - from)) + std::string(line_end));
      from = end + 1;
    }
    check_written_field(input, line_end);
  } catch (const std::bad_alloc&) {
    fuzz_fail("ran out of memory");
  } catch (...) {
    fuzz_fail_for_exception("reading header lines");
  }
  return 0;
}
