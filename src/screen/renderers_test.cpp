/*
 * Checks the renderers against golden texts that spell out each span's style number together with
 * its characters, so a change of colour fails as surely as a change of wording. The overloads of
 * styled build these texts from the inside out: spans into a line, lines into an item, and vectors
 * element by element. Most tests compare whole results this way, while the step label, duration
 * and box tests also compare plain text or display widths. Times are passed in as fixed numbers,
 * so no result depends on the clock.
 */
#include "screen/renderers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "coding/mode_guard.h"
#include "coding/tool_call.h"
#include "screen/text_width.h"

namespace zorvi::screen {
namespace {

// A line as "[style]text" per span, so a golden text shows styles as well as characters.
std::string styled(const StyledLine& line) {
  // Span borders show up in the text too: two neighbouring spans of the same style print their
  // style number twice, so splitting or joining spans changes the golden text.
  std::string out;
  for (const Span& span : line.spans()) out += "[" + std::to_string(span.style) + "]" + span.text;
  return out;
}

// An item as one golden text: its kind, then its line(s).
std::string styled(const TranscriptItem& item) {
  // The visitor names its return type because its branches return both std::string and string
  // literals. Each alternative gets its own prefix, so a hanging item never compares equal to a
  // plain line with the same text.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TranscriptItem::Line>) {
          return "line " + styled(v.line);
        } else if constexpr (std::is_same_v<T, TranscriptItem::Hanging>) {
          return "hang" + std::to_string(v.indent) + " " + styled(v.line);
        } else if constexpr (std::is_same_v<T, TranscriptItem::Blank>) {
          return "blank";
        } else if constexpr (std::is_same_v<T, TranscriptItem::Block>) {
          std::string out =
              "block" + std::to_string(v.style) + " " + (v.title ? styled(*v.title) : "");
          for (const auto& row : v.rows) out += " | " + styled(row);
          return out;
        } else {
          // Whatever alternative remains is reduced to one word; its content is not compared.
          return "agents";
        }
      },
      item.value);
}

std::vector<std::string> styled(const std::vector<TranscriptItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(styled(item));
  return out;
}

std::vector<std::string> styled(const std::vector<StyledLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(styled(line));
  return out;
}

using Lines = std::vector<std::string>;

TEST(Renderers, RequestAnswerAndNote) {
  // The newline at the end of the request closes the second line and adds no empty third row.
  EXPECT_EQ(styled(request_lines("fix the build\nand test\n")),
            (Lines{"blank", "hang5 [3]YOU  [1]fix the build", "hang5 [3]     [1]and test"}));
  // The "\r\n" counts as one line end, with no carriage return left in the row.
  EXPECT_EQ(styled(answer_items("done\r\nsee above")),
            (Lines{"blank", "hang2 [4]✓ [0]done", "hang2 [0]  [0]see above", "blank"}));
  EXPECT_EQ(styled(note_item("model: m")), "hang4 [2]  model: m");
  // Control characters of outside text never reach the terminal.
  EXPECT_EQ(styled(note_item("a\x1b[2Jb")), "hang4 [2]  a [2Jb");
}

TEST(Renderers, StepMarksAndPadding) {
  // The second line of the detail is dropped, and "Read" is filled from 4 to 8 columns.
  EXPECT_EQ(styled(step_items("Read", "src/main\nmore", "")),
            (Lines{"line [3]● [1]Read    [0]src/main"}));
  EXPECT_EQ(styled(step_items("Delegate", "task", "")), (Lines{"line [7]● [1]Delegate [0]task"}));
  EXPECT_EQ(styled(step_items("Run", "make", "in src")),
            (Lines{"line [5]● [1]Run     [0]make[2]  in src"}));
  // An empty detail leaves no empty span behind, so the text ends with the padded label.
  EXPECT_EQ(styled(step_items("Edit", "", "")), (Lines{"line [5]● [1]Edit    "}));
}

// Every label a step line can show stands apart from its argument: the label of each tool call
// (the tools the program knows and one it does not), and labels of a followed session, which the
// attach view shows as they come, of any length. Up to 7 columns the arguments share one column;
// a label that fills the 8 or more is followed by a space.
TEST(Renderers, EveryStepLabelStandsApartFromItsArgument) {
  std::vector<std::string> labels;
  for (const char* tool : {"run", "task", "search", "read_file", "edit_file", "list_files",
                           "write_file", "repeat.propose", "subagent.promote", "no_such_tool"}) {
    // The labels come from the same function that names real tool calls, here with empty
    // arguments, so a renamed label is caught by the comparison below.
    labels.push_back(coding::tool_call_label(coding::ToolInvocation{tool, {}}).label);
  }
  ASSERT_EQ(labels, (std::vector<std::string>{"Run", "Delegate", "Search", "Read", "Edit", "List",
                                              "Write", "Repeat", "Promote", "Unknown"}))
      << "a label was added: it belongs in this table";
  // These cover widths 0, 7, 9, 8 and well over 8. The fourth has four characters of two columns
  // each, 12 bytes in all, so padding by bytes or by characters would treat it wrongly.
  for (const char* outside : {"", "Seven77", "Delegated", "委任作業", "A label of many words"}) {
    labels.push_back(outside);
  }
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    const std::vector<TranscriptItem> items = step_items(label, "ARG", "");
    ASSERT_EQ(items.size(), 1u);
    const std::string text = std::get<TranscriptItem::Line>(items[0].value).line.text();
    const std::size_t width = display_width(label);
    const std::string want = "● " + label + std::string(width < 8 ? 8 - width : 1, ' ') + "ARG";
    EXPECT_EQ(text, want);
    // Cuts the padded label out of the expected line: "● " takes 4 bytes in UTF-8 and "ARG" takes
    // 3, hence the offset of 4 and the length shortened by 7.
    EXPECT_EQ(step_label(label), want.substr(4, want.size() - 7));
  }
}

TEST(Renderers, ResultShowsFirstNonBlankLineAndCount) {
  // The empty lines before "ok" are skipped, and the one after it is not counted, which leaves
  // "more" and "stuff".
  EXPECT_EQ(styled(result_items("\n\nok\n\nmore\nstuff", false)),
            (Lines{"line [4]  ✓ [0]ok", "line [2]    … 2 more lines"}));
  // The spaces around the shown line survive: blankness decides which line is picked, but the line
  // itself is not trimmed.
  EXPECT_EQ(styled(result_items("  bad  \nx", true)),
            (Lines{"line [6]  ✗ [6]  bad  ", "line [2]    … 1 more line"}));
  EXPECT_TRUE(result_items(" \n\t\n", false).empty());
  EXPECT_TRUE(result_items("", true).empty());
}

TEST(Renderers, DiffIsNumberedAndShortened) {
  std::vector<std::string> removed;
  // 13 lines is one more than the limit, the smallest input that gets shortened.
  for (int i = 0; i < 13; ++i) removed.push_back("r" + std::to_string(i));
  const Lines rows = styled(diff_rows(10, removed, {"new"}));
  // 12 removed rows, 1 added row and the note make 14. The removed rows run from 10 to 21, and the
  // added one starts again at 10.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[0], "line [2]      10 [6]- r0");
  EXPECT_EQ(rows[11], "line [2]      21 [6]- r11");
  EXPECT_EQ(rows[12], "line [2]      10 [4]+ new");
  EXPECT_EQ(rows[13], "line [2]         … longer change, shortened here");
  EXPECT_EQ(styled(diff_line(7, "+", "x", kSuccess)), "line [2]       7 [4]+ x");
  EXPECT_EQ(styled(diff_rows(5, {}, {})), Lines{});
}

TEST(Renderers, ChecklistAndStatusMarks) {
  const std::vector<agent::PlanItem> items = {{"s1", "read", agent::PlanStatus::Done},
                                              {"s2", "edit", agent::PlanStatus::Active},
                                              {"s3", "test", agent::PlanStatus::Failed},
                                              {"s4", "ship", agent::PlanStatus::Pending}};
  EXPECT_EQ(styled(checklist_rows("Fix it", items)),
            (Lines{"[1]Fix it", "[4]✓ [2]read", "[7]● [1]edit", "[6]✗ [0]test", "[2]○ [0]ship"}));
  EXPECT_EQ(checklist_rows("", {}).size(), 0u);
  // Besides the five named states, 0, 6 and 200 check that any other number falls back to the
  // waiting mark.
  const std::vector<std::pair<std::uint8_t, Span>> marks = {
      {0, {"○ ", kDim}}, {1, {"● ", kAccent}},  {2, {"✓ ", kSuccess}}, {3, {"✗ ", kError}},
      {4, {"– ", kDim}}, {5, {"‖ ", kWorking}}, {6, {"○ ", kDim}},     {200, {"○ ", kDim}}};
  // The state is a std::uint8_t, which a stream would print as a character, so it is cast to int
  // for the failure message.
  for (const auto& [state, span] : marks) EXPECT_EQ(status_mark(state), span) << int(state);
}

TEST(Renderers, BarChangeLines) {
  // The same row is changed step by step below, so each check builds on the fields set before it;
  // every BarChange holds the row as it was at that point.
  const std::int64_t now = 1'000'000;
  coding::CardRow row;
  row.text = "Nightly report";
  row.due = now + 3725;
  coding::BarChange added{coding::BarChange::Kind::Added, row};
  EXPECT_EQ(styled(bar_change_line(added, now)), "[3]+ [0]Nightly report[2]  1:02:05 left");

  row.state = coding::RowState::Working;
  row.percent = 40;
  row.due = now - 59;
  // Working maps to state 1, which gives the accent mark and a strong title; a due time 59 seconds
  // in the past reads "0:59 late".
  EXPECT_EQ(styled(bar_change_line({coding::BarChange::Kind::Changed, row}, now)),
            "[7]● [1]Nightly report[2]  40% · 0:59 late");
  row.state = coding::RowState::Ended;
  row.percent.reset();
  row.due.reset();
  EXPECT_EQ(styled(bar_change_line({coding::BarChange::Kind::Changed, row}, now)),
            "[2]– [2]Nightly report");
  row.state = coding::RowState::Paused;
  EXPECT_EQ(styled(bar_change_line({coding::BarChange::Kind::Changed, row}, now)),
            "[5]‖ [0]Nightly report");
  // The row is still Paused here, yet the result has the done mark: a row that left the list is
  // drawn without regard to its state.
  EXPECT_EQ(styled(bar_change_line({coding::BarChange::Kind::Left, row}, now)),
            "[4]✓ [2]Nightly report[2]  off the list");
}

TEST(Renderers, TaskLineCutsTheTitle) {
  RunningTask task{std::string(50, 'x'), 7, 100};
  // The 50 columns of the title become 39 and an ellipsis, 40 in all. Due at 100 and seen at 40
  // leaves 60 seconds, "1:00".
  EXPECT_EQ(styled(task_line(task, 40)), "[7]● [0]" + std::string(39, 'x') + "…[2] 7% · 1:00 left");
  EXPECT_EQ(styled(task_line({"t", std::nullopt, std::nullopt}, 0)), "[7]● [0]t");
}

TEST(Renderers, ShortDuration) {
  // The pairs cover equal times, both argument orders, the last second before days appear, and the
  // first day with an hour. The widest pair lies 2^64 - 1 apart and is clamped to 2^63 - 1 seconds
  // before it is split.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> cases = {
      {5, 5, "0:00"},
      {59, 0, "0:59"},
      {0, 3725, "1:02:05"},
      {86399, 0, "23:59:59"},
      {90061, 0, "1d 1h"},
      // Far-apart server times saturate instead of overflowing.
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
       "106751991167300d 15h"}};
  for (const auto& [a, b, want] : cases) EXPECT_EQ(short_duration(a, b), want) << a << " " << b;
}

TEST(Renderers, HeaderLine) {
  EXPECT_EQ(styled(header_line("zorvi", "", "", std::nullopt)), "[1]zorvi");
  // With all four parts present there are three separators, and a count of 1 takes the singular
  // "file".
  EXPECT_EQ(styled(header_line("zorvi", "m1", "plan", GitState{"main", 1})),
            "[1]zorvi[2]  ·  [2]model [3]m1[2]  ·  [0]plan[2]  ·  [2]branch [4]main[2]  1 file "
            "changed");
  EXPECT_EQ(styled(header_line("", "", "", GitState{"dev", 3})),
            "[2]branch [4]dev[2]  3 files changed");
  EXPECT_EQ(styled(header_line("", "", "", std::nullopt)), "");
}

TEST(Renderers, BoxRows) {
  // A width of 4 is raised to 6, which leaves exactly the 2 columns that "hi" needs.
  EXPECT_EQ(styled(box_rows(std::nullopt, {StyledLine::single("hi", kPlain)}, kDim, 4)),
            (Lines{"[2]╭────╮", "[2]│ [0]hi[2] │", "[2]╰────╯"}));
  const Lines titled =
      styled(box_rows(StyledLine::single("A long title", kStrong),
                      {StyledLine::single("row that is far too wide", kPlain)}, kLabel, 14));
  EXPECT_EQ(titled,
            (Lines{"[3]╭─ [1]A long…[3] ──╮", "[3]│ [0]row that…[0] [3] │", "[3]╰────────────╯"}));
  // Measures every row, borders included, with an empty content row that has to be filled entirely
  // with spaces.
  for (const auto& line : box_rows(StyledLine::single("t", kPlain), {StyledLine()}, kDim, 30)) {
    EXPECT_EQ(display_width(line), 30u);
  }
}

TEST(Renderers, OptionRows) {
  // Index 1 selects the second option, shown as number 2 in one accent span; the other row keeps
  // its dim number apart from its plain text.
  EXPECT_EQ(styled(option_rows({"Yes", "No"}, 1)), (Lines{"[2]  1.[0] Yes", "[7]› 2. No"}));
}

}  // namespace
}  // namespace zorvi::screen
