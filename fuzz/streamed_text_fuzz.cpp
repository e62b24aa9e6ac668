// Fuzz target: showing a reply's text as it arrives (add_streamed_text and end_streamed_text in
// streamed_text.h).
//
// Input: a byte that chooses where the text is cut and which earlier question it meets, then a
// reply's text, any bytes. Properties: the pieces handed out, joined, are the whole reply's
// stripped text with the key hidden and a thinking model's reasoning dropped, and shown one by one
// they show what the whole reply shows, wherever the text is cut; a text that repeats an earlier
// question hands out nothing, and one that only begins it is held back to its end and then handed
// out whole.
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "streamed_text_test.h"
#include "text.h"

namespace {

// Seeds hold this key, so that the fuzzer starts from texts that hold it or begin it.
const std::string KEY = "sk-proj-Fuzz_Key-0123456789";

// Each piece costs about as much as a short text: a short text is cut almost everywhere, a long
// one into about this many pieces.
const std::size_t PIECES = 32;

std::vector<std::size_t> cuts(std::size_t size, std::minstd_rand& random) {
  const std::size_t one_in = 1 + size / PIECES;
  std::vector<std::size_t> at;
  for (std::size_t offset = 1; offset < size; ++offset) {
    if (random() % one_in == 0)
      at.push_back(offset);
  }
  return at;
}

enum class Earlier { none, same, longer };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  std::minstd_rand random(data[0] + 1u);
  const auto earlier = static_cast<Earlier>(data[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const std::string stripped = strip(without_think_block(hide_key(text, KEY)));
    // The earlier question as the text is compared with it: the key hidden, a thinking model's
    // reasoning dropped, stripped.
    const std::string question = stripped + (earlier == Earlier::longer ? "?" : "");
    std::vector<const std::string*> questions;
    if (earlier != Earlier::none)
      questions.push_back(&question);
    const PiecesShown pieces = shown_in_pieces(text, cuts(text.size(), random), KEY, questions);
    if (earlier == Earlier::same) {
      if (!pieces.handed.empty())
        fuzz_fail("a text that repeats an earlier question is shown", escaped(text));
    } else if (pieces.handed != stripped || pieces.shown != terminal_text(stripped)) {
      fuzz_fail("the text shown as it arrives differs from the whole reply's", escaped(text));
    } else if (earlier == Earlier::longer && pieces.handed_at_end != stripped.size()) {
      fuzz_fail("a text that begins an earlier question is shown before its end", escaped(text));
    }
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("showing a streamed reply");
  }
  return 0;
}
