// The transcript's look: what a request, a tool step, its result, a diff, a checklist, an answer,
// a note, an agent-bar change, a running task, the session header, a box and picker options look
// like as styled lines and transcript items. Every glyph, spacing and limit is fixed here; the
// transcript layout wraps the items to the screen's width later. Pure functions of their inputs
// (and of the time passed in).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plan.h"
#include "coding/run_event.h"
#include "screen/messages.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

// The agent-bar task the session works for, shown in the inline prompt's hint line.
struct RunningTask {
  std::string title;
  std::optional<std::uint8_t> percent;
  std::optional<std::int64_t> due;  // Unix seconds
};

std::vector<TranscriptItem> request_lines(std::string_view text);
std::vector<TranscriptItem> answer_items(std::string_view text);
TranscriptItem note_item(std::string_view text);
// "✗ " and the text, as a problem is shown.
TranscriptItem problem_item(std::string_view text);
// A step's label as it stands before its argument: padded to the 8 columns the labels share, and
// one that fills them or more followed by a space, so that no label ever touches its argument.
std::string step_label(std::string_view label);
// A tool step: its mark, the name as step_label pads it, the detail's first line, then the extra.
std::vector<TranscriptItem> step_items(std::string_view name, std::string_view detail,
                                       std::string_view extra);
// The first non-blank line of a result and how many non-blank lines follow it; nothing for an
// output without one.
std::vector<TranscriptItem> result_items(std::string_view output, bool failed);
// At most 12 removed and 12 added lines, each numbered from `first`.
std::vector<TranscriptItem> diff_rows(std::uint64_t first, const std::vector<std::string>& removed,
                                      const std::vector<std::string>& added);
TranscriptItem diff_line(std::uint64_t number, std::string_view marker, std::string_view text,
                         Style style);
StyledLine checklist_item_line(const agent::PlanItem& item);
std::vector<StyledLine> checklist_rows(std::string_view title,
                                       const std::vector<agent::PlanItem>& items);
// The mark of a display state: 1 running, 2 done, 3 failed, 4 ended, 5 paused, others waiting.
Span status_mark(std::uint8_t state);
StyledLine bar_change_line(const coding::BarChange& change, std::int64_t now);
StyledLine task_line(const RunningTask& task, std::int64_t now);
// |a - b| as "m:ss", "h:mm:ss" or "{d}d {h}h".
std::string short_duration(std::int64_t a, std::int64_t b);
StyledLine header_line(std::string_view folder, std::string_view model, std::string_view third,
                       const std::optional<GitState>& git);
// A rounded box exactly max(width, 6) columns wide, the title set into its top border.
std::vector<StyledLine> box_rows(const std::optional<StyledLine>& title,
                                 const std::vector<StyledLine>& rows, Style style,
                                 std::size_t width);
std::vector<StyledLine> option_rows(const std::vector<std::string>& options, std::size_t selected);
// Whole seconds since 1970 (0 before it).
std::int64_t unix_now();

}  // namespace zorvi::screen
