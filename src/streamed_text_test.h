// What the streamed text's unit tests and its fuzz target share: a reply fed in pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "streamed_text.h"
#include "text.h"

// A reply fed to a StreamedText in the pieces that the cuts (ascending offsets) make, held back
// while it may repeat one of the earlier questions.
struct PiecesShown {
  std::string handed;             // the pieces handed out, joined
  std::string shown;              // each piece as the terminal shows it, joined
  std::size_t handed_at_end = 0;  // how many bytes of `handed` came only at the end
};

inline PiecesShown shown_in_pieces(std::string_view reply, const std::vector<std::size_t>& cuts,
                                   std::string_view api_key,
                                   std::vector<const std::string*> earlier_questions = {}) {
  StreamedText streamed = start_streamed_text(api_key, std::move(earlier_questions));
  PiecesShown result;
  auto take = [&](const std::string& piece) {
    result.handed += piece;
    result.shown += terminal_text(piece);
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    take(add_streamed_text(streamed, reply.substr(from, cut - from)));
    from = cut;
  }
  take(add_streamed_text(streamed, reply.substr(from)));
  const std::size_t before_end = result.handed.size();
  take(end_streamed_text(streamed));
  result.handed_at_end = result.handed.size() - before_end;
  return result;
}
