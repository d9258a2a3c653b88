/*
 * Measures text in terminal columns and cuts or splits it to fit. The measuring functions walk
 * characters with for_each_char and add up char_width, so they share one width table. Code that
 * edits a line turns its spans into cells, one per character, changes those and rebuilds spans
 * with cells_to_spans, which passes the text through push again.
 */
#include "screen/text_width.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/utf8.h"

namespace zorvi::screen {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr std::array<Range, 5> kZeroWidth = {{
    {0x0300, 0x036F},
    {0x200B, 0x200F},
    {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
}};

constexpr std::array<Range, 14> kWide = {{
    {0x1100, 0x115F},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF},
    {0x20000, 0x3FFFD},
}};

template <std::size_t N>
bool in(const std::array<Range, N>& ranges, char32_t c) {
  bool hit = false;
  // Both ends are inclusive, and each range is tested, so the order of a table does not matter.
  for (const auto& r : ranges) hit |= (c >= r.first && c <= r.last);
  return hit;
}

// Calls f(c) for every character of `text`.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      f(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    const auto d = base::text::decode_char(text, i);
    f(d.value);
    i += d.length;
  }
}

}  // namespace

unsigned char_width(char32_t c) {
  // Both tables start at or above U+0300, so skipping them here changes no result. Control
  // characters count as 1 too.
  if (c < 0x0300) return 1;
  if (in(kZeroWidth, c)) return 0;
  if (in(kWide, c)) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for_each_char(text, [&](char32_t c) { w += char_width(c); });
  return w;
}

std::size_t shown_width(char32_t c) {
  std::string shown;
  // Measures the replacement, not the character: U+202E shows as six ASCII characters and so takes
  // 6 columns.
  append_shown(shown, c);
  return display_width(shown);
}

std::size_t console_rows(const StyledLine& line, std::size_t columns) {
  columns = std::max<std::size_t>(columns, 1);
  std::size_t rows = 1;
  std::size_t column = 0;
  for (const Span& span : line.spans()) {
    for_each_char(span.text, [&](char32_t c) {
      const std::size_t w = char_width(c);
      // A combining mark takes no column, so it stays on its base character's row even at the
      // edge.
      if (w == 0) return;
      // With 5 columns, "abcd世" has 4 used and needs 2 more, so the wide character opens row 2.
      if (column + w > columns) {
        ++rows;
        column = 0;
      }
      column += w;
    });
  }
  return rows;
}

std::size_t display_width(std::span<const Span> spans) {
  std::size_t w = 0;
  for (const auto& s : spans) w += display_width(s.text);
  return w;
}

std::vector<Cell> spans_to_cells(std::span<const Span> spans) {
  std::vector<Cell> cells;
  std::size_t bytes = 0;
  for (const auto& s : spans) bytes += s.text.size();
  // A character takes at least one byte, so the byte total is enough room for the cells.
  cells.reserve(bytes);
  for (const auto& s : spans) {
    for_each_char(s.text, [&](char32_t c) { cells.push_back(Cell{c, s.style}); });
  }
  return cells;
}

StyledLine cells_to_spans(std::span<const Cell> cells) {
  StyledLine line;
  std::size_t i = 0;
  std::string text;
  while (i < cells.size()) {
    const Style style = cells[i].style;
    text.clear();
    while (i < cells.size() && cells[i].style == style) {
      base::text::append_utf8(text, cells[i].ch);
      ++i;
    }
    line.push(text, style);
  }
  return line;
}

StyledLine truncate_to_width(const StyledLine& line, std::size_t width) {
  if (display_width(line) <= width) return line;
  std::vector<Cell> cells = spans_to_cells(line);
  std::size_t kept = 0;
  std::size_t used = 0;
  while (kept < cells.size()) {
    used += char_width(cells[kept].ch);
    // Stopping at width rather than past it leaves a column for the ellipsis: "abcdef" at width 4
    // keeps "abc" and becomes "abc…".
    if (used >= width) break;
    ++kept;
  }
  Style style = kDim;
  if (!cells.empty()) style = kept > 0 ? cells[kept - 1].style : cells[0].style;
  cells.resize(kept);
  while (!cells.empty() && cells.back().ch == U' ') cells.pop_back();
  if (width != 0) cells.push_back(Cell{U'…', style});
  return cells_to_spans(cells);
}

void finish_row(std::vector<StyledLine>& rows, std::vector<Cell>& cells, std::size_t indent) {
  while (!cells.empty() && cells.back().ch == U' ') cells.pop_back();
  // The indent goes in after the trim, which would otherwise remove it from a blank row.
  if (!rows.empty() && indent > 0) {
    cells.insert(cells.begin(), indent, Cell{U' ', kPlain});
  }
  rows.push_back(cells_to_spans(cells));
  cells.clear();
}

}  // namespace zorvi::screen
