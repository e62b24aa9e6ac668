// What the streamed text's unit tests and its fuzz target share: a reply fed in pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "streamed_text.h"
#include "text.h"

// A reply fed to a StreamedText in the pieces that the cuts (ascending offsets) make.
struct PiecesShown {
  std::string handed;  // the pieces handed out, joined
  std::string shown;   // each piece as the terminal shows it, joined
};

inline PiecesShown shown_in_pieces(std::string_view reply, const std::vector<std::size_t>& cuts,
                                   std::string_view api_key) {
  StreamedText streamed = start_streamed_text(api_key);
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
  take(end_streamed_text(streamed));
  return result;
}
