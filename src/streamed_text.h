// A reply's text, streamed or whole, read once through one set of stages: the key hidden, a
// thinking model's reasoning before the reply dropped, leading white space dropped, trailing
// white space held back until a later character shows it is not trailing (and never shown at
// the end), a character split between two pieces shown whole, and a question held back while it
// may still turn out to repeat an earlier one. A reply that arrives whole is one piece.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a reply has brought so far, and how much of it may be shown.
struct StreamedText {
  std::string api_key;
  // The earlier questions of the challenge that the text still begins, stripped: the text is
  // held back while there is any. Empty for a reply that repeats nothing (a grading).
  std::vector<const std::string*> alike;
  std::string key_tail;  // the end of the reply that may still turn out to be the key
  // The reply's opening, the key hidden, while it may still be a thinking model's reasoning
  // (may_open_think_block): held until that is decided, then dropped as without_think_block
  // drops it.
  std::string think_held;
  bool is_think_decided = false;
  // The reply with the key hidden, without the reasoning and its leading white space, from the
  // first byte not
  // handed out yet: only the end of a long reply is kept. White space and a character cut short
  // stand past `settled`; once the reply has ended, what is left of its stripped text. While
  // the text is held back (`alike`), nothing has been handed out and it is all of it.
  std::string text;
  std::size_t scanned = 0;  // bytes of text read as characters
  std::size_t settled = 0;  // bytes of text up to its last character that is not white space
  std::size_t checked = 0;  // bytes of text compared with the earlier questions
  bool has_begun = false;   // a character that is not white space came
};

// A reply's text, to be held back while it begins one of the earlier questions.
StreamedText start_streamed_text(std::string_view api_key,
                                 std::vector<const std::string*> earlier_questions = {});

// Takes the next piece of the reply as the service wrote it; returns what may be shown now (to
// be written through terminal_text, as the whole reply is: the pieces never cut a character or
// CR LF in two). Often empty.
std::string add_streamed_text(StreamedText& streamed, std::string_view more);

// Takes the end of the reply; returns the rest that may be shown, nothing when the text
// repeats an earlier question. All that was handed out is the reply's text: the key hidden, the
// reasoning before it dropped (without_think_block), stripped.
std::string end_streamed_text(StreamedText& streamed);

// The earlier question that the ended text is, if any (then the text is `streamed.text`).
const std::string* repeated_question(const StreamedText& streamed);

// The message that stands below a reply cut off after some of it was shown.
extern const char* const CUT_OFF_MESSAGE;

// A reply written on standard output while it arrives, as write_service_line writes it whole,
// and its text: what the request returns.
struct ShownReply {
  StreamedText streamed;
  // The present try's text handed out so far; once the reply has ended, all of it.
  std::string text;
  // Once the reply has ended: the earlier question it repeats (then it is not written), if any.
  const std::string* repeated = nullptr;
  std::vector<const std::string*> earlier_questions;  // for the text of a try again
  std::string_view heading;  // written before the reply's first words (or its empty line)
  bool is_heading_written = false;
  bool is_written = false;  // some of the present try's text is on screen
};

// A reply to be written under the heading, held back while it begins an earlier question.
ShownReply start_shown_reply(std::string_view api_key, std::string_view heading = {},
                             std::vector<const std::string*> earlier_questions = {});

// Writes what the next piece of the reply lets show; the waiting line goes before the first
// words.
void show_reply_piece(ShownReply& reply, std::string_view more);

// Drops what came of the present try, for another whose text starts from the beginning. When
// some of it was on screen, a line says it was cut off; returns whether it was.
bool restart_shown_reply(ShownReply& reply);

// Writes the rest of the reply and its line end, unless it repeats an earlier question, and
// sets `text` and `repeated`. A reply that arrived whole, given as one piece and ended, is
// written as write_service_line writes it under the heading.
void end_shown_reply(ShownReply& reply);
