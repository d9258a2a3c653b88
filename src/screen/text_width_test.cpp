/*
 * Checks how many console columns text takes, and the line operations that rest on that measure:
 * counting wrapped rows, cutting with an ellipsis, turning a styled line into cells and back, and
 * closing a wrapped row. Tables of inputs cover the measuring. The later tests compare spans as
 * well as text where a style must survive the step.
 */
#include "screen/text_width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::screen {
namespace {

// "a世b" is 1 + 2 + 1 = 4 columns. The accent, the zero-width space and the variation selector add
// nothing to the character before them.
TEST(DisplayWidth, FollowsTheFixedTable) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"a世b", 4},
      {"e\u0301", 1},
      {"x\u200By", 2},
      {"🙂", 2},
      {"✓", 1},
      {"─╭╮", 3},
      {"한", 2},
      {"Ａ", 2},
      {"🚀", 1},  // outside the emoji blocks the
                 // table names
      {"\U00020000", 2},
      {"\uFE0F", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(ConsoleRows, CountsTheRowsAWrappingConsoleGives) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::size_t rows;
  };
  // 61 letters in 30 columns fill two rows and leave one letter for a third. "a世b" in 2 columns
  // takes three: after "a" one column is left, too few for the wide character.
  const std::vector<Case> cases = {
      {"", 30, 1},
      {std::string(30, 'a'), 30, 1},  // ends exactly at the edge
      {std::string(31, 'a'), 30, 2},
      {std::string(61, 'a'), 30, 3},
      {"╭" + std::string(36, '-') + "╮", 30, 2},
      {"a世b", 2, 3},            // the wide character does not split: it moves down whole
      {"e\u0301e\u0301", 2, 1},  // combining marks take no column
      {"ab", 0, 2},              // no columns at all counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_rows(StyledLine::single(c.text, kPlain), c.columns), c.rows)
        << c.text << " in " << c.columns;
  }
}

std::vector<Span> spans(const StyledLine& l) { return l.spans(); }

TEST(TruncateToWidth, CutsWithAnEllipsisInTheLastKeptStyle) {
  const StyledLine hello = StyledLine::single("hello world", kPlain);
  // The ellipsis takes one of the 8 columns, which leaves 7 for "hello w".
  EXPECT_EQ(truncate_to_width(hello, 8).text(), "hello w…");
  EXPECT_EQ(truncate_to_width(hello, 7).text(), "hello…") << "the space before the cut goes";
  EXPECT_EQ(truncate_to_width(hello, 11), hello);
  // Three columns remain beside the ellipsis, and a second wide character would need a fourth, so
  // the result is 3 wide, not 4.
  EXPECT_EQ(truncate_to_width(StyledLine::single("世界世界", 0), 4).text(), "世…");
  EXPECT_TRUE(truncate_to_width(hello, 0).empty());
  // The cut falls in the kPlain text, but the last character kept is "b", so the ellipsis takes
  // kSuccess and joins its span.
  EXPECT_EQ(spans(truncate_to_width(StyledLine::single("ab", kSuccess).push("cdef", kPlain), 3)),
            (std::vector<Span>{{"ab…", kSuccess}}));
  EXPECT_EQ(spans(truncate_to_width(StyledLine::single("abc", kLabel), 1)),
            (std::vector<Span>{{"…", kLabel}}))
      << "cut at the first character: its style";
  EXPECT_EQ(truncate_to_width(StyledLine::single("   x", 0), 3).text(), "…")
      << "only spaces kept: none";
}

TEST(Cells, RoundTripMergesRunsOfOneStyle) {
  const StyledLine line = StyledLine::single("ab", kDim).push("c", kDim).push("世", kError);
  const auto cells = spans_to_cells(line);
  // One cell per character: the wide one also takes a single cell.
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[3], (Cell{U'世', kError}));
  EXPECT_EQ(spans(cells_to_spans(cells)), (std::vector<Span>{{"abc", kDim}, {"世", kError}}));
}

TEST(FinishRow, DropsTrailingSpacesAndIndentsLaterRows) {
  std::vector<StyledLine> rows;
  auto cells = spans_to_cells(StyledLine::single("abc   ", 0));
  finish_row(rows, cells, 5);
  EXPECT_TRUE(cells.empty());
  // finish_row emptied the cells, so they are filled again. The second call finds a row already
  // there and indents by 5.
  cells = spans_to_cells(StyledLine::single("abc   ", 0));
  finish_row(rows, cells, 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text(), "abc");
  EXPECT_EQ(rows[1].text(), "     abc");
}

}  // namespace
}  // namespace zorvi::screen
