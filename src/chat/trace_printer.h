// Prints a model's answer piece by piece as it streams in, recognising its reasoning blocks.
//
// Reasoning stands between "<think>" and "</think>"; blocks may nest and only the outermost one
// counts, and a closing tag with no open block is ordinary text. Shown, a block starts with a
// line feed and the dimmed banner "[thinking]" and ends with the reset sequence and a blank line;
// hidden, nothing of it is printed. A tag may be split across pieces, so the printer holds back
// at most the last 7 bytes of a piece when they could start one; everything else is printed and
// flushed at once. Pieces are whole characters: the held-back tail always starts on a character
// boundary. One printer per answer; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "chat/output.h"

namespace zorvi::chat {

inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";

// The largest n, 1 <= n <= min(tag.size() - 1, text.size()), such that the last n bytes of `text`
// start on a character boundary and equal the first n bytes of `tag`; 0 when there is none.
std::size_t tag_prefix_overlap(std::string_view text, std::string_view tag);

class TracePrinter {
 public:
  // Writes to `out`, which must outlive the printer. Failed writes of answer text are ignored
  // here (the caller sees them through Output::failed).
  TracePrinter(Output& out, bool hide_thinking) : out_(&out), hide_thinking_(hide_thinking) {}

  // Prints what of `piece` can be printed now.
  void write(std::string_view piece);
  // At the end of a complete answer: prints what was held back; shown mode then closes an open
  // block with the reset sequence and ends with a line feed. Not called when the answer failed.
  void finish();

  // True when the visible text (outside any block) printed so far ends with a line feed.
  bool visible_ends_with_line_feed() const { return visible_line_feed_; }

 private:
  void emit(std::string_view text);

  Output* out_;
  std::string pending_;
  std::size_t depth_ = 0;
  bool hide_thinking_;
  bool visible_line_feed_ = false;
};

}  // namespace zorvi::chat
