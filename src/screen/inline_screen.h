// The session screen that prints into the console's normal scrollback.
//
// Used when the full screen is not: a small console, ZORVI_SCREEN=inline, or no terminal. It
// prints transcript items as they arrive, shows a spinner line while the agent works, and reads
// requests, typed answers and choices on the lines below. There is no screen thread: callers
// call it directly from their tasks; the reads block and run on tasks of their own.
//
// One output lock serialises everything written to the console (items, printer lines, the
// spinner, the input area): a line printed while the person types appears above the input,
// which is drawn again below it, and the spinner's line is erased before anything else is
// printed. Keys are read in raw mode with bracketed paste on, only inside the reads; every way
// out of a read leaves raw mode again (at a prompt whose asker decides what its line does, a Ctrl-C
// there reads on in the same mode, and its line leaves it once the asker reads on:
// InlineScreen::AfterLine). The keys that wait together (a paste the terminal does not mark) are
// all applied before the input is drawn again, once.
//
// A question (`choose`, `read_line`, `read_turn_line`) is answered only by keys pressed after it
// is shown: whenever standard input is a terminal, whatever standard output is, what was typed
// ahead while the agent worked is dropped as it opens. The request prompt keeps typed-ahead keys;
// they are the next request. Before the first request prompt has opened (the session starting),
// what was typed ahead of a question is kept for that prompt instead: a line typed there is the
// first request, whatever was asked first.
//
// Outside raw mode the console sends Ctrl-C as SIGINT. The screen holds the console's interrupt
// watch for its whole life, so that no SIGINT ends the program while it is open, however many
// come and whenever they come: what an interrupt means is decided by whoever compares the
// watch's count (a request's stop, the prompt), never by which watch happened to live. A Ctrl-C
// typed while keys are read but after the last key a read took (right after a request's Enter)
// is counted by the watch as the read ends (for a line whose asker decides, once it reads on), as
// if it had come as SIGINT: keys and signals make one count, in the order they were typed. When
// lines are read instead of keys (standard output is no terminal), Ctrl-C is one of the keys while
// a line is read from a terminal, as in raw mode: it ends the line it is typed on, so that Enter
// and Ctrl-C come in the order they were typed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/task.h"
#include "os/console.h"
#include "os/held_keys.h"
#include "os/signals.h"
#include "os/terminal.h"
#include "screen/ctrl_c_owner.h"
#include "screen/input_line.h"
#include "screen/messages.h"
#include "screen/screen_state.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

// What the inline screen needs of the console. `posix_inline_console` gives the real one over
// standard input and output; tests use a fake.
class InlineConsole {
 public:
  // Held while keys are read, until it is destroyed.
  class KeyMode {
   public:
    virtual ~KeyMode() = default;
    // The last step before the mode ends, for a reader that must miss no Ctrl-C: the console
    // sends Ctrl-C as SIGINT again, and every Ctrl-C typed in the mode and not yet read is taken
    // out of the keys typed ahead (the others stay for the next read) and counted in the answer.
    // Each Ctrl-C typed after the last key read is thus counted here or comes as a signal.
    virtual std::uint64_t hand_ctrl_c_to_signals() = 0;
  };
  // Raw mode and bracketed paste. The keys typed before it came on, in the console's own mode,
  // are read first, a line the console cut among them marked so (os::Terminal::read_typed_lines).
  class RawMode : public KeyMode {};
  // Lines read from a terminal with Ctrl-C as one of their keys (os::LineKeys).
  class LineMode : public KeyMode {};

  virtual ~InlineConsole() = default;
  // True when standard input and standard output are both terminals.
  virtual bool interactive() = 0;
  // True when standard input is a terminal (standard output may be a file or a pipe).
  virtual bool input_is_terminal() = 0;
  // The console's size; none when it cannot be read (or standard output is no terminal).
  virtual std::optional<os::TerminalSize> size() = 0;
  // Writes to standard output. Printing is best effort: a failure is reported, never thrown.
  virtual bool write(std::string_view bytes) = 0;
  // Raw mode with bracketed paste; none when it cannot be entered.
  virtual std::unique_ptr<RawMode> enter_raw() = 0;
  // The next key, paste or resize, waiting at most `timeout` (only while raw); none on time-out.
  virtual std::expected<std::optional<os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) = 0;
  // Takes the keys typed and not yet read, raw or not, but for the Ctrl-C among them: those stay
  // to be read (os::Terminal::take_typed_ahead, leaving Ctrl-C). The lines kept by a line mode
  // are dropped.
  virtual std::vector<os::TerminalEvent> take_typed_ahead() = 0;
  // Takes the Ctrl-C out of the keys typed and not yet read and answers how many there were; the
  // other keys stay (os::Terminal::take_typed_ahead_ctrl_c).
  virtual std::uint64_t take_typed_ahead_ctrl_c() = 0;
  // Ctrl-C as one of the keys of the lines read from standard input, a terminal; none when
  // standard input is no terminal or its settings cannot be changed.
  virtual std::unique_ptr<LineMode> enter_line_mode() = 0;
  // One line of standard input, its text without its end (a line feed, a carriage return before
  // it, or a Ctrl-C read as a key) and invalid UTF-8 replaced; none at the end of input or on an
  // error. Waits watch the current task's stop token. A line ends with Ctrl-C only in line mode;
  // lines that hand_ctrl_c_to_signals took out of the terminal and kept come first, but for those
  // a Ctrl-C or Ctrl-Z has discarded since, as the terminal would have (os::LineKeys).
  virtual std::optional<os::TypedLine> read_plain_line() = 0;
  // The environment variable COLUMNS (none when unset or not UTF-8).
  virtual std::optional<std::string> columns_variable() = 0;
  // While the returned watch lives, Ctrl-C typed outside raw mode (SIGINT) is counted by it
  // instead of ending the program; none when this console sends no such signal. The screen asks
  // once, when it is made, and holds the watch until it is destroyed.
  virtual std::unique_ptr<os::InterruptWatch> watch_interrupts() { return nullptr; }
  // Whether a turn runs: only then are the lines typed while no read of keys is on taken out of
  // the terminal as they end (so that a long one keeps its leading part); what is typed after the
  // last prompt of a session stays in the terminal for whoever reads it next.
  virtual void turn_runs(bool /*running*/) {}
  // Whether a read of keys in raw mode may take more of what waits in the console than the key
  // being decoded (os::Terminal::read_ahead); each raw mode starts with it on. Off, what follows
  // an Enter stays in the console until the next key is asked for.
  virtual void read_ahead(bool /*on*/) {}
};

// The console over standard input and output; an error when lines cannot be read from standard
// input (os::check_console_input).
std::expected<std::unique_ptr<InlineConsole>, std::error_code> posix_inline_console();

// The rows of `line` the inline screen draws beside a prompt `prompt_width` columns wide on a
// console of `console` size (80 x 24 when unknown): laid out at the columns right of the prompt
// but one (at least 10), at most as many rows as the console has but one, the cursor's row
// among them. A key costs time in the rows drawn, not in the length of the text.
InputLayout inline_input_layout(const InputLine& line, std::size_t prompt_width,
                                std::optional<os::TerminalSize> console);

struct InlineTimings {
  std::chrono::milliseconds key_wait{100};      // each wait for a key before the stop flag is seen
  std::chrono::milliseconds spinner_tick{100};  // between two frames of the spinner
  std::chrono::milliseconds redraw{100};        // between two draws while keys keep coming
};

// A choice as the inline picker shows it.
struct InlineChoice {
  StyledLine title;
  std::vector<StyledLine> details;
  std::vector<std::string> options;
  Style style = kLabel;
  // Asked by a running turn: Ctrl-C then asks to stop the turn (see `stop_watch`), and the choice
  // stays open until the stop takes it down, instead of being cancelled.
  bool of_turn = false;
};

class InlineScreen {
 public:
  // What becomes of the keys typed after the line a request prompt took (its Enter, or Ctrl-D on
  // an empty line).
  enum class AfterLine : std::uint8_t {
    // They are read as the prompt ends, the Ctrl-C among them counted after it.
    Read,
    // The asker decides what the line does, and it may end the program (the session's /exit): no
    // key after it is read until the asker reads on (`read_keys_on`) or another read of keys
    // begins. Until then the console stays as the prompt had it, so that a Ctrl-C typed meanwhile
    // is one of those keys; the screen dropped before that leaves them all in the terminal, for
    // what runs after the program. A Ctrl-C at the prompt takes itself alone too: the keys after
    // it are read as the prompt goes on, one by one, so that those after such a line stay unread.
    WaitForAsker,
  };

  // What `read_request` ended with.
  struct Request {
    enum class Kind { Text, None, Stopped };
    Kind kind = Kind::None;
    std::string text;
    // Text: where its Enter stands in the screen's count of Ctrl-C; a Ctrl-C typed after the
    // Enter is a count above it.
    CtrlCMark at_enter = {};
  };

  InlineScreen(std::optional<Theme> theme, std::unique_ptr<InlineConsole> console,
               InlineTimings timings = {});
  ~InlineScreen();
  InlineScreen(const InlineScreen&) = delete;
  InlineScreen& operator=(const InlineScreen&) = delete;

  const Theme* theme() const { return theme_ ? &*theme_ : nullptr; }
  // The width at which items are laid out (see inline_width_for).
  std::size_t width();

  // Lays `item` out at `width()` and prints its rows in one write, as print_text does.
  void print_item(const TranscriptItem& item);
  // Prints text that is already terminal text ending in "\n" above the input being edited, if
  // any.
  void print_text(std::string_view text);

  // The next request: prints the prompt line (a hint) as an item, then reads with "› ". Blank
  // submissions and Ctrl-C on an empty line ("(Ctrl-D or /exit to leave)") keep reading; Ctrl-D
  // on an empty line or the end of input give None; a raised `stop` gives Stopped. A SIGINT that
  // comes while the prompt is open but out of raw mode (between two reads of its keys) is taken
  // as Ctrl-C typed at the prompt. A request taken notes the interrupt count at its Enter. Each
  // Ctrl-C on an empty line is asked of `owner` as it comes: one that something entered before
  // takes (a message sent to a session elsewhere that has not begun on it) is counted as a stop
  // (`stop_watch`) and answered with the hint that it is kept for that; any other gets the hint to
  // leave.
  // `after` says what becomes of the keys typed after the line taken.
  Request read_request(const StyledLine& prompt_line, const std::atomic<bool>& stop,
                       const CtrlCOwner* owner = nullptr, AfterLine after = AfterLine::Read);
  // The asker took up the line of a request read with AfterLine::WaitForAsker and goes on to
  // work that a Ctrl-C stops: the keys typed after it are read on, in order, each Ctrl-C among
  // them counted after that line's Enter (see `interrupts`). Nothing when no line waits. An asker
  // with no such work reads the next request instead, which goes on reading where that line
  // ended, so that the keys after a later line that ends the program still stay in the terminal.
  void read_keys_on();
  // A typed answer after "  {label} › " (dim), as typed and kept in no history; none on Ctrl-C
  // (whatever the line holds), Ctrl-D on an empty line, the end of input or an error.
  std::optional<std::string> read_line(std::string_view label);
  // A typed answer to a question a running turn asked: like `read_line`, except that Ctrl-C asks
  // to stop the turn (see `stop_watch`) and the answer stays open until the stop takes it down
  // (the calling task is then stopped: none).
  std::optional<std::string> read_turn_line(std::string_view label);
  // A picker over the options (none for no options), keys in raw mode; without a terminal, a
  // typed answer "choose 1, 2 or 3". None when cancelled or stopped.
  std::optional<std::size_t> choose(const InlineChoice& choice, std::size_t default_index,
                                    const std::atomic<bool>& stop);

  // A turn runs from now until the next request prompt (InlineConsole::turn_runs). It reads on
  // past a line that waits for its asker.
  void turn_runs();

  // Starts the spinner line "⠋ working… 0s"; dropping the task stops it and erases the line.
  base::Task start_spinner();

  // Counts the stops the person asked for with keys: Ctrl-C at a question of a running turn, or
  // at a request prompt that counts it (`read_request`).
  const std::shared_ptr<StopWatch>& stop_watch() const { return stop_; }
  // The console's interrupt watch, held for the screen's whole life (see
  // InlineConsole::watch_interrupts); none when the console sends no SIGINT.
  const std::shared_ptr<os::InterruptWatch>& interrupts() const { return interrupts_; }

 private:
  enum class EditEnd { Submitted, Interrupted, Eof, Stopped, Failed };
  struct Edited {
    EditEnd end = EditEnd::Failed;
    std::string text;
    // Interrupted at a request: whose that Ctrl-C is, as the owner said when it was read.
    CtrlCOwner::Whose whose = CtrlCOwner::Whose::Work;
  };
  // The input area on the console while a read is in progress (guarded by output_).
  struct ActiveInput {
    StyledLine prompt;
    InputLine* line = nullptr;
    std::size_t cursor_row = 0;  // the row of the area the cursor is on
    std::size_t row_count = 1;
  };

  // Reads keys into `line` in raw mode; none when raw mode cannot be entered. With
  // `interrupts_seen` (a request), a SIGINT counted past it (one that came out of raw mode, before
  // this read) is taken as Ctrl-C typed here, one at a time in the order counted, and it is moved
  // on to the count the read ends with (past that one alone when it ends the read). A request's
  // Ctrl-C on an empty line is asked of `owner` as it is read, while the Ctrl-C typed after it
  // are still keys: each has its place in the count in the order pressed.
  // With AfterLine::WaitForAsker (a request's), no key past the one that ends the line is read,
  // and a read that takes a line or Ctrl-D leaves its mode on for the asker (wait_for_asker); one
  // that a Ctrl-C at the prompt ends leaves it on too, for the prompt's next read to go on with.
  std::optional<Edited> edit(const StyledLine& prompt, InputLine& line,
                             const std::atomic<bool>* stop, std::uint64_t* interrupts_seen,
                             const CtrlCOwner* owner = nullptr, AfterLine after = AfterLine::Read);
  std::uint64_t interrupt_count() const { return interrupts_ ? interrupts_->count() : 0; }
  // Without raw mode: the prompt, then one line of standard input; none at its end or on an
  // error. From a terminal Ctrl-C is read as a key (InlineConsole::enter_line_mode), and the
  // prompt shows only once it is one. With
  // `interrupts_seen`, as for a request, a line that is not blank: Ctrl-C on an empty line shows
  // the leave hint, one on a line half typed drops that line, as the raw prompt clears it, and the
  // prompt starts anew either way; a SIGINT counted past `interrupts_seen` before a line is read
  // (one that came before Ctrl-C was a key) shows the hint too; and `interrupts_seen` moves on to
  // the count at the line's end.
  // Without it, as for an answer: each Ctrl-C counts as an interrupt, as a SIGINT would, and the
  // read goes on. A request's Ctrl-C on an empty line is asked of `owner`, as `read_request` says
  // (a SIGINT is counted already).
  // With AfterLine::WaitForAsker, a read that takes a request's line, or ends with the input,
  // leaves its line mode on for the asker (wait_for_asker).
  std::optional<std::string> read_plain(const StyledLine& prompt, std::uint64_t* interrupts_seen,
                                        const CtrlCOwner* owner = nullptr,
                                        AfterLine after = AfterLine::Read);
  class KeyReading;
  // Keeps the read of keys that took a line on, reading nothing, until its asker reads on.
  void wait_for_asker(std::unique_ptr<KeyReading> keys);
  // The read of keys that waits for its asker, for a request's read (`interrupts_seen` given) to
  // go on with when it is of the mode wanted (raw, or lines); any other is ended as
  // end_wait_for_asker does.
  std::unique_ptr<KeyReading> go_on_with_waiting(const std::uint64_t* interrupts_seen, bool raw);
  // Ends the read of keys that waits for its asker, if any, as any read of keys ends: the Ctrl-C
  // typed after the line are counted. Called before anything else reads the console.
  void end_wait_for_asker();
  // Shows the prompt of a line read without raw mode; it stands until end_plain_prompt. Text
  // printed meanwhile goes on a line of its own, the prompt shown again below it.
  void show_plain_prompt(const StyledLine& prompt);
  void end_plain_prompt();
  // Whose a Ctrl-C on a request's empty line is, asked of `owner` as it comes: one that something
  // entered before takes is counted as a stop for it. `counted_as`: its place in the count, for
  // one that came as a SIGINT, which the count holds already; none for a key, counted here.
  CtrlCOwner::Whose take_prompt_ctrl_c(const CtrlCOwner* owner,
                                       std::optional<std::uint64_t> counted_as);
  // Shows the hint that says what such a Ctrl-C did: kept, or how to leave (a line it dropped
  // says so itself).
  void show_prompt_ctrl_c(CtrlCOwner::Whose whose);
  // The text of a line read without raw mode, taken as the answer: the person is told that it
  // arrived cut at the terminal's limit, if it did.
  std::string taken(os::TypedLine& line);
  // Takes what was typed ahead on a terminal as a question opens: kept for the first request
  // prompt while none has opened yet, dropped after that. A Ctrl-C among it counts as an
  // interrupt, or stays a key for the question when the watch counts nothing.
  void open_question();
  // The oldest key kept for the first request prompt, if any.
  std::optional<os::TerminalEvent> take_held();
  // `read_line` of a question that is open already.
  std::optional<std::string> read_answer(std::string_view label);
  // Draws the active input area in place, over what was drawn before (output_ held): as many of
  // its rows as the console shows, around the cursor (see inline_input_layout).
  void draw_input_locked();
  // Draws every row of the active input, for the last time: taller than the console, its top
  // scrolls away.
  void draw_whole_input_locked();
  // Draws the rows of `layout` over the area drawn before.
  void draw_input_rows_locked(const InputLayout& layout);
  // Ends the active input: the cursor below it when `keep`, else the area erased.
  void finish_input_locked(bool keep);
  void erase_input_locked(std::size_t cursor_row);
  void erase_spinner_locked();
  // print_text with output_ held.
  void print_text_locked(std::string_view text);
  void write_locked(std::string_view bytes);
  std::string to_ansi(const std::vector<StyledLine>& rows);

  class Asking;

  std::optional<Theme> theme_;
  std::unique_ptr<InlineConsole> console_;
  InlineTimings timings_;
  const std::shared_ptr<os::InterruptWatch> interrupts_;  // from the start to the end

  std::mutex input_lock_;   // one key-driven reader at a time; guards input_
  InputLine input_;         // the request line, its history lasting the session
  std::mutex editor_lock_;  // one typed-answer reader at a time

  std::mutex held_lock_;  // guards held_ and request_opened_
  // Keys typed ahead of a question before the first request prompt opened: that prompt's keys.
  os::HeldKeys held_;
  bool request_opened_ = false;

  std::shared_ptr<StopWatch> stop_ = std::make_shared<StopWatch>(0);

  std::mutex waiting_lock_;  // guards waiting_
  // The read of keys that took a line whose asker decides about it (AfterLine::WaitForAsker), or a
  // Ctrl-C at such a prompt, which reads on in it.
  std::unique_ptr<KeyReading> waiting_;

  std::mutex output_;  // every write to the console
  std::optional<ActiveInput> active_;
  std::optional<StyledLine> plain_prompt_;  // the prompt of a line read without raw mode
  bool spinner_shown_ = false;
  // The last write left the cursor at a row's start (unknown before the first).
  bool at_row_start_ = false;
  int asking_ = 0;  // questions on the console (the spinner keeps off it meanwhile)
};

}  // namespace zorvi::screen
