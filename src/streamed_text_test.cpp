// Tests of a reply's text read in stages: for replies cut into pieces at every byte, the text
// shown is the whole reply's text, and questions that may repeat are held back.
#include "streamed_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamed_text_test.h"
#include "text.h"

using namespace std::string_literals;

namespace {

const std::string KEY = "sk-proj-Abc123_def-456";

// The whole reply's text: the key hidden, the reasoning before it dropped, stripped.
std::string whole_text(std::string_view reply) {
  return strip(without_think_block(hide_key(reply, KEY)));
}

const std::vector<std::string> REPLIES = {
    "",
    " \t\n",
    "--正--\n正解です。",
    "\u3000\r\n  --誤--\r\n不正解です。\r\n正解は b) zwei です。\u3000 \n\n",
    "問題: 🦊 Ich ___ aus Japan.\na) komme\nb) kommst",
    // White space of every width between words and at both ends.
    "\u00a0\u2028a\u2003b\u0085\u3000c\u2029\x1c",
    // Controls shown as U+FFFD, invisible characters as they are; CR LF as LF, a lone CR as U+FFFD.
    "a\x1b[31mred\x1b[0m\x7f\xc2\x9b\u200b\ufeffb\rc\r\nd",
    // Invalid UTF-8: a cut sequence inside, a lone continuation byte, a lead byte at the end.
    "x\xe3\x81y\x80z\xf0\x9f\xa6",
    "\xed\xa0\x80 surrogate, \xc0\xaf overlong \xe3",
    // The key: whole, twice, at the end, and beginnings of it that never become it.
    "key " + KEY + " and " + KEY + KEY,
    "ends with the key: " + KEY,
    "sk-proj-Ab sk-sk-proj-Abc123_def-456 sk-proj-Abc123_def-45",
    "sk-proj-Abc123_def-45\u3000",
    // A thinking model's reasoning before the reply, and texts that only look like it.
    " \n<think>\nThe user wants a question.\n</think>\n\n--正--\n理由",
    "<think>" + KEY + "</think> " + KEY,
    "<think></think>",
    "<think>a</think>b</think>c",
    "<think>never closed\n",
    "<thin",
    "<thinking>a</thinking>b",
    "x<think>a</think>y",
};

TEST(StreamedText, ShowsWhatTheWholeReplyShowsWhereverItIsCut) {
  for (const std::string& reply : REPLIES) {
    SCOPED_TRACE(testing::PrintToString(reply));
    const std::string stripped = whole_text(reply);
    const std::string expected = terminal_text(stripped);
    std::vector<std::vector<std::size_t>> cuts = {{}, {}};
    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
      cuts.push_back({cut});
      cuts[1].push_back(cut);  // at every byte
    }
    for (const std::vector<std::size_t>& at : cuts) {
      SCOPED_TRACE(testing::PrintToString(at));
      const PiecesShown pieces = shown_in_pieces(reply, at, KEY);
      EXPECT_EQ(pieces.shown, expected);
      EXPECT_EQ(pieces.handed, stripped);
    }
  }
}

// How many bytes of the reply, fed one at a time, pass before anything shows.
std::size_t bytes_before_shown(StreamedText& streamed, std::string_view reply, bool& is_shown) {
  std::size_t fed = 0;
  for (char byte : reply) {
    ++fed;
    if (!add_streamed_text(streamed, std::string_view(&byte, 1)).empty()) {
      is_shown = true;
      return fed;
    }
  }
  is_shown = !end_streamed_text(streamed).empty();
  return fed;
}

TEST(StreamedText, HoldsBackWhatMayStillRepeatAnEarlierQuestion) {
  const std::string first = "Frage 1\na) eins";
  const std::string second = "Frage 2";
  struct Case {
    std::string reply;
    std::size_t shown_after;  // bytes fed when it first shows, or all of them
    bool is_shown;
    bool is_repeated;
  };
  const std::vector<Case> cases = {
      {"Frage 2", 7, false, true},
      {"\n Frage 1\na) eins \u3000", 21, false, true},
      // Shown from the byte where it departs from both, not before.
      {"Fragen", 6, true, false},
      {"Fra?", 4, true, false},
      {"Frage 1\na) zwei", 12, true, false},
      // Only the beginning of an earlier question: shown once it has ended.
      {"Frage 1\n", 8, true, false},
      {"Frage", 5, true, false},
      // The reply after a thinking model's reasoning is what may repeat.
      {"<think>x</think>\nFrage 2", 24, false, true},
      {"<think>Frage 2</think>Fragen", 28, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    StreamedText streamed = start_streamed_text(KEY, {&first, &second});
    bool is_shown = false;
    EXPECT_EQ(bytes_before_shown(streamed, c.reply, is_shown), c.shown_after);
    EXPECT_EQ(is_shown, c.is_shown);
    if (c.shown_after < c.reply.size())
      end_streamed_text(streamed);
    const std::string* repeated = repeated_question(streamed);
    EXPECT_EQ(repeated != nullptr, c.is_repeated);
    if (repeated != nullptr) {
      EXPECT_EQ(*repeated, streamed.text);
    }
  }
}

}  // namespace
