/*
 * Checks the laid-out rows as plain text against exact expected strings, from wrapping and cutting
 * through to the agents card and the walk over several items. The card cases sit on the widths
 * where its layout changes, so a changed column size or threshold shows up as a different string.
 * Styles are dropped by texts(), so the one style that matters here is looked up in the spans.
 */
#include "screen/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen/text_width.h"

namespace zorvi::screen {
namespace {

std::vector<std::string> texts(const std::vector<StyledLine>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.text());
  return out;
}

using Rows = std::vector<std::string>;

TEST(LayoutItem, HangingWrapsAtWordsWithAHangingIndent) {
  struct Case {
    std::string text;
    std::size_t indent, width;
    Rows want;
  };
  // "The quick brown fox" with indent 2 at width 10: "The quick" takes 9 columns and "brown" would
  // pass 10, so it wraps. Later rows have 8 columns, where "brown fox" needs 9 and wraps again.
  // Wide characters count 2 each, so two of them fill 4 of 5 columns and a third does not fit.
  const std::vector<Case> cases = {
      {"The quick brown fox", 2, 10, {"The quick", "  brown", "  fox"}},
      {"The quick brown fox", 5, 10, {"The quick", "brown fox"}},  // indent ≥ half: none
      {std::string(25, 'x'), 0, 10, {std::string(10, 'x'), std::string(10, 'x'), "xxxxx"}},
      {"", 3, 10, {""}},
      {"  lead stays", 0, 20, {"  lead stays"}},
      {"one    two", 0, 5, {"one", "two"}},  // spaces at the wrap point go
      {"世界世界世", 0, 5, {"世界", "世界", "世"}},
      {"ab 世界", 0, 4, {"ab", "世界"}},
      {"anything", 0, 0, {"a", "n", "y", "t", "h", "i", "n", "g"}},  // width 0 counts as 1
  };
  for (const auto& c : cases) {
    const auto rows =
        layout_item(TranscriptItem::hanging(StyledLine::single(c.text, 0), c.indent), c.width);
    EXPECT_EQ(texts(rows), c.want) << c.text << " at " << c.width;
    // Width 0 is laid out as 1, so the limit checked must be raised the same way.
    for (const auto& r : rows) EXPECT_LE(display_width(r), std::max<std::size_t>(c.width, 1));
  }
}

TEST(LayoutItem, LineBlankAndBlock) {
  // The cut text is 8 columns including the ellipsis: seven characters and the mark.
  EXPECT_EQ(texts(layout_item(TranscriptItem::line(StyledLine::single("hello world", 0)), 8)),
            Rows{"hello w…"});
  EXPECT_EQ(texts(layout_item(TranscriptItem::blank(), 8)), Rows{""});
  TranscriptItem block{TranscriptItem::Block{
      {StyledLine::single("row", 0)}, StyledLine::single("Title", kStrong), kDim}};
  EXPECT_EQ(texts(layout_item(block, 12)), (Rows{"╭─ Title ──╮", "│ row      │", "╰──────────╯"}));
}

// The text doubles as the id, so a child row can name its parent by that text. It is copied to
// `id` before being moved away.
AgentRow row(std::string text, std::uint8_t state) {
  AgentRow r;
  r.id = text;
  r.text = std::move(text);
  r.state = static_cast<coding::RowState>(state);
  return r;
}

// The help row is a hint: on a card too narrow for it, it wraps at a word and loses nothing.
TEST(AgentsCard, EmptyCardHasItsHelpRows) {
  // Width 43 leaves 39 columns inside the box, exactly the length of the help row. Width 40 leaves
  // 36, so the last word moves to a second row.
  const auto rows = texts(layout_item(TranscriptItem{TranscriptItem::AgentRows{{}, 0}}, 43));
  EXPECT_EQ(rows, (Rows{"╭─ Agents · 0 open ───────────────────────╮",
                        "│ No agents yet.                          │",
                        "│ /agents add <what> writes work for one. │",
                        "╰─────────────────────────────────────────╯"}));
  const auto narrow = texts(layout_item(TranscriptItem{TranscriptItem::AgentRows{{}, 0}}, 40));
  EXPECT_EQ(
      narrow,
      (Rows{"╭─ Agents · 0 open ────────────────────╮", "│ No agents yet.                       │",
            "│ /agents add <what> writes work for   │", "│ one.                                 │",
            "╰──────────────────────────────────────╯"}));
}

TEST(AgentsCard, NarrowAndWideRows) {
  const std::int64_t at = 1'000'000;
  // Due 60 seconds before `at`, which makes it late by 1:00; the 3725 seconds ahead used for `big`
  // read 1:02:05.
  AgentRow audit = row("Nightly audit", 1);
  audit.percent = 45;
  audit.due = at - 60;
  audit.steps_done = 2;
  audit.steps_total = 5;
  AgentRow step = row("Scan lock files", 2);
  step.parent = "Nightly audit";
  AgentRow big = row("Overdone", 0);
  big.percent = 150;
  big.due = at + 3725;
  const TranscriptItem card{TranscriptItem::AgentRows{{audit, step, big}, at}};

  // Width 67 is the widest narrow card, and 68 below is the first wide one. The bar goes from 5
  // cells to 10 and the late time from "+1:00" to "1:00 late".
  const auto narrow = layout_item(card, 67);  // inner 63
  EXPECT_EQ(texts(narrow)[1],
            "│  1 ● Nightly audit  2/5                    ██░░░  45%     +1:00 │");
  // Without a percentage or due time the right part is all spaces, which keeps the border in
  // place.
  EXPECT_EQ(texts(narrow)[2],
            "│  2   ✓ Scan lock files                                          │");
  EXPECT_EQ(texts(narrow)[3],
            "│  3 ○ Overdone                              █████ 150%   1:02:05 │");
  // A late due time is in the working style.
  const auto& spans = narrow[1].spans();
  // Index 0 is the top border, so `narrow[1]` is the first agent. The span must match in both text
  // and style.
  EXPECT_NE(std::find(spans.begin(), spans.end(), Span{"+1:00", kWorking}), spans.end());

  const auto wide = texts(layout_item(card, 68));  // inner 64
  EXPECT_EQ(wide[1], "│  1 ● Nightly audit  2/5           █████░░░░░  45%      1:00 late │");
  EXPECT_EQ(wide[3], "│  3 ○ Overdone                     ██████████ 150%   1:02:05 left │");
  for (const auto& r : narrow) EXPECT_EQ(display_width(r), 67u);
}

// Width 80 gives the wide card with its bar of 10 cells, so 45% lies exactly halfway between 4 and
// 5 cells and rounds up, while 44% stays at 4.
TEST(AgentsCard, ProgressRoundsToTheNearestCell) {
  for (const auto& [p, full] : std::vector<std::pair<int, std::size_t>>{{45, 5}, {44, 4}, {0, 0}}) {
    AgentRow r = row("x", 1);
    r.percent = static_cast<std::uint8_t>(p);
    const auto rows = layout_item(TranscriptItem{TranscriptItem::AgentRows{{r}, 0}}, 80);
    const std::string text = rows[1].text();
    std::size_t n = 0;
    // Stepping one byte past a match is enough: the block is several bytes in UTF-8, and its later
    // bytes cannot start another match.
    for (auto pos = text.find("█"); pos != std::string::npos; pos = text.find("█", pos + 1)) ++n;
    EXPECT_EQ(n, full) << p;
  }
}

// At width 4 the first item wraps to two rows, so the walk has to move both within an item and on
// to the next. The blank item counts as a row and must not end the walk early.
TEST(ItemRows, WalksTheRowsOfSeveralItems) {
  const std::vector<TranscriptItem> items = {
      TranscriptItem::hanging(StyledLine::single("aaa bbb", 0), 0), TranscriptItem::blank(),
      TranscriptItem::line(StyledLine::single("c", 0))};
  ItemRows walk(items, 4);
  Rows got;
  while (const StyledLine* r = walk.next()) got.push_back(r->text());
  EXPECT_EQ(got, (Rows{"aaa", "bbb", "", "c"}));
}

}  // namespace
}  // namespace zorvi::screen
