/*
 * Checks the whole-screen layout and the canvas it draws on by comparing text, cells, colours and
 * cursor positions with values worked out by hand. The frame tests fill a ScreenState, pass it to
 * layout_frame with a chosen size and time, and then look either at what a fake terminal shows
 * after the drawn bytes are written to it or at the returned Canvas itself. Layout also writes
 * into the state, so several tests read the view height, text width or scroll back after the call.
 * The Canvas tests skip layout and draw lines and boxes straight onto canvases a few cells large,
 * where each overwritten or cut cell can be checked.
 */
#include "screen/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/utf8.h"
#include "screen/canvas.h"
#include "screen/renderers.h"
#include "screen/screen_thread.h"
#include "screen/text_width.h"
#include "testkit/fake_terminal.h"

namespace zorvi::screen {
namespace {

using Clock = std::chrono::steady_clock;
// A fixed wall-clock time, so countdowns come out the same on every run. Elapsed working time is
// measured separately, on the steady clock.
constexpr std::int64_t kUnix = 1'800'000'000;

// Ends every row with a newline, the last one too, which is why each golden text closes its raw
// string on a line of its own.
std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// What a fresh console shows after the frame of `state` is written to it.
std::string shown(ScreenState& state, std::uint16_t w, std::uint16_t h,
                  Clock::time_point now = Clock::now()) {
  // The terminal gets the screen's own char_width, so both sides agree on how many columns a wide
  // character or emoji takes; otherwise the columns after one would not line up.
  testkit::FakeTerminal terminal(w, h, char_width);
  const Canvas c = layout_frame(state, w, h, now, kUnix);
  // An EXPECT, as gtest's ASSERT macros return without a value and so cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(terminal.write(frame_bytes(nullptr, c)).has_value());
  return joined(terminal.screen());
}

// Evaluates `actual` once, which matters because drawing changes the state. It compares inside
// EXPECT_TRUE, so a failure prints the drawn frame row by row, ready to be held against the golden
// text. The do/while makes the macro a single statement that takes a semicolon.
#define EXPECT_FRAME(actual, golden)                     \
  do {                                                   \
    const std::string got_ = (actual);                   \
    EXPECT_TRUE(got_ == (golden)) << "shown:\n" << got_; \
  } while (0)

// The base for the frame tests: mode 1 shows as "Manual" and remote false as "Local". Prompt,
// agents and busy_since keep their defaults, so the header says "Stopped" until a test sets
// busy_since.
ScreenState header_state() {
  ScreenState state;
  state.folder = "zorvi";
  state.model = "qwen-coder";
  state.mode = 1;
  state.remote = false;
  return state;
}

// With this prompt open, the empty input box reads "Describe what you want done, or type /help";
// without one, the transcript test gets "Message zorvi…" instead.
ScreenPrompt read_line_prompt() { return ScreenPrompt{ScreenPrompt::ReadLine{}}; }

// The 16 rows split into 3 of header, 9 of transcript box, 3 of input box and 1 of status. The
// empty transcript is filled by the welcome text.
TEST(Frame, Welcome) {
  ScreenState state = header_state();
  state.prompt = read_line_prompt();
  EXPECT_FRAME(shown(state, 80, 16),
               R"(╭─ ZORVI · your coding agent ──────────────────────────────────────────────────╮
│ zorvi  ·  model qwen-coder                          Local · Stopped · Manual │
╰──────────────────────────────────────────────────────────────────────────────╯
╭──────────────────────────────────────────────────────────────────────────────╮
│ What should ZORVI do?                                                        │
│                                                                              │
│ Describe a change, ask about the code, or give it a task from your list.     │
│ It reads freely, and asks before it edits a file or runs a command.          │
│                                                                              │
│ /agents your agents   /model switch model   /help everything else            │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯
╭──────────────────────────────────────────────────────────────────────────────╮
│ › Describe what you want done, or type /help                                 │
╰──────────────────────────────────────────────────────────────────────────────╯
 /help · /agents · /model · /clear · /exit
)");
}

// At 40 columns the text has 36, as a border and a space go on each side. The request's first row
// holds 5 (label) + 20 (ten wide characters) + 7 (" please") = 32 columns; a space and two emoji
// would make 37, so they wrap below the text and not below the label.
TEST(Frame, TranscriptWithWideCharactersAndEmojiWrapped) {
  ScreenState state = header_state();
  for (auto& item :
       request_lines("把这个函数改成异步的 please 🙂🙂 and then run the tests")) {
    state.transcript.push(std::move(item));
  }
  // The first row fills the 36 columns exactly, up to "tests", so only "pass" wraps. The 2 is the
  // indent of the following rows, which puts them under the text after "✓ ".
  state.transcript.push(
      TranscriptItem::hanging(StyledLine::single("✓ ", kSuccess)
                                  .push("已完成：世界 🙂 done, all 12 tests pass", kPlain),
                              2));
  EXPECT_FRAME(shown(state, 40, 16), R"(╭─ ZORVI · your coding agent ──────────╮
│ zorvi  ·  model qwen-…  Local · Sto… │
╰──────────────────────────────────────╯
╭──────────────────────────────────────╮
│                                      │
│ YOU  把这个函数改成异步的 please     │
│      🙂🙂 and then run the tests     │
│ ✓ 已完成：世界 🙂 done, all 12 tests │
│   pass                               │
│                                      │
│                                      │
╰──────────────────────────────────────╯
╭──────────────────────────────────────╮
│ › Message zorvi…                     │
╰──────────────────────────────────────╯
 /help · /agents · /model · /clear ·…
)");
}

// The choice takes the place of the input box: one detail and three options inside two borders
// make 6 rows. That leaves the transcript box 16 - 3 - 6 - 1 = 6 rows, so the welcome text shows
// only its first four.
TEST(Frame, Picker) {
  ScreenState state = header_state();
  ScreenPrompt::Choice choice;
  // Three options with index 1 selected. Indexes start at 0 and the labels at 1, so the mark
  // stands at "2. No".
  choice.picker = PickerState::start(3, 1);
  choice.title = StyledLine::single("Run this command?", kStrong);
  choice.details = {StyledLine::single("cargo test --all", kPlain)};
  choice.options = {"Yes", "No", "Always for this session"};
  choice.style = kWorking;
  state.prompt = ScreenPrompt{std::move(choice)};
  state.busy_since = Clock::now();
  EXPECT_FRAME(shown(state, 60, 16), R"(╭─ ZORVI · your coding agent ──────────────────────────────╮
│ zorvi  ·  model qwen-coder            Local · Running ·… │
╰──────────────────────────────────────────────────────────╯
╭──────────────────────────────────────────────────────────╮
│ What should ZORVI do?                                    │
│                                                          │
│ Describe a change, ask about the code, or give it a tas… │
│ It reads freely, and asks before it edits a file or run… │
╰──────────────────────────────────────────────────────────╯
╭─ Run this command? ──────────────────────────────────────╮
│ cargo test --all                                         │
│   1. Yes                                                 │
│ › 2. No                                                  │
│   3. Always for this session                             │
╰──────────────────────────────────────────────────────────╯
 ↑↓ move · Enter choose · 1–3 jump · Esc cancel
)");
}

}  // namespace
}  // namespace zorvi::screen

namespace zorvi::screen {
namespace {

// The id is copied from the text before the text is moved away; the other order would leave the id
// with a moved-from string. As id and text are equal, a child row names its parent by the parent's
// text.
AgentRow agent(std::string text, coding::RowState state, std::optional<std::string> parent = {}) {
  AgentRow row;
  row.id = text;
  row.text = std::move(text);
  row.state = state;
  row.parent = std::move(parent);
  return row;
}

// At 110 columns the sidebar takes 36 and the main column the other 74. The sidebar box runs down
// rows 3 to 10, beside both the transcript and the input box, while header and status row keep the
// full width.
TEST(Frame, WideConsoleHasTheAgentsSidebar) {
  ScreenState state = header_state();
  AgentRow nightly = agent("Nightly dependency audit", coding::RowState::Working);
  nightly.steps_done = 2;
  nightly.steps_total = 5;
  // 90 seconds after the time the frame is drawn for, shown as "1:30 left" in the status row.
  nightly.due = kUnix + 90;
  // The parent matches the first row's id, which is what indents this row beneath it.
  AgentRow step = agent("Scan lock files", coding::RowState::Done, "Nightly dependency audit");
  AgentRow docs = agent("Refresh the docs", coding::RowState::Paused);
  docs.percent = 40;
  state.agents = std::vector<AgentRow>{nightly, step, docs};
  state.budget = "€12.40 of €50";
  state.busy_since = Clock::now();
  // Drawn at the very moment work began, so the elapsed time is exactly zero: "0s" and the first
  // spinner glyph, however slow the machine is.
  EXPECT_FRAME(
      shown(state, 110, 12, *state.busy_since),
      R"(╭─ ZORVI · your coding agent ────────────────────────────────────────────────────────────────────────────────╮
│ zorvi  ·  model qwen-coder                                                        Local · Running · Manual │
╰────────────────────────────────────────────────────────────────────────────────────────────────────────────╯
╭──────────────────────────────────╮╭────────────────────────────────────────────────────────────────────────╮
│ ● Nightly dependency audit   2/5 ││ What should ZORVI do?                                                  │
│   ✓ Scan lock files              ││                                                                        │
│ ‖ Refresh the docs           40% ││ Describe a change, ask about the code, or give it a task from your li… │
│                                  │╰────────────────────────────────────────────────────────────────────────╯
│                                  │╭────────────────────────────────────────────────────────────────────────╮
│                                  ││ › ZORVI is working — type ahead if you like                            │
╰─────── This month €12.40 of €50 ─╯╰────────────────────────────────────────────────────────────────────────╯
 ⠋ working… 0s  Ctrl-C stop                                            ● Nightly dependency audit · 1:30 left
)");
}

// Where each part of a 16-row narrow frame goes, with and without the agents hint line.
TEST(Frame, VerticalPlanOfANarrowConsole) {
  for (const bool with_agents : {true, false}) {
    ScreenState state = header_state();
    if (with_agents)
      state.agents = std::vector<AgentRow>{agent("audit", coding::RowState::NotStarted)};
    const Canvas c = layout_frame(state, 60, 16, Clock::now(), kUnix);
    // The hint line takes row 11 from the transcript alone: its box then ends at row 10, while the
    // input box stays at rows 12 to 14.
    const std::size_t transcript_bottom = with_agents ? 10 : 11;
    EXPECT_EQ(c.at(0, 3).ch, U'╭') << with_agents;
    EXPECT_EQ(c.at(0, transcript_bottom).ch, U'╰') << with_agents;
    // The rows inside the box run from 4 to the one above its bottom border, so a bottom at 10
    // gives a view of 6 and one at 11 gives 7.
    EXPECT_EQ(state.view_height, transcript_bottom - 4) << with_agents;
    EXPECT_EQ(c.at(with_agents ? 1 : 0, 11).ch, with_agents ? U'▸' : U'╰') << with_agents;
    EXPECT_EQ(c.at(0, 12).ch, U'╭') << with_agents;
    EXPECT_EQ(c.at(0, 14).ch, U'╰') << with_agents;
  }
}

// One more column makes the text narrower: 109 - 4 = 105 columns without the sidebar, but 110 - 36
// - 4 = 70 with it. Code that wraps or scrolls must therefore use the width stored by the latest
// layout.
TEST(Frame, WidthClassChangesAt110Columns) {
  ScreenState state = header_state();
  const Canvas narrow = layout_frame(state, 109, 20, Clock::now(), kUnix);
  EXPECT_EQ(narrow.at(0, 3).ch, U'╭');
  EXPECT_EQ(state.transcript.width, 105u);
  const Canvas wide = layout_frame(state, 110, 20, Clock::now(), kUnix);
  EXPECT_EQ(wide.at(36, 3).ch, U'╭') << "the main column starts after the sidebar";
  EXPECT_EQ(wide.at(35, 3).ch, U'╮');
  EXPECT_EQ(state.transcript.width, 70u);
}

// The row of the canvas as text (right halves of wide characters left out).
std::string row_text(const Canvas& c, std::size_t row) {
  std::string out;
  for (std::size_t x = 0; x < c.width(); ++x) {
    if (c.at(x, row).ch != 0) base::text::append_utf8(out, c.at(x, row).ch);
  }
  return out;
}

// A console of any size a terminal can report is drawn: up to the largest canvas in full, a
// larger one in its top left part, and what lies beyond is never allocated (65535 × 65535 cells
// would take tens of gigabytes).
TEST(Frame, AConsoleOfAnySizeIsDrawnOnABoundedCanvas) {
  struct Case {
    std::uint16_t columns;
    std::uint16_t rows;
  };
  for (const Case& size : {Case{65535, 65535}, Case{65535, 100}, Case{100, 65535}, Case{5000, 2000},
                           Case{kMaxCanvasColumns, kMaxCanvasRows}}) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    ScreenState state = header_state();
    state.prompt = read_line_prompt();
    const Canvas c = layout_frame(state, size.columns, size.rows, Clock::now(), kUnix);
    // The type is spelled out because std::min cannot deduce one from a 16-bit size and a
    // std::size_t limit.
    const std::size_t w = std::min<std::size_t>(size.columns, kMaxCanvasColumns);
    const std::size_t h = std::min<std::size_t>(size.rows, kMaxCanvasRows);
    // ASSERT, as the checks below index rows counted back from h and need the canvas to have that
    // height.
    ASSERT_EQ(c.width(), w);
    ASSERT_EQ(c.height(), h);
    EXPECT_TRUE(row_text(c, 0).starts_with("╭─ ZORVI · your coding agent ─")) << row_text(c, 0);
    EXPECT_TRUE(row_text(c, 0).ends_with("─╮"));
    // Searched for anywhere in the row, since on a wide console the sidebar stands to the left of
    // the input box. Counting from the bottom holds at any height: status at h - 1, the box's
    // border at h - 2, its text at h - 3.
    EXPECT_NE(row_text(c, h - 3).find("│ › Describe what you want done"), std::string::npos)
        << row_text(c, h - 3);
    EXPECT_TRUE(row_text(c, h - 1).starts_with(" /help · /agents · /model · /clear · /exit"));
    EXPECT_TRUE(row_text(c, h - 2).ends_with("─╯"));
  }
}

TEST(Frame, ScrolledTranscriptShowsItsPlaceInTheBorders) {
  struct Case {
    // `scroll` counts lines up from the newest, and with 20 rows on show it can reach items - 20.
    // For 40 items and scroll 5, 40 - 20 - 5 = 15 lines lie above and "row 15" comes first; a
    // scroll of 100 is clamped to 20, so nothing lies above and the top border stays plain. The
    // 21-item case covers the singular "1 earlier line".
    std::size_t items, scroll, want_scroll;
    std::string top, bottom, first_shown;
  };
  // 29 rows: a 22-row transcript box, so 20 rows on show.
  const std::vector<Case> cases = {
      {40, 5, 5, "╭─ ↑ 15 earlier lines · PgUp ─", "── ↓ 5 newer lines · PgDn ─╯", "row 15"},
      {40, 100, 20, "╭────", "── ↓ 20 newer lines · PgDn ─╯", "row 0"},
      {21, 0, 0, "╭─ ↑ 1 earlier line · PgUp ─", "──────╯", "row 1"},
      {40, 0, 0, "╭─ ↑ 20 earlier lines · PgUp ─", "──────╯", "row 20"},
  };
  for (const auto& k : cases) {
    ScreenState state = header_state();
    for (std::size_t i = 0; i < k.items; ++i) {
      state.transcript.push(
          TranscriptItem::line(StyledLine::single("row " + std::to_string(i), 0)));
    }
    state.transcript.scroll = k.scroll;
    const Canvas c = layout_frame(state, 80, 29, Clock::now(), kUnix);
    EXPECT_EQ(state.view_height, 20u);
    EXPECT_EQ(state.transcript.scroll, k.want_scroll);
    EXPECT_TRUE(row_text(c, 3).starts_with(k.top)) << row_text(c, 3);
    EXPECT_TRUE(row_text(c, 24).ends_with(k.bottom)) << row_text(c, 24);
    // The space after the label keeps "row 1" from also matching "row 15".
    EXPECT_TRUE(row_text(c, 4).starts_with("│ " + k.first_shown + " ")) << row_text(c, 4);
  }
}

// The text starts at column 4, after the border, a space and the two columns of "› ". Typing "ab世"
// moves the cursor by 1 + 1 + 2 = 4 columns to 8, so it counts columns and not characters.
TEST(Frame, CursorSitsAfterTheInputMarkAndTheTypedText) {
  ScreenState state = header_state();
  state.prompt = read_line_prompt();
  Canvas c = layout_frame(state, 60, 16, Clock::now(), kUnix);
  ASSERT_TRUE(c.cursor.has_value());
  EXPECT_EQ(*c.cursor, std::make_pair(std::size_t{4}, std::size_t{13}));
  state.input.insert(U"ab世");
  c = layout_frame(state, 60, 16, Clock::now(), kUnix);
  ASSERT_TRUE(c.cursor.has_value());
  EXPECT_EQ(*c.cursor, std::make_pair(std::size_t{8}, std::size_t{13}));
  // A closed screen takes no more input, so its frame has no cursor even though the prompt is
  // still set.
  state.closed = true;
  EXPECT_FALSE(layout_frame(state, 60, 16, Clock::now(), kUnix).cursor.has_value());
}

TEST(Frame, LongInputShowsTheSixRowsEndingAtTheCursor) {
  ScreenState state = header_state();
  state.prompt = read_line_prompt();
  for (int i = 0; i < 10; ++i) {
    // Line breaks go only between the lines. One after the last would put the cursor on an empty
    // eleventh row and shift the rows on show by one.
    if (i > 0) state.input.insert(U"\n");
    state.input.insert(std::u32string(U"line ") + static_cast<char32_t>(U'0' + i));
  }
  const Canvas c = layout_frame(state, 60, 30, Clock::now(), kUnix);
  // 30 rows allow an 8-row input box: rows 21..28.
  EXPECT_EQ(c.at(0, 21).ch, U'╭');
  EXPECT_TRUE(row_text(c, 22).starts_with("│   line 4")) << row_text(c, 22);
  EXPECT_TRUE(row_text(c, 27).starts_with("│   line 9")) << row_text(c, 27);
  ASSERT_TRUE(c.cursor.has_value());
  EXPECT_EQ(c.cursor->second, 27u);
}

TEST(Frame, SpinnerMovesEvery100Milliseconds) {
  ScreenState state = header_state();
  const auto start = Clock::now();
  state.busy_since = start;
  // The time is passed in, so nothing has to sleep. 2250 ms is 22 full steps of 100 ms, and 22 mod
  // 10 = 2 picks the third of ten glyphs, ⠹; the seconds are rounded down to 2.
  const Canvas c = layout_frame(state, 60, 16, start + std::chrono::milliseconds(2250), kUnix);
  EXPECT_TRUE(row_text(c, 15).starts_with(" ⠹ working… 2s  Ctrl-C stop ")) << row_text(c, 15);
}

// --- Canvas ------------------------------------------------------------------------------------

TEST(Canvas, WritingOverHalfAWideCharacterBlanksTheOtherHalf) {
  Canvas c(6, 1, nullptr);
  c.draw_line(0, 0, 6, StyledLine::single("世界", 0));
  c.draw_line(1, 0, 1, StyledLine::single("x", 0));  // over the right half of 世
  c.draw_line(2, 0, 1, StyledLine::single("y", 0));  // over the left half of 界
  EXPECT_EQ(row_text(c, 0), " xy   ");
  // A cell holding 0 is the right half of a wide character. None may remain here, as neither wide
  // character is whole any more.
  for (std::size_t x = 0; x < 6; ++x) EXPECT_NE(c.at(x, 0).ch, 0u) << x;
}

TEST(Canvas, WideCharacterOverAnotherHalfRepairsBoth) {
  Canvas c(6, 1, nullptr);
  c.draw_line(0, 0, 6, StyledLine::single("世界", 0));
  // Covers columns 1 and 2, the right half of 世 and the left half of 界, so the halves left over at
  // columns 0 and 3 must both turn blank.
  c.draw_line(1, 0, 2, StyledLine::single("中", 0));
  EXPECT_EQ(row_text(c, 0), " 中   ");
  EXPECT_EQ(c.at(2, 0).ch, 0u);
}

TEST(Canvas, LineIsCutToItsWidthAndZeroWidthCharactersTakeNoCell) {
  Canvas c(10, 1, nullptr);
  // The text needs 6 columns and has 4: "a" (1), 世 (2) and the ellipsis (1) fill them exactly.
  c.draw_line(0, 0, 4, StyledLine::single("a世世b", 0));
  EXPECT_EQ(row_text(c, 0), "a世…      ");
  Canvas d(10, 1, nullptr);
  // Five columns are asked for, but only 8 and 9 exist, so the canvas edge sets the cut. The
  // combining accent takes no cell and is missing from the row's text, which leaves "e" and the
  // ellipsis.
  d.draw_line(8, 0, 5, StyledLine::single("e\u0301xyz", 0));
  EXPECT_EQ(row_text(d, 0), "        e…") << "cut at the canvas edge";
}

TEST(Canvas, BoxesAndTheirTitles) {
  Canvas tiny(8, 3, nullptr);
  tiny.draw_box(Rect{0, 0, 1, 3}, kDim, std::nullopt, std::nullopt);
  tiny.draw_box(Rect{0, 0, 8, 1}, kDim, std::nullopt, std::nullopt);
  EXPECT_EQ(row_text(tiny, 0), std::string(8, ' ')) << "1 wide or 1 high draws nothing";

  Canvas narrow(6, 2, nullptr);
  narrow.draw_box(Rect{0, 0, 6, 2}, kDim, StyledLine::single("T", 0), StyledLine::single("B", 0));
  EXPECT_EQ(row_text(narrow, 0), "╭────╮") << "no titles up to 6 wide";

  Canvas c(20, 3, nullptr);
  // The 14-character title just fits: 14 plus a space, a dash and a corner on each side make 20.
  // The top title sits at the left and the bottom one at the right.
  c.draw_box(Rect{0, 0, 20, 3}, kDim, StyledLine::single("top title here", 0),
             StyledLine::single("end", 0));
  EXPECT_EQ(row_text(c, 0), "╭─ top title here ─╮");
  EXPECT_EQ(row_text(c, 1), "│                  │");
  EXPECT_EQ(row_text(c, 2), "╰──────────── end ─╯");
}

// The accent gradient runs across the span's characters, so a span of two shows exactly its two
// end colours. Accent text is bold and error text is not; without a theme a cell carries no colour
// at all.
TEST(Canvas, ColoursFollowTheThemeAndTheAccentGradient) {
  Canvas c(4, 1, &Theme::dark());
  c.draw_line(0, 0, 4, StyledLine::single("ab", kAccent).push("c", kError));
  EXPECT_EQ(c.at(0, 0).colour, (Rgb{0, 200, 255}));
  EXPECT_EQ(c.at(1, 0).colour, (Rgb{255, 46, 146}));
  EXPECT_TRUE(c.at(1, 0).bold);
  EXPECT_EQ(c.at(2, 0).colour, (Rgb{255, 92, 138}));
  EXPECT_FALSE(c.at(2, 0).bold);
  Canvas plain(2, 1, nullptr);
  plain.draw_line(0, 0, 2, StyledLine::single("a", kError));
  EXPECT_FALSE(plain.at(0, 0).colour.has_value());
}

}  // namespace
}  // namespace zorvi::screen

namespace zorvi::screen {
namespace {

TEST(Frame, ChoiceShowsWhatFitsAndNoHighlightOnceCancelled) {
  ScreenState state = header_state();
  ScreenPrompt::Choice choice;
  // Index 0 would put the mark on option 1; the cancelled phase must suppress it, which the blanks
  // before "1." on row 14 show.
  choice.picker = PickerState{PickerState::Phase::Cancelled, 0, 12};
  choice.title = StyledLine::single("Pick", kStrong);
  for (int i = 0; i < 4; ++i) choice.details.push_back(StyledLine::single("detail", 0));
  for (int i = 1; i <= 12; ++i) choice.options.push_back("option " + std::to_string(i));
  state.prompt = ScreenPrompt{std::move(choice)};
  const Canvas c = layout_frame(state, 60, 20, Clock::now(), kUnix);
  // Half the console: a 10-row box, 8 rows inside: the four details and the first four options.
  EXPECT_EQ(c.at(0, 9).ch, U'╭');
  EXPECT_TRUE(row_text(c, 13).starts_with("│ detail ")) << row_text(c, 13);
  EXPECT_TRUE(row_text(c, 14).starts_with("│   1. option 1 ")) << row_text(c, 14);
  EXPECT_TRUE(row_text(c, 17).starts_with("│   4. option 4 ")) << row_text(c, 17);
  EXPECT_EQ(c.at(0, 18).ch, U'╰');
  EXPECT_FALSE(c.cursor.has_value());
}

// The text inside the sidebar on `row` (columns 2 to 33), without trailing spaces.
std::string sidebar_text(const Canvas& c, std::size_t row) {
  std::string out;
  // The 36-column sidebar less a border and a space on each side leaves these 32 columns.
  for (std::size_t x = 2; x < 34; ++x) {
    if (c.at(x, row).ch != 0) base::text::append_utf8(out, c.at(x, row).ch);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The sidebar's hint in place of agents: one too long for its 32 columns goes on at the next
// row, broken at a word, so every word of it shows.
TEST(Frame, SidebarHintWrapsAtAWord) {
  struct Case {
    std::string what;
    AgentsView agents;
    std::vector<std::string> want;
  };
  // "No open tasks. /agents add" takes 26 columns and " <what>" 7 more, 33 in all and one too
  // many, so the last word wraps whole. The unreadable hint is 28 columns and stays on one row.
  // The empty third row shows that nothing runs on further.
  const std::vector<Case> cases = {
      {"not known yet", AgentsNotKnown{}, {"No open tasks. /agents add", "<what>", ""}},
      {"no agents", std::vector<AgentRow>{}, {"No open tasks. /agents add", "<what>", ""}},
      {"unreadable", AgentsUnreadable{}, {"Could not be read right now.", "", ""}},
  };
  for (const auto& k : cases) {
    ScreenState state = header_state();
    state.agents = k.agents;
    const Canvas c = layout_frame(state, 110, 16, Clock::now(), kUnix);
    EXPECT_EQ(
        (std::vector<std::string>{sidebar_text(c, 4), sidebar_text(c, 5), sidebar_text(c, 6)}),
        k.want)
        << k.what;
  }
}

}  // namespace
}  // namespace zorvi::screen
