// Fuzz target: a thinking model's reasoning before its reply (without_think_block and
// may_open_think_block in text.h).
//
// Input: a byte that chooses how many white-space characters lead the built texts and how much
// of "<think>" one of them holds, a byte that chooses those characters, then any text.
// Properties, for the text and for texts built around it: both helpers read the text as an
// independent reading of white space does; a block built around the text, its own closings
// taken out, is removed and everything after it kept byte for byte; a block not yet closed, or a
// beginning of one, is held back and kept whole; a block after other text is the reply's own;
// and what a writer shows once it stops holding back, followed by the rest as it arrives, is
// what the whole reply leaves.
#include <iterator>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "text.h"

namespace {

const std::string_view OPENING = "<think>";
const std::string_view CLOSING = "</think>";

std::string_view expected_without(std::string_view text) {
  std::string_view rest = text.substr(white_space_end(text));
  if (!rest.starts_with(OPENING))
    return text;
  std::size_t closing = rest.find(CLOSING, OPENING.size());
  return closing == std::string_view::npos ? text : rest.substr(closing + CLOSING.size());
}

bool expected_may_open(std::string_view text) {
  std::string_view rest = text.substr(white_space_end(text));
  if (rest.size() < OPENING.size())
    return OPENING.starts_with(rest);
  return rest.starts_with(OPENING) && rest.find(CLOSING, OPENING.size()) == std::string_view::npos;
}

void check_reading(std::string_view text) {
  std::string_view without = without_think_block(text);
  if (without != expected_without(text))
    fuzz_fail("the reply without its reasoning is not the text after the block", escaped(text));
  if (without.data() + without.size() != text.data() + text.size())
    fuzz_fail("the reply without its reasoning is not an end of the reply", escaped(text));
  if (may_open_think_block(text) != expected_may_open(text))
    fuzz_fail("whether the text may open a block is misread", escaped(text));
}

// Where the text stops being a possible beginning of a block, by the independent reading: the
// end of the first character that departs from "<think>" after the leading white space, or of
// the first "</think>" after it; nullopt when the whole text may still open one. `before` is
// the end of the character before it.
std::optional<std::size_t> deciding_end(std::string_view text, std::size_t& before) {
  const std::size_t start = white_space_end(text);
  const std::string_view rest = text.substr(start);
  for (const Utf8Unit& unit : utf8_units(rest)) {
    if (unit.offset >= OPENING.size())
      break;
    if (rest.substr(unit.offset, unit.length) != OPENING.substr(unit.offset, unit.length)) {
      before = start + unit.offset;
      return start + unit.offset + unit.length;
    }
  }
  const std::size_t closing =
      rest.size() < OPENING.size() ? std::string_view::npos : rest.find(CLOSING, OPENING.size());
  if (closing == std::string_view::npos)
    return std::nullopt;
  before = start + closing + CLOSING.size() - 1;
  return before + 1;
}

// A writer holds the text back while it may open a block; at the first character that decides,
// it shows what without_think_block leaves of the text so far, then the rest as it arrives.
void check_shown_as_it_arrives(std::string_view text) {
  std::size_t before = 0;
  const std::optional<std::size_t> end = deciding_end(text, before);
  if (!end) {
    if (!may_open_think_block(text) || without_think_block(text) != text)
      fuzz_fail("a text that may still open a block is not held back whole", escaped(text));
    return;
  }
  const std::string_view so_far = text.substr(0, *end);
  if (may_open_think_block(so_far) || !may_open_think_block(text.substr(0, before)))
    fuzz_fail("the text is not held back up to the character that decides", escaped(so_far));
  std::string shown(without_think_block(so_far));
  shown += text.substr(*end);
  if (shown != without_think_block(text))
    fuzz_fail("what is shown as the reply arrives differs from the whole reply's",
              escaped(so_far) + " then " + escaped(text.substr(*end)));
}

std::string without_closings(std::string text) {
  for (std::size_t at; (at = text.find(CLOSING)) != std::string::npos;)
    text.erase(at, CLOSING.size());
  return text;
}

void check_built(const std::string& built, std::string_view expected, bool may_open,
                 std::string_view what) {
  check_reading(built);
  check_shown_as_it_arrives(built);
  if (without_think_block(built) != expected)
    fuzz_fail(std::string(what) + ": the reply without its reasoning is wrong", escaped(built));
  if (may_open_think_block(built) != may_open)
    fuzz_fail(std::string(what) + (may_open ? " is not held back" : " is held back"),
              escaped(built));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const unsigned char choice = data[0];
  std::string white;
  for (unsigned i = 0; i < (choice & 3u); ++i)
    white += utf8_of(WHITE_SPACE[(data[1] + 7 * i) % std::size(WHITE_SPACE)]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  check_reading(text);
  check_shown_as_it_arrives(text);

  const std::string inner = without_closings(std::string(text));
  const std::string block = white + std::string(OPENING) + inner;
  check_built(block + std::string(CLOSING) + std::string(text), text, false, "a closed block");
  check_built(block, block, true, "a block not closed yet");
  const std::string begun = white + std::string(OPENING.substr(0, (choice >> 2) % OPENING.size()));
  check_built(begun, begun, true, "a beginning of a block");
  const std::string late = white + "x" + block + std::string(CLOSING) + std::string(text);
  check_built(late, late, false, "a block after other text");
  return 0;
}
