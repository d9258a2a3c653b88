// What the coding session sends the full screen's thread, and the records those messages carry.
//
// The session never draws on the full screen itself: it sends `ScreenUpdate`s over a channel to
// the screen thread, which owns every message from then on. A `ScreenPrompt` is a question put to
// the person; whoever takes a prompt down without the person's answer cancels it, so its sender
// always gets exactly one reply (or sees the one-shot closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/oneshot.h"
#include "coding/run_event.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

// One row of the agents panel and card: an agent of the bar or one step of its plan. Its state
// is drawn with `status_mark` (0 waiting, 1 running, 2 done, 3 failed, 4 ended, 5 paused, 6 not
// known).
using AgentRow = coding::CardRow;

inline std::uint8_t row_mark(const AgentRow& row) { return static_cast<std::uint8_t>(row.state); }

// One entry of the conversation transcript; laid out by `layout_item` at any width.
struct TranscriptItem {
  // One row, cut to the width with an ellipsis, never wrapped.
  struct Line {
    StyledLine line;
    bool operator==(const Line&) const = default;
  };
  // Wrapped at word boundaries; continuation rows indented by `indent` columns.
  struct Hanging {
    StyledLine line;
    std::size_t indent = 0;
    bool operator==(const Hanging&) const = default;
  };
  // A rounded box around the rows, the title set into its top border.
  struct Block {
    std::vector<StyledLine> rows;
    std::optional<StyledLine> title;
    Style style = kDim;
    bool operator==(const Block&) const = default;
  };
  // The agents card as it stood at `at` (Unix seconds; due times are measured from it).
  struct AgentRows {
    std::vector<AgentRow> agents;
    std::int64_t at = 0;
    bool operator==(const AgentRows&) const = default;
  };
  struct Blank {
    bool operator==(const Blank&) const = default;
  };

  using Value = std::variant<Line, Hanging, Block, AgentRows, Blank>;
  Value value;

  static TranscriptItem line(StyledLine l) { return {Line{std::move(l)}}; }
  static TranscriptItem hanging(StyledLine l, std::size_t indent) {
    return {Hanging{std::move(l), indent}};
  }
  static TranscriptItem blank() { return {Blank{}}; }
  bool operator==(const TranscriptItem&) const = default;
};

// The selection of a `Choice`: the highlighted answer while choosing, then chosen or cancelled.
struct PickerState {
  enum class Phase : std::uint8_t { Choosing, Chosen, Cancelled };
  Phase phase = Phase::Cancelled;
  std::size_t index = 0;  // below count while Choosing or Chosen
  std::size_t count = 0;

  // Choosing with the highlight at min(initial, count - 1); Cancelled over no answers.
  static PickerState start(std::size_t count, std::size_t initial);
  bool operator==(const PickerState&) const = default;
};

// A place in a session screen's count of Ctrl-C. A stop made from it is raised by a Ctrl-C counted
// past it, never by one counted before, however soon after the place the Ctrl-C came. The count
// starts at 0 when the screen opens and only grows.
struct CtrlCMark {
  // Full screen: its stop watch's version (every Ctrl-C it takes as a stop). Inline screen: its
  // interrupt watch's count (SIGINT, and Ctrl-C typed as keys that no read took) plus its stop
  // watch's version (Ctrl-C a read took as a stop: at a question of a running turn, or at a
  // request prompt that counts it).
  std::uint64_t pressed = 0;
  bool operator==(const CtrlCMark&) const = default;
};

// Where an entered line came from: typed in this terminal, or a message of the Terminal page
// (attach's among them), which is answered there.
enum class EnteredFrom : std::uint8_t { Terminal, Page };

// What the person entered, as one value: the text, and where its Enter stands in the screen's
// count of Ctrl-C (for a request from the Terminal page, where the session took it). Whatever is
// made for it, a turn's stop or a command's wait, counts Ctrl-C from `mark`, so that a Ctrl-C
// typed after the Enter is that entry's however soon it came.
struct EnteredLine {
  std::string text;
  CtrlCMark mark = {};
  // The id of the Terminal page's (or attach's) message this is: it goes on the request posted for
  // it and names the work it starts. Never on what the person typed here.
  std::optional<std::string> message_id = std::nullopt;
  EnteredFrom from = EnteredFrom::Terminal;
  bool operator==(const EnteredLine&) const = default;
};

struct ScreenPrompt {
  // Pick one of `options` (shown numbered from 1); the reply is the index or none.
  struct Choice {
    PickerState picker;
    StyledLine title;
    std::vector<StyledLine> details;
    std::vector<std::string> options;
    base::OneShotSender<std::optional<std::size_t>> reply;
    Style style = kLabel;
    // Asked by a running turn (an approval or a proposal): Ctrl-C then stops the turn, and the
    // session takes the question down, instead of cancelling the choice.
    bool of_turn = false;
  };
  // The session's next request; none when the person leaves.
  struct ReadLine {
    // Ctrl-C on an empty line is asked of the screen's owner of Ctrl-C as it comes: one that
    // something entered before takes (a message sent to a followed session that has not begun on
    // it) is counted as a stop for it, as when no prompt is open (the status row says it is kept,
    // see CtrlCKept); any other gets the hint to leave.
    base::OneShotSender<std::optional<EnteredLine>> reply;
    // What the asker does with the line entered may end the program (the session's /exit): no
    // key after its Enter is read until the asker has decided (ScreenState::keys_wait_for_asker).
    bool keys_wait_for_asker = false;
  };
  // A typed answer; the empty text means no answer.
  struct Question {
    StyledLine label;
    base::OneShotSender<std::string> reply;
    // Asked by a running turn (the follow-up of a declined step): Ctrl-C stops the turn, as at the
    // turn's choices, instead of answering the empty text.
    bool of_turn = false;
  };

  using Value = std::variant<Choice, ReadLine, Question>;
  Value value;

  // Answers with no answer (Choice and ReadLine: none; Question: the empty text) and consumes the
  // prompt. A reply whose receiver has gone is dropped silently.
  void cancel() &&;
  // A Choice or a Question, answered only by keys pressed after it is shown: as the screen opens
  // one, it takes the keys typed ahead as typed before it, never as its answer. The request
  // prompt (ReadLine) keeps them; they are the next request.
  bool is_question() const { return !std::holds_alternative<ReadLine>(value); }
};

struct GitState {
  std::string branch;
  std::uint64_t changed = 0;
  bool operator==(const GitState&) const = default;
};

// The session mode as the screens carry it: 0 plan, 1 manual, 2 auto.
using ModeNumber = std::uint8_t;

struct ScreenUpdate {
  struct Header {
    std::string folder;
    std::string model;
    std::string third;
    std::optional<GitState> git;
  };
  struct Model {
    std::string model;
  };
  struct Line {
    TranscriptItem item;
  };
  // None: the agents could not be read.
  struct Agents {
    std::optional<std::vector<AgentRow>> agents;
  };
  struct Busy {
    bool busy = false;
  };
  struct Remote {
    bool on = false;
  };
  struct Mode {
    ModeNumber mode = 0;
  };
  struct Budget {
    std::optional<std::string> text;
  };
  // Opens the prompt; a prompt already open is cancelled first.
  struct Ask {
    ScreenPrompt prompt;
  };
  // Takes the open prompt down and cancels it. With `mark`, answers where the prompt went in the
  // count of Ctrl-C: every Ctrl-C typed before, also one not read yet, is handled first (at the
  // prompt, which is still open), so only those pressed later count past the mark.
  struct Withdraw {
    std::optional<base::OneShotSender<CtrlCMark>> mark;
  };
  // How a program that keeps a Ctrl-C for work that has not begun (attach keeps one for a
  // message the followed session has not begun on) stands with Ctrl-C, for the status row.
  // `kept`: a Ctrl-C is kept; the row says so, whatever keys and busy changes come, until this is
  // sent again without it. `stopping`: a stop just went to the running work, and the row says
  // "Stopping…" as after a Ctrl-C that stops it. Whose a Ctrl-C is as it is pressed, the screen
  // asks of its owner of Ctrl-C.
  struct CtrlCKept {
    bool kept = false;
    bool stopping = false;
    bool operator==(const CtrlCKept&) const = default;
  };
  // The asker took up the line entered at its request prompt and work that a Ctrl-C stops
  // begins: the keys typed after its Enter are read again, in order, its stop among them.
  struct ReadOn {};
  struct Shutdown {};

  using Value = std::variant<Header, Model, Line, Agents, Busy, Remote, Mode, Budget, Ask, Withdraw,
                             CtrlCKept, ReadOn, Shutdown>;
  Value value;
};

using ScreenSender = base::Sender<ScreenUpdate>;
using ScreenReceiver = base::Receiver<ScreenUpdate>;

// A detached way for another task (the remote link) to print plain lines on the session screen.
class ScreenPrinter {
 public:
  using ShowFn = std::function<void(const TranscriptItem& item)>;

  // Through the full screen's channel.
  static ScreenPrinter channel(ScreenSender sender);
  // Through a function that shows an item (inline screen, or one that discards: no screen).
  static ScreenPrinter items(ShowFn show);

  // Prints `text` as one dim note, wrapped at its words where the screen is narrower than it (so
  // a hint at its end is never cut): an item on the channel (dropped when the screen has gone),
  // or handed to the function.
  void print_line(std::string_view text) const;
  // Sets the status bar's remote mark on the full screen; the other screens have none.
  void set_remote_mark(bool on) const;

 private:
  mutable std::optional<ScreenSender> channel_;  // sending does not change the printer
  ShowFn show_;
};

}  // namespace zorvi::screen
