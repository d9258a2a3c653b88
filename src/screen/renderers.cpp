/*
 * Builds the rows of the transcript and of the session screen from plain values, without keeping
 * any state. Functions that return TranscriptItem wrap a styled line either as a single line or as
 * a hanging one, whose indent lets wrapped text line up under its beginning; the others return
 * bare styled lines for the caller to place. Small helpers carry the shared look: step_label pads
 * labels, status_mark picks glyphs, and due times go through short_duration. The current time is
 * passed in as an argument, and unix_now is the one function that reads the clock.
 */
#include "screen/renderers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/text/lines.h"
#include "base/text/white_space.h"
#include "screen/text_width.h"

namespace zorvi::screen {
namespace {

// Applies to each side of a diff by itself, so a diff gives at most 24 numbered rows plus the note
// that it was shortened.
constexpr std::size_t kDiffLimit = 12;

TranscriptItem line_item(StyledLine line) { return TranscriptItem::line(std::move(line)); }
TranscriptItem hanging_item(StyledLine line, std::size_t indent) {
  return TranscriptItem::hanging(std::move(line), indent);
}
TranscriptItem blank_item() { return TranscriptItem::blank(); }

// Repeats a whole string rather than a char, because the box glyphs take several bytes each in
// UTF-8.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// "{d} left" or "{d} late" for a due time seen at `now`.
std::string due_text(std::int64_t due, std::int64_t now) {
  // A due time equal to `now` still counts as left and reads "0:00 left".
  return fmt::format("{} {}", short_duration(due, now), due >= now ? "left" : "late");
}

}  // namespace

// The label stands on the first line, and later lines get five spaces instead, so all text starts
// in column 5. The hanging indent has the same 5 columns; change the label, the spaces and the
// indent together.
std::vector<TranscriptItem> request_lines(std::string_view text) {
  std::vector<TranscriptItem> items{blank_item()};
  bool first = true;
  for (std::string_view line : base::text::lines(text)) {
    items.push_back(
        hanging_item(StyledLine::single(first ? "YOU  " : "     ", kLabel).push(line, kStrong), 5));
    first = false;
  }
  return items;
}

// Works like request_lines with a two-column mark, and closes with a blank item as well, which
// sets the answer apart from what follows.
std::vector<TranscriptItem> answer_items(std::string_view text) {
  std::vector<TranscriptItem> items{blank_item()};
  bool first = true;
  for (std::string_view line : base::text::lines(text)) {
    StyledLine row = first ? StyledLine::single("✓ ", kSuccess) : StyledLine::single("  ", kPlain);
    items.push_back(hanging_item(std::move(row).push(line, kPlain), 2));
    first = false;
  }
  items.push_back(blank_item());
  return items;
}

// The text starts in column 2 but wrapped rows hang at 4, so a continuation can be told from a new
// note.
TranscriptItem note_item(std::string_view text) {
  return hanging_item(StyledLine::single(fmt::format("  {}", text), kDim), 4);
}

TranscriptItem problem_item(std::string_view text) {
  return hanging_item(StyledLine::single("✗ ", kError).push(text, kStrong), 2);
}

// Measures display columns, not bytes: "Read" is 4 wide and gets 4 spaces, while "Delegate" fills
// all 8 and gets the single separating space.
std::string step_label(std::string_view label) {
  constexpr std::size_t kColumns = 8;
  std::string padded(label);
  const std::size_t width = display_width(label);
  padded.append(width < kColumns ? kColumns - width : 1, ' ');
  return padded;
}

std::vector<TranscriptItem> step_items(std::string_view name, std::string_view detail,
                                       std::string_view extra) {
  // The mark's colour follows an exact match on the step's name; names not listed here keep the
  // label colour.
  Style mark = kLabel;
  if (name == "Run" || name == "Edit" || name == "Write") mark = kWorking;
  if (name == "Delegate") mark = kAccent;
  const std::vector<std::string_view> detail_lines = base::text::lines(detail);
  // An empty detail may give no lines at all, and front() on an empty vector is undefined, hence
  // the check before it is used.
  StyledLine line =
      StyledLine::single("● ", mark)
          .push(step_label(name), kStrong)
          .push(detail_lines.empty() ? std::string_view() : detail_lines.front(), kPlain);
  if (!extra.empty()) line.push(fmt::format("  {}", extra), kDim);
  return {line_item(std::move(line))};
}

std::vector<TranscriptItem> result_items(std::string_view output, bool failed) {
  const std::vector<std::string_view> all = base::text::lines(output);
  auto first = std::find_if(all.begin(), all.end(),
                            [](std::string_view l) { return !base::text::is_blank(l); });
  // This return must come before the count below, which starts at first + 1 and needs `first` to
  // point at a real line.
  if (first == all.end()) return {};
  std::vector<TranscriptItem> items;
  items.push_back(line_item(failed ? StyledLine::single("  ✗ ", kError).push(*first, kError)
                                   : StyledLine::single("  ✓ ", kSuccess).push(*first, kPlain)));
  // Blank lines are left out of the count, so "ok", an empty line and "more" report 1 more line,
  // not 2.
  const auto more = static_cast<std::size_t>(std::count_if(
      first + 1, all.end(), [](std::string_view l) { return !base::text::is_blank(l); }));
  if (more > 0) {
    items.push_back(line_item(StyledLine::single(
        fmt::format("    … {} more {}", more, more == 1 ? "line" : "lines"), kDim)));
  }
  return items;
}

// The number is right-aligned in 5 columns; a number with more digits is printed in full and
// pushes the text to the right.
TranscriptItem diff_line(std::uint64_t number, std::string_view marker, std::string_view text,
                         Style style) {
  return line_item(StyledLine::single(fmt::format("   {:>5} ", number), kDim)
                       .push(fmt::format("{} {}", marker, text), style));
}

std::vector<TranscriptItem> diff_rows(std::uint64_t first, const std::vector<std::string>& removed,
                                      const std::vector<std::string>& added) {
  std::vector<TranscriptItem> items;
  // Line numbers saturate instead of wrapping for a start near the top of the range.
  auto number = [first](std::size_t k) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Compares k with max - first, which cannot wrap, instead of testing first + k, which can.
    // With first at max - 1, the rows are numbered max - 1, max, max, and so on.
    return k > max - first ? max : first + k;
  };
  // Removed lines come first, then the added ones, and both count from `first`: 2 removed and 2
  // added lines from 10 are numbered 10, 11, 10, 11.
  for (std::size_t k = 0; k < std::min(removed.size(), kDiffLimit); ++k) {
    items.push_back(diff_line(number(k), "-", removed[k], kError));
  }
  for (std::size_t k = 0; k < std::min(added.size(), kDiffLimit); ++k) {
    items.push_back(diff_line(number(k), "+", added[k], kSuccess));
  }
  // One note covers both sides, and it appears as soon as either of them was cut.
  if (removed.size() > kDiffLimit || added.size() > kDiffLimit) {
    items.push_back(
        line_item(StyledLine::single("         … longer change, shortened here", kDim)));
  }
  return items;
}

// Pending leaves the switch and shares the last return, which also gives a value outside the enum
// a row.
StyledLine checklist_item_line(const agent::PlanItem& item) {
  switch (item.status) {
    case agent::PlanStatus::Active:
      return StyledLine::single("● ", kAccent).push(item.text, kStrong);
    case agent::PlanStatus::Done:
      return StyledLine::single("✓ ", kSuccess).push(item.text, kDim);
    case agent::PlanStatus::Failed:
      return StyledLine::single("✗ ", kError).push(item.text, kPlain);
    case agent::PlanStatus::Pending:
      break;
  }
  return StyledLine::single("○ ", kDim).push(item.text, kPlain);
}

// An empty title adds no row, so an empty title with no items gives an empty result.
std::vector<StyledLine> checklist_rows(std::string_view title,
                                       const std::vector<agent::PlanItem>& items) {
  std::vector<StyledLine> rows;
  if (!title.empty()) rows.push_back(StyledLine::single(title, kStrong));
  for (const agent::PlanItem& item : items) rows.push_back(checklist_item_line(item));
  return rows;
}

// Each mark is one glyph and a space, so texts behind different marks start in the same column.
Span status_mark(std::uint8_t state) {
  switch (state) {
    case 1:
      return {"● ", kAccent};
    case 2:
      return {"✓ ", kSuccess};
    case 3:
      return {"✗ ", kError};
    case 4:
      return {"– ", kDim};
    case 5:
      return {"‖ ", kWorking};
    default:
      return {"○ ", kDim};
  }
}

// Added shows the due time but no percentage, Changed shows both when present, and Left falls out
// of the switch to the closing row, which ignores the row's state, percentage and due time.
StyledLine bar_change_line(const coding::BarChange& change, std::int64_t now) {
  const coding::CardRow& row = change.row;
  switch (change.kind) {
    case coding::BarChange::Kind::Added: {
      StyledLine line = StyledLine::single("+ ", kLabel).push(row.text, kPlain);
      if (row.due) line.push(fmt::format("  {}", due_text(*row.due, now)), kDim);
      return line;
    }
    case coding::BarChange::Kind::Changed: {
      // The same number picks the mark and the title's style: 1 makes the title strong, 2 and 4
      // dim it, and the rest leave it plain.
      const std::uint8_t state = row_mark(row);
      std::vector<std::string> parts;
      if (row.percent) parts.push_back(fmt::format("{}%", *row.percent));
      if (row.due) parts.push_back(due_text(*row.due, now));
      const Span mark = status_mark(state);
      Style title = kPlain;
      if (state == 1) title = kStrong;
      if (state == 2 || state == 4) title = kDim;
      StyledLine line = StyledLine::single(mark.text, mark.style).push(row.text, title);
      // The parts are gathered first so that the separator stands just between two of them: "40% ·
      // 0:59 late" with both, "40%" with one.
      if (!parts.empty()) line.push(fmt::format("  {}", fmt::join(parts, " · ")), kDim);
      return line;
    }
    case coding::BarChange::Kind::Left:
      break;
  }
  return StyledLine::single("✓ ", kSuccess).push(row.text, kDim).push("  off the list", kDim);
}

// Only the title is cut, to 40 columns with the ellipsis included; the percentage and due time
// after it stay whole however long the title is.
StyledLine task_line(const RunningTask& task, std::int64_t now) {
  StyledLine line = StyledLine::single("● ", kAccent)
                        .append(truncate_to_width(StyledLine::single(task.title, kPlain), 40));
  std::string tail;
  if (task.percent) tail += fmt::format(" {}%", *task.percent);
  if (task.due) tail += fmt::format(" · {}", due_text(*task.due, now));
  line.push(tail, kDim);
  return line;
}

// The order of the arguments does not matter. For example, 3725 seconds give h = 1, m = 62 % 60 =
// 2 and r = 5, so "1:02:05"; 90061 seconds give 1 day and 25 % 24 = 1 hour, so "1d 1h".
std::string short_duration(std::int64_t a, std::int64_t b) {
  // |a - b| computed without overflow, saturating at the largest signed value.
  const std::uint64_t diff = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                    : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  const std::uint64_t s = std::min<std::uint64_t>(
      diff, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const std::uint64_t h = (s / 3600) % 24;
  const std::uint64_t m = (s / 60) % 60;
  const std::uint64_t r = s % 60;
  // Days have to be tested first, since h has already lost its whole days: at exactly 86400
  // seconds h, m and r are all 0, and the later branches would print "0:00" instead of "1d 0h".
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, h);
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, r);
  return fmt::format("{}:{:02}", m, r);
}

// Collects the parts that are present before joining them, so a missing one leaves no stray
// separator. With nothing to show the line is empty.
StyledLine header_line(std::string_view folder, std::string_view model, std::string_view third,
                       const std::optional<GitState>& git) {
  std::vector<StyledLine> parts;
  if (!folder.empty()) parts.push_back(StyledLine::single(folder, kStrong));
  if (!model.empty()) parts.push_back(StyledLine::single("model ", kDim).push(model, kLabel));
  if (!third.empty()) parts.push_back(StyledLine::single(third, kPlain));
  if (git) {
    parts.push_back(StyledLine::single("branch ", kDim)
                        .push(git->branch, kSuccess)
                        .push(fmt::format("  {} {} changed", git->changed,
                                          git->changed == 1 ? "file" : "files"),
                              kDim));
  }
  StyledLine line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line.push("  ·  ", kDim);
    line.append(std::move(parts[i]));
  }
  return line;
}

// Every row adds up to w columns. The title row takes 3 for its left corner, t for the title, 1
// space, w - t - 5 of fill and 1 for the corner; a content row takes 2 for each border and w - 4
// between them.
std::vector<StyledLine> box_rows(const std::optional<StyledLine>& title,
                                 const std::vector<StyledLine>& rows, Style style,
                                 std::size_t width) {
  // The floor of 6 keeps the unsigned w - 6 and w - 4 below from wrapping round. At that width a
  // title has no columns left and a row has 2.
  const std::size_t w = std::max<std::size_t>(width, 6);
  const std::size_t inner = w - 2;
  std::vector<StyledLine> out;
  out.reserve(rows.size() + 2);
  if (title) {
    StyledLine cut = truncate_to_width(*title, w - 6);
    const std::size_t t = display_width(cut);
    const std::size_t fill = inner > t + 3 ? inner - t - 3 : 0;
    out.push_back(StyledLine::single("╭─ ", style)
                      .append(std::move(cut))
                      .push(" " + repeat("─", fill) + "╮", style));
  } else {
    out.push_back(StyledLine::single("╭" + repeat("─", inner) + "╮", style));
  }
  for (const StyledLine& row : rows) {
    StyledLine cut = truncate_to_width(row, w - 4);
    const std::size_t used = display_width(cut);
    // The padding cannot go negative, because the row was cut to w - 4 columns just before. It is
    // plain, so the border's style does not spread into it.
    out.push_back(StyledLine::single("│ ", style)
                      .append(std::move(cut))
                      .push(std::string(w - used - 4, ' '), kPlain)
                      .push(" │", style));
  }
  out.push_back(StyledLine::single("╰" + repeat("─", inner) + "╯", style));
  return out;
}

// `selected` counts from 0 while the numbers shown count from 1; an index past the end marks no
// option. Both prefixes are two columns wide, so the text does not shift when the selection moves.
std::vector<StyledLine> option_rows(const std::vector<std::string>& options, std::size_t selected) {
  std::vector<StyledLine> rows;
  rows.reserve(options.size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i == selected) {
      rows.push_back(StyledLine::single(fmt::format("› {}. {}", i + 1, options[i]), kAccent));
    } else {
      rows.push_back(
          StyledLine::single(fmt::format("  {}.", i + 1), kDim).push(" " + options[i], kPlain));
    }
  }
  return rows;
}

// A clock set before 1970 would give a negative count, which is raised to 0.
std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace zorvi::screen
