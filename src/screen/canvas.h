// A picture of the whole console: a grid of cells that a frame is drawn into and that the screen
// thread compares with the previous one to rewrite only the rows that changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "screen/styled_line.h"

namespace zorvi::screen {

// One console cell. Character 0 marks the right half of a wide character (its left half holds
// the character).
struct ScreenCell {
  char32_t ch = U' ';
  std::optional<Rgb> colour;
  bool bold = false;
  bool operator==(const ScreenCell&) const = default;
};

struct Rect {
  std::size_t column = 0;
  std::size_t row = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

// The largest canvas a frame is drawn on. A console can report up to 65535 × 65535 cells, which
// would take tens of gigabytes; one larger than this bound shows the frame in its top left part,
// and what lies beyond is never allocated. No console a person can read is this large.
inline constexpr std::size_t kMaxCanvasColumns = 2048;
inline constexpr std::size_t kMaxCanvasRows = 1024;

class Canvas {
 public:
  // width × height blank cells (spaces without colour, not bold), no cursor.
  Canvas(std::size_t width, std::size_t height, const Theme* theme);

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  const Theme* theme() const { return theme_; }
  const ScreenCell& at(std::size_t column, std::size_t row) const {
    return cells_[row * width_ + column];
  }
  // The cells of one row.
  const ScreenCell* row(std::size_t r) const { return cells_.data() + r * width_; }

  std::optional<std::pair<std::size_t, std::size_t>> cursor;  // (column, row)

  // Draws `line` from (column, row) within `width` columns, cut with an ellipsis when wider.
  // A wide character that would cross the limit ends the line. Writing over half of a wide
  // character already on the canvas blanks its other half, so no row ever holds half a glyph.
  void draw_line(std::size_t column, std::size_t row, std::size_t width, const StyledLine& line);

  // A box with rounded corners in `style`, with optional titles set into its top border (from
  // its third column) and bottom border (ending one "─" before the corner). Nothing unless the
  // box is at least 2×2; titles only when it is wider than 6.
  void draw_box(Rect box, Style style, const std::optional<StyledLine>& top,
                const std::optional<StyledLine>& bottom);

 private:
  // Sets one cell, repairing wide characters it cuts in half.
  void put(std::size_t column, std::size_t row, char32_t ch, const std::optional<Rgb>& colour,
           bool bold, unsigned w);

  std::size_t width_;
  std::size_t height_;
  const Theme* theme_;
  std::vector<ScreenCell> cells_;
};

}  // namespace zorvi::screen
