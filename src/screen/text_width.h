// Terminal columns: the one width rule every screen layout uses, truncation with an ellipsis,
// and the cell form of styled text that wrapping works on.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "screen/styled_line.h"

namespace zorvi::screen {

// The columns one character takes: 0 for combining and zero-width characters, 2 for the wide
// ranges (CJK, Hangul, full-width forms, the common emoji blocks), 1 for everything else. A
// fixed table, so that every screen agrees on it whatever the C library thinks.
unsigned char_width(char32_t c);

std::size_t display_width(std::string_view text);
// The columns `c` takes once a span shows it (see append_shown): a tab 4, another control 1.
std::size_t shown_width(char32_t c);
std::size_t display_width(std::span<const Span> spans);
inline std::size_t display_width(const StyledLine& line) {
  return display_width(std::span<const Span>(line.spans()));
}

// The console rows `line` takes when written from column 0 of a console `columns` wide that
// wraps it: a character that does not fit on a row goes to the next (a wide one too, leaving a
// column empty); a line that ends exactly at the edge takes no further row.
std::size_t console_rows(const StyledLine& line, std::size_t columns);

// One character with its style.
struct Cell {
  char32_t ch = U' ';
  Style style = kPlain;
  bool operator==(const Cell&) const = default;
};

std::vector<Cell> spans_to_cells(std::span<const Span> spans);
inline std::vector<Cell> spans_to_cells(const StyledLine& line) {
  return spans_to_cells(std::span<const Span>(line.spans()));
}
// Runs of cells with the same style become one span each.
StyledLine cells_to_spans(std::span<const Cell> cells);

// The line cut to at most `width` columns: unchanged when it fits; otherwise the characters
// before the one that would reach `width`, trailing spaces dropped, then "…" in the style of the
// last kept character. Width 0 gives an empty line.
StyledLine truncate_to_width(const StyledLine& line, std::size_t width);

// Ends the row being built: drops trailing spaces from `cells`, indents it by `indent` spaces
// when `rows` already holds a row, appends it to `rows` and empties `cells`.
void finish_row(std::vector<StyledLine>& rows, std::vector<Cell>& cells, std::size_t indent);

}  // namespace zorvi::screen
