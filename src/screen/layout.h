// Transcript items laid out at a width: the rows every screen shows for an item, each at most
// that wide. The same item looks the same on the full screen, the inline screen and in the
// scrollback the full screen leaves behind.
#pragma once

#include <cstddef>
#include <vector>

#include "screen/messages.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

// `line` wrapped at its words to rows of at most `width` columns (at least 1), every row but the
// first indented by `indent` columns (none when that is half the width or more). A word longer
// than a row is broken between characters (a mark of no width stays with its character wherever
// a row can hold that character). Always at least one row.
std::vector<StyledLine> wrapped_rows(const StyledLine& line, std::size_t indent, std::size_t width);

// The rows of `item` at `width` columns; always at least one row.
std::vector<StyledLine> layout_item(const TranscriptItem& item, std::size_t width);

// The rows of a sequence of items one after another, each item laid out only when its rows are
// reached (the frame walks the visible part of a long transcript with it).
class ItemRows {
 public:
  // Starts at the first row of item `first`.
  ItemRows(const std::vector<TranscriptItem>& items, std::size_t width, std::size_t first = 0)
      : items_(items), width_(width), item_(first) {}
  // The next row; nullptr after the last one. Valid until the next call.
  const StyledLine* next();

 private:
  const std::vector<TranscriptItem>& items_;
  std::size_t width_;
  std::size_t item_ = 0;
  std::size_t row_ = 0;
  std::vector<StyledLine> rows_;
};

}  // namespace zorvi::screen
