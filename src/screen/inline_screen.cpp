#include "screen/inline_screen.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "model/provider_settings.h"
#include "os/console.h"
#include "os/env.h"
#include "screen/layout.h"
#include "screen/picker.h"
#include "screen/renderers.h"
#include "screen/screen_choice.h"
#include "screen/text_width.h"
#include "screen/texts.h"

namespace zorvi::screen {
namespace {

constexpr std::string_view kLeaveHint = "(Ctrl-D or /exit to leave)";
constexpr std::string_view kEraseLine = "\r\x1b[2K";
// Erases the spinner's line, the cursor on its first row (where each frame leaves it): that row
// and every row below it, where a console that rewraps its lines as it narrows puts the rest of
// the line. Cleared from the second column on, never from the console's top left corner, which
// some consoles clear by moving what they show into their scrollback (a console of one row would
// keep every frame there); then the row itself, the cursor at its start.
constexpr std::string_view kEraseSpinner = "\r \x1b[J\r\x1b[2K";

// Down by `rows` rows that are known to exist (the input area's own): line feeds, which every
// terminal moves by and which cannot scroll there.
void append_move_down(std::string& out, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) out += "\r\n";
}

// The choice list of the text picker: "1", "1 or 2", "1, 2 or 3", ...
std::string choice_list(std::size_t n) {
  if (n == 1) return "1";
  std::string out;
  for (std::size_t i = 1; i < n; ++i) {
    if (i > 1) out += ", ";
    out += std::to_string(i);
  }
  return fmt::format("{} or {}", out, n);
}

// The input's width beside a prompt `prompt_width` columns wide: the columns right of it but one.
std::size_t input_width(std::size_t prompt_width, std::optional<os::TerminalSize> console) {
  const std::size_t columns = console ? console->columns : 80;
  const std::size_t available = columns > prompt_width ? columns - prompt_width - 1 : 0;
  return std::max<std::size_t>(available, 10);
}

class PosixInlineConsole final : public InlineConsole {
 public:
  class PosixRaw final : public RawMode {
   public:
    PosixRaw(std::unique_ptr<os::TerminalGuard> guard, PosixInlineConsole& console)
        : guard_(std::move(guard)), console_(console), terminal_(console.terminal()) {}
    ~PosixRaw() override {
      guard_.reset();  // the console in its own mode again
      console_.keys_read_ended();
    }
    std::uint64_t hand_ctrl_c_to_signals() override {
      // Signals first: a Ctrl-C is then either among the keys looked through or a signal.
      guard_->hand_back_signal_keys();
      return terminal_.take_typed_ahead_ctrl_c();
    }

   private:
    std::unique_ptr<os::TerminalGuard> guard_;
    PosixInlineConsole& console_;
    os::Terminal& terminal_;
  };

  class PosixLines final : public LineMode {
   public:
    explicit PosixLines(PosixInlineConsole& console) : console_(console) {}
    ~PosixLines() override {
      {
        std::lock_guard lock(console_.lines_mutex_);
        console_.line_keys_->leave();
        console_.line_mode_ = false;
      }
      console_.keys_read_ended();
    }
    std::uint64_t hand_ctrl_c_to_signals() override {
      std::lock_guard lock(console_.lines_mutex_);
      return console_.line_keys_->hand_ctrl_c_to_signals();
    }

   private:
    PosixInlineConsole& console_;
  };

  bool interactive() override { return input_is_terminal() && os::is_terminal(STDOUT_FILENO); }
  bool input_is_terminal() override { return os::is_terminal(STDIN_FILENO); }
  std::optional<os::TerminalSize> size() override {
    auto s = os::terminal_size(STDOUT_FILENO);
    if (!s) return std::nullopt;
    return *s;
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::unique_ptr<RawMode> enter_raw() override {
    std::unique_ptr<os::TerminalGuard> guard = stop_taking_lines(KeysRead::Begins, Switch::ToRaw);
    if (!guard) return nullptr;
    terminal().read_ahead(true);  // until the reader says otherwise
    return std::make_unique<PosixRaw>(std::move(guard), *this);
  }
  void read_ahead(bool on) override { terminal().read_ahead(on); }
  std::expected<std::optional<os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) override {
    if (!terminal_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    return terminal_->poll_event(timeout);
  }
  std::vector<os::TerminalEvent> take_typed_ahead() override {
    {
      std::lock_guard lock(lines_mutex_);
      if (line_keys_) line_keys_->drop_kept();
    }
    stop_taking_lines(KeysRead::NotYet, Switch::None);  // typed before what the terminal holds
    return terminal().take_typed_ahead(os::TypedCtrlC::Leave);
  }
  std::uint64_t take_typed_ahead_ctrl_c() override { return terminal().take_typed_ahead_ctrl_c(); }
  std::unique_ptr<LineMode> enter_line_mode() override {
    if (!input_is_terminal()) return nullptr;
    // The line mode reads the lines from here on; those taken wait for the next read of keys.
    stop_taking_lines(KeysRead::Begins, Switch::None);
    bool on = true;
    {
      std::lock_guard lock(lines_mutex_);
      if (!line_keys_) {
        auto keys = os::LineKeys::take(STDIN_FILENO);
        if (keys) line_keys_ = std::move(*keys);
        on = keys.has_value();
      } else {
        on = line_keys_->take_again().has_value();
      }
      line_mode_ = on;
    }
    if (!on) {
      keys_read_ended();
      return nullptr;
    }
    return std::make_unique<PosixLines>(*this);
  }
  void turn_runs(bool running) override {
    std::lock_guard lock(ahead_mutex_);
    turn_runs_ = running;
    if (running && !reading_keys_ && reads_raw_) take_lines_as_they_end();
  }
  std::optional<os::TypedLine> read_plain_line() override {
    std::optional<os::TypedLine> kept;
    os::LineKeys* keys = nullptr;
    {
      std::lock_guard lock(lines_mutex_);
      // The line mode is entered and left on this thread, never during this read.
      if (line_keys_) kept = line_keys_->take_kept();
      if (line_mode_) keys = line_keys_.get();
    }
    std::expected<os::TypedLine, std::error_code> line =
        kept ? std::move(*kept) : read_standard_input(keys);
    if (!line || line->end == os::TypedLine::End::EndOfInput) return std::nullopt;
    if (line->text.ends_with('\r')) line->text.pop_back();
    line->text = base::text::decode_lossy(line->text);
    return std::move(*line);
  }
  std::optional<std::string> columns_variable() override { return os::env_var("COLUMNS"); }
  std::unique_ptr<os::InterruptWatch> watch_interrupts() override {
    return std::make_unique<os::InterruptWatch>();
  }

 private:
  // The next line: through the line mode when it is on, else as os::read_line reads it.
  std::expected<os::TypedLine, std::error_code> read_standard_input(os::LineKeys* keys) {
    if (keys != nullptr) return keys->read();
    auto read = os::read_line(os::kStandardInput, unfinished_);
    if (!read) return std::unexpected(read.error());
    os::TypedLine line;
    if (read->empty()) return line;
    line.end = os::TypedLine::End::Enter;
    if (read->ends_with('\n')) read->pop_back();
    line.text = std::move(*read);
    return line;
  }

  // Made at first use; it keeps what a read took from standard input beyond the keys it gave.
  os::Terminal& terminal() {
    if (!terminal_) terminal_ = os::make_posix_terminal(STDIN_FILENO, STDOUT_FILENO);
    return *terminal_;
  }

  // A read of keys ends. Only the screen that reads keys raw reads the lines taken as they end.
  void keys_read_ended() {
    std::lock_guard lock(ahead_mutex_);
    reading_keys_ = false;
    if (turn_runs_ && reads_raw_) take_lines_as_they_end();
  }
  // While a turn runs and no read of keys is on, the lines typed are taken out of the terminal as
  // they end, so that a long line keeps its leading part (os::LinesTypedAhead). None when that
  // cannot be done: they wait in the terminal then. ahead_mutex_ held.
  void take_lines_as_they_end() {
    if (lines_ahead_) return;
    auto ahead = os::LinesTypedAhead::start(STDIN_FILENO);
    if (ahead) lines_ahead_ = std::move(*ahead);
  }
  enum class KeysRead : std::uint8_t { Begins, NotYet };
  enum class Switch : std::uint8_t { ToRaw, None };
  // The one step from taking the lines as they end to whatever reads the terminal next, and the
  // one place of their order: the taking stops; the terminal switches to raw mode (Switch::ToRaw:
  // the guard, none when that failed), which reads the lines it ended; then the lines taken, and
  // those after them, go to the reader of keys in the order typed, kept for its next read. The
  // lines taken are collected once the switch is done: the terminal's signals meanwhile follow
  // its rule for them too (a Ctrl-C drops the lines before it). None is taken from here on until
  // a read of keys ends while a turn runs.
  std::unique_ptr<os::TerminalGuard> stop_taking_lines(KeysRead read, Switch to) {
    std::lock_guard lock(ahead_mutex_);
    if (read == KeysRead::Begins) {
      reading_keys_ = true;
      reads_raw_ = to == Switch::ToRaw;
    }
    if (lines_ahead_) lines_ahead_->stop();
    std::unique_ptr<os::TerminalGuard> guard;
    if (to == Switch::ToRaw) {
      auto taken = os::TerminalGuard::take(
          STDIN_FILENO, STDOUT_FILENO,
          os::TerminalModes{
              .alternate_screen = false, .bracketed_paste = true, .hide_cursor = false});
      if (taken) guard = std::move(*taken);
      if (!guard) reading_keys_ = reads_raw_ = false;
    }
    const bool taking = lines_ahead_ != nullptr;
    os::TypedInOwnMode typed;
    if (taking) typed = lines_ahead_->take();
    lines_ahead_.reset();
    if (guard) {
      os::TypedInOwnMode switched = guard->take_typed_in_own_mode();
      switched.lines.insert(switched.lines.begin(), std::make_move_iterator(typed.lines.begin()),
                            std::make_move_iterator(typed.lines.end()));
      typed = std::move(switched);
    }
    if (guard || taking) terminal().read_typed_lines(std::move(typed));
    return guard;
  }

  std::unique_ptr<os::Terminal> terminal_;
  std::mutex ahead_mutex_;
  std::unique_ptr<os::LinesTypedAhead> lines_ahead_;  // while no read of keys is on
  bool reading_keys_ = false;                         // a raw or line mode is on (ahead_mutex_)
  bool turn_runs_ = false;                            // (ahead_mutex_)
  bool reads_raw_ = false;  // the last read of keys was raw (ahead_mutex_)
  std::mutex lines_mutex_;
  // From the first line mode on; it keeps the lines a mode took out of the terminal as it ended,
  // for the next reads.
  std::unique_ptr<os::LineKeys> line_keys_;
  bool line_mode_ = false;  // while a PosixLines lives
  // The start of a line whose read was given up (a pipe is read a byte at a time): the next read
  // goes on with it.
  std::string unfinished_;
};

}  // namespace

std::expected<std::unique_ptr<InlineConsole>, std::error_code> posix_inline_console() {
  if (auto input = os::check_console_input(STDIN_FILENO); !input) {
    return std::unexpected(input.error());
  }
  return std::make_unique<PosixInlineConsole>();
}

InlineScreen::InlineScreen(std::optional<Theme> theme, std::unique_ptr<InlineConsole> console,
                           InlineTimings timings)
    : theme_(std::move(theme)),
      console_(std::move(console)),
      timings_(timings),
      interrupts_(console_->watch_interrupts()) {}

std::size_t InlineScreen::width() {
  std::optional<std::uint16_t> columns;
  if (auto s = console_->size()) columns = s->columns;
  return inline_width_for(columns, console_->columns_variable());
}

std::string InlineScreen::to_ansi(const std::vector<StyledLine>& rows) {
  std::string out;
  for (const StyledLine& row : rows) {
    out += spans_to_ansi(row, theme());
    out += '\n';
  }
  return out;
}

void InlineScreen::write_locked(std::string_view bytes) {
  (void)console_->write(bytes);
  at_row_start_ =
      bytes.ends_with('\n') || bytes.ends_with(os::kClearToEnd) || bytes.ends_with(kEraseLine);
}

void InlineScreen::erase_spinner_locked() {
  if (!spinner_shown_) return;
  // The spinner's line is the last one written: clearing from its start clears just it.
  write_locked(kEraseSpinner);
  spinner_shown_ = false;
}

void InlineScreen::erase_input_locked(std::size_t cursor_row) {
  std::string out;
  os::append_move_up(out, cursor_row);
  out += '\r';
  out += os::kClearToEnd;
  write_locked(out);
}

InputLayout inline_input_layout(const InputLine& line, std::size_t prompt_width,
                                std::optional<os::TerminalSize> console) {
  // Rows that scrolled off the top of the console cannot be reached to draw over them again:
  // the area keeps within the console, one row spare.
  const std::size_t rows = console ? console->rows : 24;
  return line.layout_window(input_width(prompt_width, console), rows > 1 ? rows - 1 : 1);
}

void InlineScreen::draw_input_locked() {
  draw_input_rows_locked(
      inline_input_layout(*active_->line, display_width(active_->prompt), console_->size()));
}

void InlineScreen::draw_whole_input_locked() {
  const std::size_t pw = display_width(active_->prompt);
  draw_input_rows_locked(active_->line->layout(input_width(pw, console_->size())));
}

void InlineScreen::draw_input_rows_locked(const InputLayout& layout) {
  ActiveInput& input = *active_;
  const std::size_t pw = display_width(input.prompt);
  const std::size_t count = layout.rows.size();

  std::string out;
  os::append_move_up(out, input.cursor_row);
  out += '\r';
  out += os::kClearToEnd;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += "\r\n";
    if (layout.first_row + i == 0) {
      out += spans_to_ansi(input.prompt, theme());
    } else {
      out.append(pw, ' ');
    }
    out += spans_to_ansi(layout.rows[i], theme());
  }
  const std::size_t cursor_row = layout.cursor_row - layout.first_row;
  os::append_move_up(out, count - 1 - cursor_row);
  const std::size_t column = pw + layout.cursor_column;
  os::append_move_to_column(out, column > 65535 ? 0 : column);
  write_locked(out);
  input.cursor_row = cursor_row;
  input.row_count = count;
}

void InlineScreen::finish_input_locked(bool keep) {
  if (keep) {
    std::string out;
    append_move_down(out, active_->row_count - 1 - active_->cursor_row);
    out += "\r\n";
    write_locked(out);
  } else {
    erase_input_locked(active_->cursor_row);
  }
  active_.reset();
}

void InlineScreen::print_text(std::string_view text) {
  std::lock_guard lock(output_);
  print_text_locked(text);
}

void InlineScreen::print_text_locked(std::string_view text) {
  erase_spinner_locked();
  if (plain_prompt_) {
    // The prompt's line is left open for what is typed: the text goes below it, and the prompt
    // stands again after it, where the line being typed goes on.
    std::string out = "\n";
    out += text;
    out += spans_to_ansi(*plain_prompt_, theme());
    write_locked(out);
    return;
  }
  if (!active_) {
    if (!at_row_start_ || !console_->interactive()) {
      write_locked(text);
      return;
    }
    // Where the screen left the cursor at a row's start, what stands there is what the terminal
    // echoed of a line typed in its own mode and not yet ended (during a turn, or as it ends): it
    // is cleared first, so that the rows are not drawn after it. The keys stay the prompt's, which
    // shows them when it opens.
    std::string out = "\r";
    out += os::kClearToEnd;
    out += text;
    write_locked(out);
    return;
  }
  erase_input_locked(active_->cursor_row);
  active_->cursor_row = 0;
  write_locked(text);
  draw_input_locked();
}

void InlineScreen::print_item(const TranscriptItem& item) {
  print_text(to_ansi(layout_item(item, width())));
}

// A mode for one read of keys: raw mode, or lines with Ctrl-C among their keys. However the read
// ends, a Ctrl-C typed during it that the read did not take counts as an interrupt, as it would
// have had it come as SIGINT: after whatever the read noted of the count as it ended. Without an
// interrupt watch such keys stay for the next read.
class InlineScreen::KeyReading {
 public:
  KeyReading(InlineScreen& screen, std::unique_ptr<InlineConsole::KeyMode> mode, bool raw)
      : mode_(std::move(mode)), interrupts_(screen.interrupts_.get()), raw_(raw) {}
  ~KeyReading() {
    if (mode_ && interrupts_ != nullptr) {
      interrupts_->count_typed([this] { return mode_->hand_ctrl_c_to_signals(); });
    }
  }
  KeyReading(const KeyReading&) = delete;
  KeyReading& operator=(const KeyReading&) = delete;
  explicit operator bool() const { return mode_ != nullptr; }
  // Raw mode, else lines with Ctrl-C among their keys.
  bool raw() const { return raw_; }
  // Ends the mode reading nothing more: what was typed after the last key read stays in the
  // console, a Ctrl-C among it too.
  void leave_unread() { mode_.reset(); }

 private:
  std::unique_ptr<InlineConsole::KeyMode> mode_;
  os::InterruptWatch* interrupts_;
  bool raw_;
};

InlineScreen::~InlineScreen() {
  // A line whose asker ended the session instead of reading on: the keys after it are not ours.
  std::lock_guard lock(waiting_lock_);
  if (waiting_) waiting_->leave_unread();
}

void InlineScreen::wait_for_asker(std::unique_ptr<KeyReading> keys) {
  std::lock_guard lock(waiting_lock_);
  waiting_ = std::move(keys);
}

void InlineScreen::end_wait_for_asker() {
  // Ends here, its Ctrl-C counted, before the caller reads anything.
  (void)go_on_with_waiting(nullptr, false);
}

std::unique_ptr<InlineScreen::KeyReading> InlineScreen::go_on_with_waiting(
    const std::uint64_t* interrupts_seen, bool raw) {
  std::unique_ptr<KeyReading> keys;
  {
    std::lock_guard lock(waiting_lock_);
    keys = std::move(waiting_);
  }
  // Only a request's read (one that counts the interrupts seen) goes on with it.
  if (interrupts_seen != nullptr && keys && keys->raw() == raw) return keys;
  return nullptr;  // any other ends here, its Ctrl-C counted
}

void InlineScreen::read_keys_on() { end_wait_for_asker(); }

void InlineScreen::turn_runs() {
  end_wait_for_asker();
  console_->turn_runs(true);
}

std::optional<InlineScreen::Edited> InlineScreen::edit(const StyledLine& prompt, InputLine& line,
                                                       const std::atomic<bool>* stop,
                                                       std::uint64_t* interrupts_seen,
                                                       const CtrlCOwner* owner, AfterLine after) {
  // A request read right after a line that waited for its asker goes on from that line's end in
  // the same mode: ending it would take every key typed since out of the console.
  std::unique_ptr<KeyReading> raw = go_on_with_waiting(interrupts_seen, true);
  if (!raw) raw = std::make_unique<KeyReading>(*this, console_->enter_raw(), true);
  if (!*raw) return std::nullopt;
  // A line whose asker decides about it: the key that ends it is the last one read.
  console_->read_ahead(after == AfterLine::Read);
  const auto line_taken = [&] {
    if (after == AfterLine::WaitForAsker) wait_for_asker(std::move(raw));
  };
  {
    std::lock_guard lock(output_);
    erase_spinner_locked();
    active_ = ActiveInput{prompt, &line, 0, 1};
    draw_input_locked();
  }
  // Every way out counts here, still in raw mode: a Ctrl-C after the count (a key left as raw
  // mode ends, or a SIGINT) is the next read's, or the request's when this one took it.
  bool signalled = false;  // the key read last stands for a SIGINT
  const auto ended = [&](EditEnd end, std::string text = {}) {
    Edited edited{end, std::move(text)};
    if (interrupts_seen == nullptr) return edited;
    if (end == EditEnd::Interrupted) {
      // Asked while the Ctrl-C typed after it are still keys, not yet counted.
      edited.whose = take_prompt_ctrl_c(
          owner, signalled ? std::optional(*interrupts_seen + stop_->version()) : std::nullopt);
      // The SIGINTs counted after the one taken are the next read's, each in turn.
      if (signalled) return edited;
    }
    *interrupts_seen = interrupt_count();
    return edited;
  };
  // Keys that arrive together (a paste the terminal does not mark is a key per character) are
  // applied one by one and drawn once: when none waits any more, or every `timings_.redraw`
  // while they keep coming. A line left standing shows its last keys.
  bool stale = false;
  auto drawn = std::chrono::steady_clock::now();
  const auto draw = [&] {
    draw_input_locked();
    stale = false;
    drawn = std::chrono::steady_clock::now();
  };
  const auto finish_shown = [&] {
    if (stale) draw_input_locked();
    finish_input_locked(true);
  };
  while (true) {
    if ((stop != nullptr && stop->load()) || base::this_task::stop_requested()) {
      std::lock_guard lock(output_);
      finish_input_locked(false);
      return ended(EditEnd::Stopped);
    }
    std::expected<std::optional<os::TerminalEvent>, std::error_code> event;
    signalled = false;
    if (interrupts_seen != nullptr && interrupt_count() > *interrupts_seen) {
      ++*interrupts_seen;
      event = os::TerminalEvent{os::Key::character(U'c', os::kControl)};
      signalled = true;
    } else if (std::optional<os::TerminalEvent> held =
                   &line == &input_ ? take_held() : std::nullopt) {
      // Typed before the first request prompt, ahead of a question that opened first.
      event = std::move(*held);
    } else {
      event = console_->poll_event(stale ? std::chrono::milliseconds(0) : timings_.key_wait);
    }
    std::lock_guard lock(output_);
    if (!event) {
      finish_shown();
      return ended(EditEnd::Failed);
    }
    if (!*event) {
      if (stale) draw();
      continue;
    }
    if (const os::Key* key = std::get_if<os::Key>(&**event)) {
      InputOutcome outcome = line.handle_key(line_key(*key));
      if (auto* submitted = std::get_if<InputOutcome::Submitted>(&outcome.value)) {
        // Enter emptied the line: draw what was submitted once more, all of it as it is never
        // drawn over again, then leave it standing.
        InputLine shown;
        shown.insert(chars_of(submitted->text));
        active_->line = &shown;
        draw_whole_input_locked();
        finish_input_locked(true);
        line_taken();
        return ended(EditEnd::Submitted, std::move(submitted->text));
      }
      if (std::holds_alternative<InputOutcome::Interrupted>(outcome.value)) {
        finish_shown();
        // The Ctrl-C takes itself only: ending the mode would take every key typed after it out
        // of the console, a line that ends the program and what follows it too. The prompt reads
        // on in this mode, key by key.
        if (after == AfterLine::WaitForAsker) wait_for_asker(std::move(raw));
        return ended(EditEnd::Interrupted);
      }
      if (std::holds_alternative<InputOutcome::Eof>(outcome.value)) {
        finish_shown();
        line_taken();
        return ended(EditEnd::Eof);
      }
    } else if (const os::Paste* paste = std::get_if<os::Paste>(&**event)) {
      line.paste(paste->text);
      if (paste->cut) {
        // Above the input, which is drawn again below the note.
        print_text_locked(
            to_ansi(layout_item(note_item(os::paste_cut_note(*paste->cut)), width())));
        stale = false;
        continue;
      }
    } else if (const os::LineCut* cut = std::get_if<os::LineCut>(&**event)) {
      // Typed while no prompt read keys (a turn ran).
      print_text_locked(to_ansi(layout_item(note_item(os::line_cut_note(cut->kept)), width())));
      stale = false;
      continue;
    }
    stale = true;
    if (std::chrono::steady_clock::now() - drawn >= timings_.redraw) draw();
  }
}

// Keeps the spinner off the console while a question is on it.
class InlineScreen::Asking {
 public:
  explicit Asking(InlineScreen& screen) : screen_(screen) {
    std::lock_guard lock(screen_.output_);
    ++screen_.asking_;
    screen_.erase_spinner_locked();
  }
  ~Asking() {
    std::lock_guard lock(screen_.output_);
    --screen_.asking_;
  }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;

 private:
  InlineScreen& screen_;
};

void InlineScreen::show_plain_prompt(const StyledLine& prompt) {
  std::lock_guard lock(output_);
  write_locked(spans_to_ansi(prompt, theme()));
  plain_prompt_ = prompt;
}

void InlineScreen::end_plain_prompt() {
  std::lock_guard lock(output_);
  plain_prompt_.reset();
}

CtrlCOwner::Whose InlineScreen::take_prompt_ctrl_c(const CtrlCOwner* owner,
                                                   std::optional<std::uint64_t> counted_as) {
  // Its place in the count: one typed as a key here is counted only when something takes it.
  const std::uint64_t n = counted_as ? *counted_as : interrupt_count() + stop_->version() + 1;
  const CtrlCOwner::Whose whose = owner != nullptr ? owner->whose(n) : CtrlCOwner::Whose::Work;
  // Nothing runs while the prompt is open: a Ctrl-C that no entry takes is the prompt's.
  if (whose != CtrlCOwner::Whose::Work && !counted_as) stop_->modify([](std::uint64_t& m) { ++m; });
  return whose;
}

void InlineScreen::show_prompt_ctrl_c(CtrlCOwner::Whose whose) {
  std::string hint;
  switch (whose) {
    case CtrlCOwner::Whose::Work:
      hint = kLeaveHint;
      break;
    case CtrlCOwner::Whose::Kept:
      hint = fmt::format("({})", texts::kCtrlCKept);
      break;
    case CtrlCOwner::Whose::Dropped:
      return;  // the line dropped says so itself as it goes
  }
  print_text(spans_to_ansi(StyledLine::single(hint, kDim), theme()) + "\n");
}

std::optional<std::string> InlineScreen::read_plain(const StyledLine& prompt,
                                                    std::uint64_t* interrupts_seen,
                                                    const CtrlCOwner* owner, AfterLine after) {
  // As in `edit`, a request's read goes on with the lines of one that waited for its asker.
  std::unique_ptr<KeyReading> keys = go_on_with_waiting(interrupts_seen, false);
  Asking asking(*this);
  // Held until the line is taken, across blank lines and Ctrl-C at the prompt: the Ctrl-C typed
  // after that line's end are counted after it, never ahead of a line typed before them. The
  // prompt shows only once Ctrl-C is a key: one typed at it never comes as a signal.
  if (!keys) keys = std::make_unique<KeyReading>(*this, console_->enter_line_mode(), false);
  // A line read so is never read past its end: only the end of the mode would take the lines after
  // it, which wait for the asker instead.
  const auto line_taken = [&] {
    if (after == AfterLine::WaitForAsker) wait_for_asker(std::move(keys));
  };
  // However the read ends (a stopped task's read throws), no prompt stands after it.
  struct PromptGone {
    InlineScreen& screen;
    ~PromptGone() { screen.end_plain_prompt(); }
  } prompt_gone{*this};
  bool prompt_due = true;
  while (true) {
    // From here on Ctrl-C is a key: a SIGINT counted before came before the line's first key (the
    // line mode takes one the terminal sent and no handler took yet). It counts already, so it
    // only has the hint shown that says what it did.
    if (interrupts_seen != nullptr && interrupt_count() > *interrupts_seen) {
      *interrupts_seen = interrupt_count();
      show_prompt_ctrl_c(take_prompt_ctrl_c(owner, *interrupts_seen + stop_->version()));
      prompt_due = true;
    }
    if (prompt_due) show_plain_prompt(prompt);
    prompt_due = true;
    std::optional<os::TypedLine> line = console_->read_plain_line();
    // Taken while Ctrl-C is still a key: each one typed after this line's end is counted after
    // this, as the read ends.
    if (interrupts_seen != nullptr) *interrupts_seen = interrupt_count();
    // An answer's Ctrl-C leaves its prompt standing: the answer is read on after it.
    const bool read_on =
        interrupts_seen == nullptr && line && line->end == os::TypedLine::End::CtrlC;
    if (!read_on) end_plain_prompt();
    if (!line) {
      line_taken();
      return std::nullopt;
    }
    if (interrupts_seen == nullptr) {
      if (line->end != os::TypedLine::End::CtrlC) return taken(*line);
      if (interrupts_ != nullptr) interrupts_->count_typed([] { return 1; });
      prompt_due = false;  // the answer is read on
      continue;
    }
    if (line->end == os::TypedLine::End::CtrlC) {
      // A line dropped, as the raw prompt clears it: the next prompt starts below what was typed.
      // The hint ends its own line.
      if (line->text.empty()) {
        show_prompt_ctrl_c(take_prompt_ctrl_c(owner, std::nullopt));
      } else {
        print_text("\n");
      }
      continue;
    }
    if (!base::text::is_blank(line->text)) {
      line_taken();
      return taken(*line);
    }
  }
}

std::string InlineScreen::taken(os::TypedLine& line) {
  if (line.at_limit) print_item(note_item(os::line_cut_note(line.text.size())));
  return std::move(line.text);
}

InlineScreen::Request InlineScreen::read_request(const StyledLine& prompt_line,
                                                 const std::atomic<bool>& stop,
                                                 const CtrlCOwner* owner, AfterLine after) {
  print_item(
      TranscriptItem::line(StyledLine::single("  ", kPlain).append(StyledLine(prompt_line))));
  const StyledLine prompt = StyledLine::single("› ", kLabel);
  {
    std::lock_guard lock(held_lock_);
    request_opened_ = true;
  }
  console_->turn_runs(false);
  // SIGINTs before the prompt opened belong to what came before it.
  std::uint64_t interrupts_seen = interrupt_count();
  while (true) {
    if (stop.load()) return {Request::Kind::Stopped, {}};
    std::optional<Edited> edited;
    if (console_->interactive()) {
      std::lock_guard lock(input_lock_);
      edited = edit(prompt, input_, &stop, &interrupts_seen, owner, after);
    }
    if (!edited) {
      std::lock_guard lock(editor_lock_);
      std::optional<std::string> line = read_plain(prompt, &interrupts_seen, owner, after);
      if (!line) return {Request::Kind::None, {}};
      edited = Edited{EditEnd::Submitted, std::move(*line)};
    }
    switch (edited->end) {
      case EditEnd::Submitted:
        if (base::text::is_blank(edited->text)) continue;
        // No question of a turn is open while the prompt is: its count stands as at the Enter.
        return {Request::Kind::Text, std::move(edited->text),
                CtrlCMark{.pressed = interrupts_seen + stop_->version()}};
      case EditEnd::Interrupted:
        show_prompt_ctrl_c(edited->whose);
        continue;
      case EditEnd::Stopped:
        return {Request::Kind::Stopped, {}};
      case EditEnd::Eof:
      case EditEnd::Failed:
        return {Request::Kind::None, {}};
    }
  }
}

std::optional<os::TerminalEvent> InlineScreen::take_held() {
  std::lock_guard lock(held_lock_);
  return held_.take();
}

void InlineScreen::open_question() {
  end_wait_for_asker();
  // Typed-ahead keys belong to the input: a terminal there holds them whatever standard output
  // is. From a pipe every line is meant as an answer: nothing is typed ahead.
  if (!console_->input_is_terminal()) return;
  std::vector<os::TerminalEvent> typed = console_->take_typed_ahead();
  {
    std::lock_guard lock(held_lock_);
    if (request_opened_) {
      held_ = os::HeldKeys();
    } else {
      for (const os::TerminalEvent& event : typed) held_.push(event);
    }
  }
  // Pressed before the question, each Ctrl-C among them is an interrupt, as a Ctrl-C left unread
  // when a read of keys ends is: as if it had come as SIGINT. A watch that counts nothing leaves
  // them keys, for the question to read.
  if (interrupts_ != nullptr) {
    interrupts_->count_typed([this] { return console_->take_typed_ahead_ctrl_c(); });
  }
}

std::optional<std::string> InlineScreen::read_line(std::string_view label) {
  open_question();
  return read_answer(label);
}

std::optional<std::string> InlineScreen::read_answer(std::string_view label) {
  const StyledLine prompt = StyledLine::single(fmt::format("  {} › ", label), kDim);
  std::lock_guard lock(editor_lock_);
  if (console_->interactive()) {
    InputLine answer = InputLine::for_answer();
    if (std::optional<Edited> edited = edit(prompt, answer, nullptr, nullptr)) {
      if (edited->end == EditEnd::Submitted) return std::move(edited->text);
      return std::nullopt;
    }
  }
  return read_plain(prompt, nullptr);
}

std::optional<std::string> InlineScreen::read_turn_line(std::string_view label) {
  const StyledLine prompt = StyledLine::single(fmt::format("  {} › ", label), kDim);
  std::lock_guard lock(editor_lock_);
  open_question();
  if (console_->interactive()) {
    InputLine answer = InputLine::for_answer();
    while (std::optional<Edited> edited = edit(prompt, answer, nullptr, nullptr)) {
      if (edited->end == EditEnd::Submitted) return std::move(edited->text);
      if (edited->end != EditEnd::Interrupted) return std::nullopt;
      // The stop takes the question down; until then it stays open.
      stop_->modify([](std::uint64_t& n) { ++n; });
    }
  }
  return read_plain(prompt, nullptr);
}

std::optional<std::size_t> InlineScreen::choose(const InlineChoice& choice,
                                                std::size_t default_index,
                                                const std::atomic<bool>& stop) {
  const std::size_t n = choice.options.size();
  if (n == 0) return std::nullopt;
  const std::size_t selected = std::min(n - 1, default_index);
  Asking asking(*this);
  print_item(TranscriptItem::blank());
  const auto block = [&](std::size_t index) {
    return layout_item(
        picker_block(choice.details, choice.options, choice.title, choice.style, index), width());
  };
  std::vector<StyledLine> rows = block(selected);
  const std::string shown = to_ansi(rows);
  // Only keys pressed once the choice shows answer it: those typed until it is printed are taken
  // as typed before it, as late as can be, so that every key pressed once it shows answers it.
  open_question();
  print_text(shown);

  if (console_->interactive()) {
    if (const KeyReading raw(*this, console_->enter_raw(), true); raw) {
      // The options and the box's bottom are drawn again below the title and the details. The
      // box can be wider than the console, which then wraps its rows: the way back up is
      // counted in the console's rows.
      const std::size_t first_option = choice.details.size() + 1;
      const auto tail_rows = [&] {
        const std::optional<os::TerminalSize> size = console_->size();
        std::size_t count = 0;
        for (std::size_t i = first_option; i < rows.size(); ++i) {
          count += size ? console_rows(rows[i], size->columns) : 1;
        }
        return count;
      };
      std::size_t drawn = tail_rows();
      PickerState picker = PickerState::start(n, selected);
      while (true) {
        if (stop.load() || base::this_task::stop_requested()) return std::nullopt;
        auto event = console_->poll_event(timings_.key_wait);
        if (!event) return std::nullopt;
        if (!*event) continue;
        const os::Key* key = std::get_if<os::Key>(&**event);
        if (key == nullptr) continue;
        if (choice.of_turn && key->ctrl() && key->ctrl_char(U'c')) {
          stop_->modify([](std::uint64_t& n) { ++n; });
          continue;
        }
        const PickerState next = picker_key(picker, *key);
        if (next.phase == PickerState::Phase::Chosen) return next.index;
        if (next.phase == PickerState::Phase::Cancelled) return std::nullopt;
        if (next.index == picker.index) continue;
        picker = next;
        rows = block(picker.index);
        std::string out;
        os::append_move_up(out, drawn);
        out += '\r';
        out += os::kClearToEnd;
        for (std::size_t i = first_option; i < rows.size(); ++i) {
          out += spans_to_ansi(rows[i], theme());
          out += "\r\n";
        }
        drawn = tail_rows();
        std::lock_guard lock(output_);
        write_locked(out);
      }
    }
  }

  const std::string label = fmt::format("choose {}", choice_list(n));
  while (true) {
    std::optional<std::string> answer = read_answer(label);
    if (!answer) return std::nullopt;
    const std::string_view text = base::text::trim(*answer);
    if (text.empty()) return selected;
    if (text == "y" || text == "yes") return 0;
    if (text == "n" || text == "no") return n - 1;
    if (auto k = model::parse_setting_u64(text); k && *k >= 1 && *k <= n) {
      return static_cast<std::size_t>(*k - 1);
    }
  }
}

base::Task InlineScreen::start_spinner() {
  return base::Task("zorvi-spinner", [this] {
    static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                   "⠴", "⠦", "⠧", "⠇", "⠏"};
    // Erases the spinner's line however the task ends.
    struct Erase {
      InlineScreen* screen;
      ~Erase() {
        std::lock_guard lock(screen->output_);
        screen->write_locked(kEraseSpinner);
        screen->spinner_shown_ = false;
      }
    } erase{this};
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t frame = 0;; frame = (frame + 1) % std::size(kFrames)) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count();
      const StyledLine line = StyledLine::single(kFrames[frame], kLabel)
                                  .push(fmt::format(" working… {}s", seconds), kDim);
      {
        std::lock_guard lock(output_);
        if (!active_ && asking_ == 0) {
          // Each frame replaces the whole line, whatever the console's width: it never reaches the
          // last column, so it takes one row that the next frame draws over (at least its first
          // column, so that the clearing after it never starts at the top left corner). What is
          // left of the frame before, on the row and below it, is cleared after it. The cursor
          // stays at the line's start, where a console that rewraps the line as it narrows keeps
          // it too.
          const std::optional<os::TerminalSize> size = console_->size();
          const std::size_t room = std::max<std::size_t>(size ? size->columns : 80, 2) - 1;
          const std::size_t indent = std::min<std::size_t>(room, 2);
          std::string out = "\r";
          out.append(indent, ' ');
          out += spans_to_ansi(truncate_to_width(line, room - indent), theme());
          out += os::kClearToEnd;
          out += '\r';
          write_locked(out);
          spinner_shown_ = true;
        }
      }
      base::sleep_for(timings_.spinner_tick);
    }
  });
}

}  // namespace zorvi::screen
