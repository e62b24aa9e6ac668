// Fuzz target: lines read from standard input that is no terminal (read_line_or_end and
// read_hidden_line in console.h), as a script or a file gives them.
//
// Input: a byte that chooses which reads are hidden and whether and how far a line is padded to
// about 64 KiB, what one read takes and a hidden line may hold, then the lines, any bytes.
// Properties: each read gives the next line without its LF, byte for byte (a CR before it is the
// line's own); a hidden read of a line past 64 KiB gives nothing and drops exactly that line. The
// input always ends with a line end and is read no further, since the end of input cannot be taken
// back within one process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "fuzz_support.h"

namespace {

const std::size_t MAX_HIDDEN_LINE_BYTES = 64 * 1024;

// Standard input becomes a file in memory that holds the input's lines.
void give_standard_input(std::string_view bytes) {
  static const int fd = [] {
    int file = memfd_create("klevarin-fuzz-input", 0);
    if (file < 0 || dup2(file, STDIN_FILENO) < 0) {
      std::perror("standard input for the fuzz target");
      std::abort();
    }
    return file;
  }();
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      lseek(STDIN_FILENO, 0, SEEK_SET) != 0) {
    std::perror("standard input for the fuzz target");
    std::abort();
  }
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const unsigned char choice = data[0];
  std::vector<std::string> lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (lines.empty())
    lines.emplace_back();
  // Around 64 KiB, in steps of 1 KiB, so that the line's own bytes can reach either side of it.
  if ((choice & 0x80) != 0)
    lines[choice % lines.size()].insert(0, (60 + ((choice >> 3) & 0xF)) * 1024, 'x');
  std::string input;
  for (const std::string& line : lines)
    input += line + "\n";
  give_standard_input(input);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool is_hidden = (i + choice) % 3 == 0;
    const std::optional<std::string> line = is_hidden ? read_hidden_line("") : read_line_or_end("");
    const bool is_dropped = is_hidden && lines[i].size() > MAX_HIDDEN_LINE_BYTES;
    if (is_dropped ? line.has_value() : line != lines[i])
      fuzz_fail(std::string(is_hidden ? "a hidden" : "a") + " read gives another line than line " +
                    std::to_string(i + 1),
                line ? escaped(line->substr(0, 200)) : "nothing");
  }
  return 0;
}
