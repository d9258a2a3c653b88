/*
 * Turns a transcript item and a width into styled rows. layout_item() chooses by the kind of item:
 * one line is cut, hanging text goes through wrapped_rows(), a block is boxed, and agent rows
 * become a boxed card with aligned columns. ItemRows calls it for one item at a time as the walk
 * gets there. Widths are counted in display columns, not bytes or characters.
 */
#include "screen/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/saturating.h"
#include "screen/renderers.h"
#include "screen/text_width.h"
#include "screen/texts.h"

namespace zorvi::screen {

namespace {

std::size_t cells_width(std::span<const Cell> cells) {
  std::size_t w = 0;
  for (const auto& c : cells) w += char_width(c.ch);
  return w;
}

}  // namespace

// Splits the line into alternating runs of spaces and non-spaces and places each run whole where
// it fits. Working on cells lets a row break anywhere in a span.
std::vector<StyledLine> wrapped_rows(const StyledLine& line, std::size_t indent,
                                     std::size_t width) {
  const std::size_t W = std::max<std::size_t>(width, 1);
  // An indent of 2 at width 10 stays, since 4 < 10; an indent of 5 becomes 0, since 10 is not
  // below 10. This also keeps W - ind above zero.
  const std::size_t ind = indent * 2 < W ? indent : 0;
  const std::vector<Cell> cells = spans_to_cells(line);
  std::vector<StyledLine> rows;
  std::vector<Cell> row;
  std::size_t used = 0;
  // The first row has all W columns; later rows give up `ind` of them. The answer changes as soon
  // as finish() adds the first row.
  auto room = [&] { return rows.empty() ? W : W - ind; };
  auto finish = [&] {
    finish_row(rows, row, ind);
    used = 0;
  };

  std::size_t i = 0;
  while (i < cells.size()) {
    const bool spaces = cells[i].ch == U' ';
    std::size_t j = i;
    while (j < cells.size() && (cells[j].ch == U' ') == spaces) ++j;
    const std::span<const Cell> chunk(cells.data() + i, j - i);
    const std::size_t cw = cells_width(chunk);
    if (spaces) {
      // "one    two" at width 5: 3 + 4 columns exceed 5, so the row ends as "one" and "two" starts
      // the next without the four spaces.
      if (used + cw > room()) {
        finish();  // the spaces at the wrap point are dropped
      } else {
        row.insert(row.end(), chunk.begin(), chunk.end());
        used += cw;
      }
    } else if (used + cw <= room()) {
      row.insert(row.end(), chunk.begin(), chunk.end());
      used += cw;
    } else {
      if (!row.empty()) finish();
      for (const Cell& c : chunk) {
        const std::size_t w = char_width(c.ch);
        // The check for an empty row keeps a character wider than the room from putting an empty
        // row before itself.
        if (used + w > room() && !row.empty()) finish();
        row.push_back(c);
        used += w;
      }
    }
    i = j;
  }
  // An empty line still yields one row, while spaces dropped at the very end add none.
  if (!row.empty() || rows.empty()) finish_row(rows, row, ind);
  return rows;
}

namespace {

StyledLine spaces(std::size_t n) { return StyledLine::single(std::string(n, ' '), kPlain); }

std::vector<StyledLine> agents_card(const TranscriptItem::AgentRows& card, std::size_t width) {
  StyledLine title = StyledLine::single(texts::kAgentsTitle, kStrong)
                         .push(texts::kDot, kDim)
                         .push(fmt::format(texts::kOpenCount, card.agents.size()), kLabel);
  std::vector<StyledLine> rows;
  if (card.agents.empty()) {
    // The help row wraps at a word inside the box rather than lose its end on a narrow screen.
    const std::size_t inner = std::max<std::size_t>(width, 6) - 4;
    const StyledLine help =
        StyledLine::single(texts::kAgentsAdd, kLabel).push(texts::kWritesWork, kDim);
    rows.push_back(StyledLine::single(texts::kNoAgentsYet, kPlain));
    std::ranges::move(wrapped_rows(help, 0, inner), std::back_inserter(rows));
    return box_rows(title, rows, kDim, width);
  }
  const std::size_t inner = base::saturating_sub(width, 4);
  const bool narrow = inner < 64;
  const std::size_t bw = narrow ? 5 : 10;
  // `blank` is the bar plus the 5 columns of " {:>3}%", so a row without a percentage keeps its
  // due time in line. Change it together with `bw` or that format.
  const std::size_t blank = narrow ? 10 : 15;
  const std::size_t due_col = narrow ? 8 : 13;

  for (std::size_t i = 0; i < card.agents.size(); ++i) {
    const AgentRow& a = card.agents[i];
    StyledLine label = StyledLine::single(fmt::format("{:>2} ", i + 1), kDim);

    StyledLine right;
    if (a.percent) {
      const std::size_t p = *a.percent;
      // Rounds to the nearest cell: 45% of 10 cells is (450 + 50) / 100 = 5, and 44% gives 490 /
      // 100 = 4. The bar stops at full for 150%, though the number beside it still reads 150%.
      const std::size_t f = (std::min<std::size_t>(p, 100) * bw + 50) / 100;
      std::string full, empty;
      for (std::size_t k = 0; k < f; ++k) full += texts::kBarFull;
      for (std::size_t k = f; k < bw; ++k) empty += texts::kBarEmpty;
      right.push(full, kAccent).push(empty, kDim).push(fmt::format(" {:>3}%", p), kPlain);
    } else {
      right.append(spaces(blank));
    }
    right.append(spaces(2));
    if (a.due) {
      const bool late = *a.due < card.at;
      const std::string d = short_duration(*a.due, card.at);
      std::string text;
      if (narrow) {
        text = late ? "+" + d : d;
      } else {
        text = fmt::format("{} {}", d, late ? texts::kLate : texts::kLeft);
      }
      const std::size_t tw = display_width(text);
      // Right-aligns the time: "+1:00" in 8 columns gets 3 spaces before it. Longer text is kept
      // whole and widens the column.
      if (tw < due_col) right.append(spaces(due_col - tw));
      right.push(text, late ? kWorking : kPlain);
    } else {
      right.append(spaces(due_col));
    }

    StyledLine steps;
    if (a.steps_total != 0) {
      steps.push(fmt::format("  {}/{}", a.steps_done, a.steps_total), kDim);
    }
    const std::uint8_t mark = row_mark(a);
    // Besides the right part and the number, this counts 2 columns for the status mark, 2 for the
    // gap after the text and 2 for a child's indent. A narrow row without a parent has 20 + 3 + 4
    // = 27, leaving 36 of 63 for text and steps.
    const std::size_t fixed =
        display_width(right) + display_width(label) + 2 + 2 + (a.parent ? 2 : 0);
    const std::size_t tw = std::max<std::size_t>(base::saturating_sub(inner, fixed), 8);
    const Style text_style = mark == 1 ? kStrong : (mark == 2 || mark == 4) ? kDim : kPlain;
    // The text is shortened by the width of the steps, so a long name loses its end and the step
    // count stays whole.
    StyledLine text =
        truncate_to_width(StyledLine::single(a.text, text_style),
                          std::max<std::size_t>(base::saturating_sub(tw, display_width(steps)), 4));
    text.append(std::move(steps));
    const std::size_t used = display_width(text);

    StyledLine row = std::move(label);
    if (a.parent) row.append(spaces(2));
    const Span m = status_mark(mark);
    row.push(m.text, m.style);
    row.append(std::move(text));
    // With the minimum widths the text can be wider than `tw`; the test avoids unsigned wrap and
    // keeps a gap of 2.
    row.append(spaces(used > tw ? 2 : tw - used + 2));
    row.append(std::move(right));
    rows.push_back(std::move(row));
  }
  return box_rows(title, rows, kDim, width);
}

}  // namespace

std::vector<StyledLine> layout_item(const TranscriptItem& item, std::size_t width) {
  return std::visit(
      [&](const auto& v) -> std::vector<StyledLine> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TranscriptItem::Line>) {
          return {truncate_to_width(v.line, width)};
        } else if constexpr (std::is_same_v<T, TranscriptItem::Hanging>) {
          return wrapped_rows(v.line, v.indent, width);
        } else if constexpr (std::is_same_v<T, TranscriptItem::Block>) {
          return box_rows(v.title, v.rows, v.style, width);
        } else if constexpr (std::is_same_v<T, TranscriptItem::AgentRows>) {
          return agents_card(v, width);
        } else {
          // Any kind not named above becomes one empty row, so a new kind added to the variant
          // would compile and show as blank.
          return {StyledLine()};
        }
      },
      item.value);
}

// The result points into `rows_`, which is replaced when the walk reaches the next item. Once the
// items run out, further calls keep returning nullptr.
const StyledLine* ItemRows::next() {
  while (row_ >= rows_.size()) {
    if (item_ >= items_.size()) return nullptr;
    rows_ = layout_item(items_[item_++], width_);
    row_ = 0;
  }
  return &rows_[row_++];
}

}  // namespace zorvi::screen
