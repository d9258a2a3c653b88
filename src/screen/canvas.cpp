/*
 * Draws styled lines and rounded boxes into a grid of cells stored row after row in one vector.
 * draw_box sets its borders first and then lets draw_line write the titles over them. Both end in
 * put, which writes the cells and mends the wide characters it cuts; put checks neither x nor y,
 * so its callers clip first.
 */
#include "screen/canvas.h"

#include <algorithm>

#include "base/saturating.h"
#include "base/text/utf8.h"
#include "screen/text_width.h"

namespace zorvi::screen {

Canvas::Canvas(std::size_t width, std::size_t height, const Theme* theme)
    : width_(width), height_(height), theme_(theme), cells_(width * height) {}

// Expects x < width_ and y < height_. The check for a left half must come before the write, which
// replaces the 0 it looks for. A wide character put at column 3 over one at 4 and 5 covers up to
// 4, finds the 0 at 5 and blanks it.
void Canvas::put(std::size_t x, std::size_t y, char32_t ch, const std::optional<Rgb>& colour,
                 bool bold, unsigned w) {
  ScreenCell* row = cells_.data() + y * width_;
  const ScreenCell blank{};
  // The cells about to be covered: x, and x + 1 for a wide character.
  const std::size_t last = std::min(x + (w == 2 ? 1 : 0), width_ - 1);
  // A right half at x loses its left half.
  if (row[x].ch == 0 && x > 0) row[x - 1] = blank;
  // A left half at the last covered cell loses its right half.
  if (last + 1 < width_ && row[last + 1].ch == 0) row[last + 1] = blank;
  row[x] = ScreenCell{ch, colour, bold};
  if (w == 2 && x + 1 < width_) row[x + 1] = ScreenCell{0, colour, bold};
}

void Canvas::draw_line(std::size_t x, std::size_t y, std::size_t width, const StyledLine& line) {
  if (y >= height_ || x >= width_) return;
  const std::size_t limit = std::min(width_ - x, width);
  const StyledLine cut = truncate_to_width(line, limit);
  std::size_t pos = x;
  for (const Span& span : cut.spans()) {
    const bool bold = style_bold(span.style);
    const std::optional<Rgb> plain = style_colour(theme_, span.style);
    const bool accent = span.style == kAccent && theme_ != nullptr;
    const std::size_t n = accent ? base::text::char_count(span.text) : 0;
    std::size_t index = 0;
    std::size_t i = 0;
    while (i < span.text.size()) {
      const auto d = base::text::decode_char(span.text, i);
      i += d.length;
      const char32_t c = d.value;
      const unsigned w = char_width(c);
      // The index counts decoded characters, zero-width ones included, and not columns, because n
      // is a character count too.
      const std::size_t this_index = index++;
      if (w == 0) continue;
      // Ends the whole line, later spans included, so no narrower character slips in after the one
      // that did not fit.
      if (pos + w > x + limit) return;
      std::optional<Rgb> colour = plain;
      if (accent) colour = accent_colour(*theme_, this_index, n);
      if (pos < width_) put(pos, y, c, colour, bold, w);
      pos += w;
    }
  }
}

void Canvas::draw_box(Rect box, Style style, const std::optional<StyledLine>& top,
                      const std::optional<StyledLine>& bottom) {
  const std::size_t x = box.column, y = box.row, w = box.width, h = box.height;
  if (w <= 1 || h <= 1) return;
  const std::optional<Rgb> colour = style_colour(theme_, style);
  const bool bold = style_bold(style);
  auto set = [&](std::size_t cx, std::size_t cy, char32_t ch) {
    if (cx < width_ && cy < height_) {
      // Accent borders take the gradient along the row.
      std::optional<Rgb> c = colour;
      if (style == kAccent && theme_ != nullptr) c = accent_colour(*theme_, cx - x, w);
      put(cx, cy, ch, c, bold, 1);
    }
  };
  set(x, y, U'╭');
  for (std::size_t i = 1; i + 1 < w; ++i) set(x + i, y, U'─');
  set(x + w - 1, y, U'╮');
  for (std::size_t r = y + 1; r + 1 < y + h; ++r) {
    set(x, r, U'│');
    set(x + w - 1, r, U'│');
  }
  const std::size_t b = y + h - 1;
  set(x, b, U'╰');
  for (std::size_t i = 1; i + 1 < w; ++i) set(x + i, b, U'─');
  set(x + w - 1, b, U'╯');

  if (w <= 6) return;
  // A blank on each side makes at most w - 4 columns, the width passed to draw_line.
  auto framed = [&](const StyledLine& title) {
    return StyledLine::single(" ", kPlain)
        .append(truncate_to_width(title, w - 6))
        .append(StyledLine::single(" ", kPlain));
  };
  if (top) draw_line(x + 2, y, w - 4, framed(*top));
  if (bottom) {
    const StyledLine line = framed(*bottom);
    const std::size_t d = display_width(line);
    // With x 0, w 10 and d 6 this gives 9 - 6 - 1 = 2: the title fills columns 2 to 7, "─" stays
    // at 8 and the corner at 9.
    const std::size_t col =
        std::max(base::saturating_sub(base::saturating_sub(x + w - 1, d), 1), x + 1);
    draw_line(col, b, w - 4, line);
  }
}

}  // namespace zorvi::screen
