// Everything the full screen's frame is drawn from, owned by the screen thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sync/watch.h"
#include "os/held_keys.h"
#include "screen/ctrl_c_owner.h"
#include "screen/input_line.h"
#include "screen/messages.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

// The conversation as transcript items, with how far the view is scrolled up from the newest
// row (0: the view follows the newest rows).
class Transcript {
 public:
  // Appends an item. While the view is scrolled up, the scroll grows by the item's rows (laid
  // out at the last width), so the rows on show stay where they are.
  void push(TranscriptItem item);

  const std::vector<TranscriptItem>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  std::size_t scroll = 0;
  std::size_t width = 0;  // the text width of the last layout

  // The number of rows of item `i` at `width`. Items never change once pushed, so the counts
  // are kept for the width last asked for.
  std::size_t rows_of(std::size_t i, std::size_t width) const;
  // The rows of every item at `width`.
  std::size_t total_rows(std::size_t width) const;

 private:
  // Forgets the counts when they were made at another width.
  void count_at(std::size_t width) const;

  std::vector<TranscriptItem> items_;
  mutable std::vector<std::uint32_t> counts_;  // rows per item at counted_width_; 0: not yet
  mutable std::size_t counted_width_ = 0;
  mutable std::size_t total_ = 0;
  mutable std::size_t totalled_ = 0;  // items included in total_
};

// The agents panel before the first list arrives.
struct AgentsNotKnown {};
// The agent bar could not be read.
struct AgentsUnreadable {};
using AgentsView = std::variant<AgentsNotKnown, AgentsUnreadable, std::vector<AgentRow>>;

// The counter the screen thread increases on Ctrl-C while no prompt is open; the session's stop
// waits on it. Closed when the screen thread ends.
using StopWatch = base::Watch<std::uint64_t>;

struct ScreenState {
  InputLine input;
  // While a typed question is open, the line as it was when the question opened: what was typed
  // ahead is no answer; it is put back for the next request once the question closes.
  std::optional<InputLine> input_aside;
  // An Enter while no prompt was open ended a line of text in the input, which stays there: the
  // next text typed goes on a line of its own, so that the lines typed or pasted while no prompt
  // is open are never glued into one.
  bool line_break_due = false;
  bool line_break_due_aside = false;  // that of input_aside
  // Keys that wait for the request prompt, in the order typed: while neither a prompt is open
  // nor work runs (the session starting, or taking up what was just entered), the first key that
  // would end the request line (an Enter that sends text, Ctrl-D on an empty line) and every key
  // after it. The request prompt, or work starting, takes them up.
  os::HeldKeys held;
  // A question was put up and is not drawn yet: the keys typed until it shows are no answer.
  // Once it shows they are taken as typed before it.
  bool question_unshown = false;
  // A line entered at a request prompt whose asker decides what it does (the session, whose line
  // may end it) is on its way: no key is read until a prompt opens, work begins or the asker
  // reads on (ScreenUpdate::ReadOn). The keys after its Enter stay in the terminal meanwhile, for
  // whoever reads after the program when the line ended it.
  bool keys_wait_for_asker = false;
  std::optional<ScreenPrompt> prompt;
  std::string folder;
  std::string model;
  std::string third;
  std::optional<GitState> git;
  Transcript transcript;
  std::optional<std::string> budget;
  std::optional<StyledLine> notice;  // a one-off hint shown instead of the usual status
  // A Ctrl-C is kept for work that has not begun (ScreenUpdate::CtrlCKept, or as one is pressed).
  bool ctrl_c_kept = false;
  AgentsView agents = AgentsNotKnown{};
  std::optional<std::chrono::steady_clock::time_point> busy_since;
  std::shared_ptr<StopWatch> stop = std::make_shared<StopWatch>(0);
  // Whose each Ctrl-C counted in `stop` is: only one the running work's shows "Stopping…".
  std::shared_ptr<CtrlCOwner> ctrl_c = std::make_shared<CtrlCOwner>();
  const Theme* theme = nullptr;  // none: no colours
  std::size_t view_height = 10;
  bool closed = false;  // the screen can no longer draw
  std::optional<bool> remote;
  std::optional<ModeNumber> mode;
};

}  // namespace zorvi::screen
