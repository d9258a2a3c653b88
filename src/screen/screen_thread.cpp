#include "screen/screen_thread.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "screen/frame.h"
#include "screen/layout.h"
#include "screen/picker.h"
#include "screen/renderers.h"
#include "screen/texts.h"

namespace zorvi::screen {

namespace {

using Clock = std::chrono::steady_clock;

// A typed question starts on an empty line: the text typed ahead, with the line break it waits
// for, is set aside for the next request, and back once the question is over.
void set_input_aside(ScreenState& state) {
  state.input_aside = std::exchange(state.input, InputLine());
  state.line_break_due_aside = std::exchange(state.line_break_due, false);
}
void put_input_back(ScreenState& state) {
  if (!state.input_aside) return;
  state.input = std::move(*state.input_aside);
  state.input_aside.reset();
  state.line_break_due = std::exchange(state.line_break_due_aside, false);
}

std::optional<ScreenPrompt> take_prompt(ScreenState& state) {
  std::optional<ScreenPrompt> p = std::move(state.prompt);
  state.prompt.reset();
  put_input_back(state);
  return p;
}

void cancel_prompt(ScreenState& state) {
  if (std::optional<ScreenPrompt> p = take_prompt(state)) std::move(*p).cancel();
}

// Answers a request prompt with `entered` and shows it as sent. When nobody waits for the answer
// any more (the wait was given up) the line was never sent: it goes back to the input.
void give_line(ScreenState& state, ScreenPrompt::ReadLine& read, EnteredLine entered) {
  if (!read.reply.send(entered)) {
    state.input.paste(entered.text);
    return;
  }
  state.keys_wait_for_asker = read.keys_wait_for_asker;
  state.transcript.scroll = 0;
  for (auto& item : request_lines(entered.text)) state.transcript.push(std::move(item));
}

// Whether `key` would end the request line: an Enter that sends text, or Ctrl-D on an empty
// line (the line editor's own rule).
bool ends_line(const InputLine& line, const os::Key& key) {
  if (key.kind == os::KeyKind::Release) return false;
  if (key.code == os::KeyCode::Enter) return !base::text::is_blank(line.text());
  return key.ctrl() && key.code == os::KeyCode::Char && key.ch == U'd' && line.empty();
}

// Whether `event` waits for the request prompt (`after_held`: keys typed before it wait already).
// Nothing takes a line while no prompt is open and no work runs: the session is starting, or
// taking up what was just entered (a slash command runs, a turn is about to begin). A line ended
// there is the next prompt's, as it would be had it been typed once the prompt showed; so from
// its end on, the keys wait, in order. What only edits the line, scrolls, or is a Ctrl-C before
// any of that (the start's or the entered request's stop) is taken at once.
bool waits_for_prompt(const ScreenState& state, const os::TerminalEvent& event, bool after_held) {
  if (state.prompt || state.busy_since) return false;
  const auto* key = std::get_if<os::Key>(&event);
  if (key != nullptr && (key->code == os::KeyCode::PageUp || key->code == os::KeyCode::PageDown)) {
    return false;
  }
  return after_held || (key != nullptr && ends_line(state.input, *key));
}

// What goes to the input line is taken as the line takes it (a line feed is an Enter) before
// anything asks whether it ends the line; a choice keeps its own keys.
os::TerminalEvent as_typed(const ScreenState& state, const os::TerminalEvent& typed) {
  const bool choice =
      state.prompt && std::holds_alternative<ScreenPrompt::Choice>(state.prompt->value);
  os::TerminalEvent event = typed;
  if (auto* key = std::get_if<os::Key>(&event); key != nullptr && !choice) *key = line_key(*key);
  return event;
}

// A key or a paste that waits for nothing.
void take_typed(ScreenState& state, const os::TerminalEvent& event) {
  const bool choice =
      state.prompt && std::holds_alternative<ScreenPrompt::Choice>(state.prompt->value);
  if (const auto* key = std::get_if<os::Key>(&event)) {
    handle_screen_key(state, *key);
  } else if (const auto* paste = std::get_if<os::Paste>(&event)) {
    if (!choice) {
      if (std::exchange(state.line_break_due, false)) state.input.paste("\n");
      state.input.paste(paste->text);
      if (paste->cut) state.transcript.push(note_item(os::paste_cut_note(*paste->cut)));
    }
  } else if (const auto* cut = std::get_if<os::LineCut>(&event)) {
    if (!choice) state.transcript.push(note_item(os::line_cut_note(cut->kept)));
  }
}

// A key or a paste, as typed.
void handle_typed(ScreenState& state, const os::TerminalEvent& typed) {
  const os::TerminalEvent event = as_typed(state, typed);
  if (waits_for_prompt(state, event, !state.held.empty())) {
    state.held.push(event);
    return;
  }
  take_typed(state, event);
}

// Takes the Ctrl-C typed but not read yet as the keys they are, where the screen stands now.
void count_typed_ahead_ctrl_c(ScreenState& state, os::Terminal& terminal) {
  for (std::size_t n = terminal.take_typed_ahead_ctrl_c(); n > 0; --n) {
    handle_screen_key(state, os::Key::character(U'c', os::kControl));
  }
}

// Keys that were typed before the question on show, taken now: they do what they did when typed
// (text goes to the request line, a Ctrl-C clears it or stops the turn that asks), never answer
// the question. True when there were any.
bool take_typed_before_question(ScreenState& state, os::Terminal& terminal) {
  state.question_unshown = false;
  if (!state.prompt || !state.prompt->is_question()) return false;
  std::vector<os::TerminalEvent> typed = terminal.take_typed_ahead(os::TypedCtrlC::Take);
  if (typed.empty()) return false;
  ScreenPrompt question = std::move(*state.prompt);
  state.prompt.reset();
  put_input_back(state);
  for (const os::TerminalEvent& event : typed) handle_typed(state, event);
  if (std::holds_alternative<ScreenPrompt::Question>(question.value)) set_input_aside(state);
  state.prompt = std::move(question);
  return true;
}

}  // namespace

// The keys that waited for a prompt, taken in the order typed now that the request prompt is
// open or work runs, each once: an Enter among them that sends the line leaves itself and the
// rest waiting where they are, for the next prompt.
void take_held(ScreenState& state) {
  while (std::optional<os::TerminalEvent> event = state.held.front()) {
    if (waits_for_prompt(state, *event, false)) return;
    state.held.pop();
    take_typed(state, *event);
  }
}

namespace {

// Applies one message; false for Shutdown.
bool apply(ScreenState& state, ScreenUpdate update, os::Terminal& terminal) {
  return std::visit(
      [&](auto& u) -> bool {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, ScreenUpdate::Header>) {
          state.folder = std::move(u.folder);
          state.model = std::move(u.model);
          state.third = std::move(u.third);
          state.git = std::move(u.git);
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Model>) {
          state.model = std::move(u.model);
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Line>) {
          state.transcript.push(std::move(u.item));
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Agents>) {
          if (u.agents) {
            state.agents = std::move(*u.agents);
          } else {
            state.agents = AgentsUnreadable{};
          }
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Busy>) {
          state.busy_since = u.busy ? std::optional(Clock::now()) : std::nullopt;
          state.notice.reset();
          if (u.busy) {
            state.keys_wait_for_asker = false;
            take_held(state);
          }
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Remote>) {
          state.remote = u.on;
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Mode>) {
          state.mode = u.mode;
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Budget>) {
          state.budget = std::move(u.text);
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Ask>) {
          if (state.closed) {
            std::move(u.prompt).cancel();
          } else {
            cancel_prompt(state);
            if (std::holds_alternative<ScreenPrompt::Question>(u.prompt.value)) {
              set_input_aside(state);
            }
            const bool request = !u.prompt.is_question();
            state.keys_wait_for_asker = false;
            // Only keys pressed once the question shows answer it: what is typed until it is
            // drawn is taken as typed before it (take_typed_before_question).
            state.question_unshown = !request;
            state.prompt = std::move(u.prompt);
            state.notice.reset();
            if (request) take_held(state);
          }
        } else if constexpr (std::is_same_v<T, ScreenUpdate::CtrlCKept>) {
          state.ctrl_c_kept = u.kept;
          if (u.stopping) state.notice = StyledLine::single(texts::kStopping, kWorking);
        } else if constexpr (std::is_same_v<T, ScreenUpdate::Withdraw>) {
          // A Ctrl-C typed before the prompt goes down is the prompt's, also one not read yet.
          if (u.mark) count_typed_ahead_ctrl_c(state, terminal);
          cancel_prompt(state);
          if (u.mark) (void)u.mark->send(CtrlCMark{.pressed = state.stop->version()});
        } else if constexpr (std::is_same_v<T, ScreenUpdate::ReadOn>) {
          state.keys_wait_for_asker = false;
        } else {
          return false;
        }
        return true;
      },
      update.value);
}

std::int64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

struct Pen {
  std::optional<Rgb> colour;
  bool bold = false;
};

void close_screen(ScreenState& state) {
  state.closed = true;
  cancel_prompt(state);
}

// A Ctrl-C taken as a stop: counted, and shown as its owner takes it. With `working` (work runs,
// or a question of the turn is open) "Stopping…" shows while it goes to the running work. One that
// goes to an entry not begun is kept for it, which the row says at once, or drops it, which the
// program says.
void count_stop(ScreenState& state, bool working) {
  state.stop->modify([](std::uint64_t& n) { ++n; });
  switch (state.ctrl_c->whose(state.stop->version())) {
    case CtrlCOwner::Whose::Work:
      if (working) state.notice = StyledLine::single(texts::kStopping, kWorking);
      break;
    case CtrlCOwner::Whose::Kept:
      state.ctrl_c_kept = true;
      break;
    case CtrlCOwner::Whose::Dropped:
      break;
  }
}

}  // namespace

std::string frame_bytes(const Canvas* previous, const Canvas& next) {
  std::string out;
  out.reserve(next.width() * 4);
  out += os::kHideCursor;
  const bool full = previous == nullptr || previous->width() != next.width() ||
                    previous->height() != next.height();
  if (full) out += os::kClearScreen;
  out += os::kDefaultForeground;
  out += os::kResetAttributes;
  Pen pen;
  std::string text;
  const std::size_t w = next.width();
  for (std::size_t r = 0; r < next.height(); ++r) {
    const ScreenCell* row = next.row(r);
    if (!full && std::equal(row, row + w, previous->row(r))) continue;
    os::append_move_to(out, 0, r);
    text.clear();
    for (std::size_t c = 0; c < w; ++c) {
      const ScreenCell& cell = row[c];
      if (cell.ch == 0) continue;
      if (cell.bold != pen.bold || cell.colour != pen.colour) {
        out += text;
        text.clear();
        if (cell.bold != pen.bold) out += cell.bold ? os::kBold : os::kNormalIntensity;
        if (cell.colour != pen.colour) {
          if (cell.colour) {
            os::append_foreground(out, cell.colour->red, cell.colour->green, cell.colour->blue);
          } else {
            out += os::kDefaultForeground;
          }
        }
        pen = Pen{cell.colour, cell.bold};
      }
      base::text::append_utf8(text, cell.ch);
    }
    out += text;
  }
  out += os::kDefaultForeground;
  out += os::kResetAttributes;
  if (next.cursor) {
    os::append_move_to(out, next.cursor->first, next.cursor->second);
    out += os::kShowCursor;
  }
  return out;
}

void handle_screen_key(ScreenState& state, const os::Key& key) {
  using os::KeyCode;
  if (key.kind == os::KeyKind::Release) return;
  state.notice.reset();
  const std::size_t page =
      std::max<std::size_t>(state.view_height > 2 ? state.view_height - 2 : 0, 1);
  auto& t = state.transcript;
  if (key.code == KeyCode::PageUp) {
    t.scroll = t.scroll > std::numeric_limits<std::size_t>::max() - page
                   ? std::numeric_limits<std::size_t>::max()
                   : t.scroll + page;
    return;
  }
  if (key.code == KeyCode::PageDown) {
    t.scroll = t.scroll > page ? t.scroll - page : 0;
    return;
  }
  if (state.prompt) {
    if (auto* choice = std::get_if<ScreenPrompt::Choice>(&state.prompt->value)) {
      // A turn's questions are part of the turn: Ctrl-C stops the turn, and the session takes
      // the question down (withdrawn) instead of reading it as a "no". The busy mark is off
      // while a question is open, so the question itself says whether a turn asked it.
      if (choice->of_turn && key.ctrl() && key.ctrl_char(U'c')) {
        count_stop(state, true);
        return;
      }
      choice->picker = picker_key(choice->picker, key);
      switch (choice->picker.phase) {
        case PickerState::Phase::Choosing:
          return;
        case PickerState::Phase::Chosen: {
          const std::size_t index = choice->picker.index;
          auto p = take_prompt(state);
          (void)std::get<ScreenPrompt::Choice>(p->value).reply.send(index);
          return;
        }
        case PickerState::Phase::Cancelled: {
          auto p = take_prompt(state);
          (void)std::get<ScreenPrompt::Choice>(p->value).reply.send(std::nullopt);
          return;
        }
      }
    }
  }
  if (key.code == KeyCode::Enter && !state.prompt) {
    // While work runs the line stays for the next prompt, as the notice says. Otherwise a line
    // with text waits for the prompt (handle_typed), and a blank one sends nothing there either.
    if (state.busy_since) state.notice = StyledLine::single(texts::kWorkingNotice, kWorking);
    state.line_break_due = !base::text::is_blank(state.input.text());
    return;
  }
  if (std::exchange(state.line_break_due, false) && key.code == KeyCode::Char &&
      (key.modifiers & (os::kControl | os::kAlt)) == 0) {
    state.input.paste("\n");
  }
  InputOutcome outcome = state.input.handle_key(key);
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        auto* read =
            state.prompt ? std::get_if<ScreenPrompt::ReadLine>(&state.prompt->value) : nullptr;
        auto* question =
            state.prompt ? std::get_if<ScreenPrompt::Question>(&state.prompt->value) : nullptr;
        if constexpr (std::is_same_v<T, InputOutcome::Submitted>) {
          if (read != nullptr) {
            if (base::text::trim(o.text).empty()) return;
            auto p = take_prompt(state);
            give_line(state, std::get<ScreenPrompt::ReadLine>(p->value),
                      EnteredLine{std::move(o.text), CtrlCMark{.pressed = state.stop->version()}});
          } else if (question != nullptr) {
            auto p = take_prompt(state);
            (void)std::get<ScreenPrompt::Question>(p->value).reply.send(std::move(o.text));
          }
        } else if constexpr (std::is_same_v<T, InputOutcome::Interrupted>) {
          if (read != nullptr &&
              state.ctrl_c->whose(state.stop->version() + 1) == CtrlCOwner::Whose::Work) {
            // Nothing entered before takes it, and nothing runs that it could stop.
            state.notice = StyledLine::single(texts::kLeaveNotice, kDim);
          } else if (question != nullptr && question->of_turn) {
            count_stop(state, true);
          } else if (question != nullptr) {
            auto p = take_prompt(state);
            (void)std::get<ScreenPrompt::Question>(p->value).reply.send(std::string());
          } else if (read != nullptr) {
            // What was entered before takes it.
            count_stop(state, false);
          } else if (!state.prompt) {
            count_stop(state, state.busy_since.has_value());
          }
        } else if constexpr (std::is_same_v<T, InputOutcome::Eof>) {
          if (read != nullptr) {
            auto p = take_prompt(state);
            auto& asker = std::get<ScreenPrompt::ReadLine>(p->value);
            if (asker.reply.send(std::nullopt))
              state.keys_wait_for_asker = asker.keys_wait_for_asker;
          } else if (question != nullptr) {
            cancel_prompt(state);
          }
        }
      },
      outcome.value);
}

void screen_thread_main(ScreenState state, ScreenReceiver receiver, os::Terminal& terminal,
                        ScreenThreadOptions options) {
  std::optional<Canvas> previous;
  std::optional<Clock::time_point> last_redraw;
  bool changed = true;

  auto finish = [&] {
    cancel_prompt(state);
    options.restore_terminal();
  };
  // The clock asks for a frame: the spinner and the times on show move.
  const auto frame_due = [&](Clock::time_point now) {
    const auto interval = state.busy_since ? options.busy_redraw : options.idle_redraw;
    return !last_redraw || now - *last_redraw >= interval;
  };
  const auto draw = [&] {
    auto size = terminal.size();
    const std::size_t w = size ? size->columns : 80;
    const std::size_t h = size ? size->rows : 24;
    Canvas canvas = layout_frame(state, w, h, Clock::now(), unix_seconds());
    const std::string bytes = frame_bytes(previous ? &*previous : nullptr, canvas);
    // A question in this frame shows with its write: the keys typed until then are taken as
    // typed before it, as late as can be, so that every key pressed once it shows answers it.
    // True when they changed what is drawn.
    const bool typed_before = state.question_unshown && take_typed_before_question(state, terminal);
    if (!terminal.write(bytes)) close_screen(state);
    previous = std::move(canvas);
    last_redraw = Clock::now();
    return typed_before;
  };
  const auto take = [&](const os::TerminalEvent& event) {
    if (std::holds_alternative<os::Resize>(event)) {
      previous.reset();
    } else {
      handle_typed(state, event);
    }
  };

  try {
    for (;;) {
      // 1. Drain the channel.
      bool running = true;
      for (;;) {
        auto message = receiver.try_recv();
        if (!message) {
          if (message.error() == base::RecvError::Closed) running = false;
          break;
        }
        changed = true;
        if (!apply(state, std::move(*message), terminal)) {
          running = false;
          break;
        }
      }
      if (!running) break;

      // 2. The console was given back behind our back.
      if (!options.terminal_taken()) {
        close_screen(state);
        std::this_thread::sleep_for(options.poll);
        continue;
      }

      // 3. Redraw when due.
      if ((changed || frame_due(Clock::now())) && draw()) draw();

      // 4. While a line entered goes to its asker, no key: the next message instead, waiting at
      // most the poll interval.
      if (state.keys_wait_for_asker) {
        auto message = receiver.recv_for(options.poll);
        changed = message.has_value();
        if (!message && message.error() == base::RecvError::Closed) break;
        if (message && !apply(state, std::move(*message), terminal)) break;
        continue;
      }

      // 5. One event, waiting at most the poll interval. While a request prompt is open no read
      // takes a byte past the key it decodes: an Enter that answers it leaves what follows in the
      // terminal, for the asker to decide about.
      terminal.read_ahead(
          !(state.prompt && std::holds_alternative<ScreenPrompt::ReadLine>(state.prompt->value)));
      auto event = terminal.poll_event(options.poll);
      if (!event) {
        close_screen(state);
        std::this_thread::sleep_for(options.poll);
        changed = false;
        continue;
      }
      if (!*event) {
        changed = false;
        continue;
      }
      changed = true;
      take(**event);
      // Keys that arrive together (a paste the terminal does not mark is a key per character)
      // are all taken before the next frame, which shows them at once, unless the clock asks
      // for a frame first. A failure is left to the next wait.
      while (!frame_due(Clock::now()) && !state.keys_wait_for_asker) {
        auto more = terminal.poll_event(std::chrono::milliseconds(0));
        if (!more || !*more) break;
        take(**more);
      }
    }
  } catch (...) {
    finish();
    state.stop->close();
    throw;
  }

  finish();
  // The conversation stays in the scrollback after the full screen has closed.
  auto size = terminal.size();
  const std::size_t width = size ? std::min<std::size_t>(size->columns, 100) : 100;
  std::string out;
  for (const auto& item : state.transcript.items()) {
    for (const auto& row : layout_item(item, width)) {
      out += spans_to_ansi(row, state.theme);
      out += '\n';
    }
  }
  if (!out.empty()) (void)terminal.write(out);
  state.stop->close();
}

}  // namespace zorvi::screen
