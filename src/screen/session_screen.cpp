#include "screen/session_screen.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <variant>

#include "base/sync/oneshot.h"
#include "base/sync/watch.h"
#include "base/text/lines.h"
#include "base/text/white_space.h"
#include "os/console.h"
#include "os/console_out.h"
#include "screen/kept_requests.h"
#include "screen/model_chooser.h"
#include "screen/race.h"
#include "screen/screen_choice.h"
#include "screen/screen_thread.h"
#include "screen/text_width.h"
#include "screen/texts.h"

namespace zorvi::screen {

// --- Stop signal -----------------------------------------------------------------------------

struct StopSignal::State {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool raised = false;
  StopRequest request;
  bool by_ctrl_c = false;
  CtrlCMark from;
  // What the screen's count of Ctrl-C is made of, read at once by `requested`, so that a Ctrl-C
  // counted a moment ago is seen before a watcher task has raised the signal: its stop watch, and
  // on the inline screen its interrupts.
  std::shared_ptr<StopWatch> stops;
  std::shared_ptr<os::InterruptWatch> interrupts;

  // The first raise counts; later ones are dropped.
  void raise(StopRequest what, bool ctrl_c) {
    std::lock_guard lock(mutex);
    if (raised) return;
    raised = true;
    request = std::move(what);
    by_ctrl_c = ctrl_c;
    cv.notify_all();
  }
  std::uint64_t count() const {
    return (stops ? stops->version() : 0) + (interrupts ? interrupts->count() : 0);
  }
  // Whether a Ctrl-C has been counted past `from`, read now.
  bool counted() const { return stops && count() > from.pressed; }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}
StopSignal::StopSignal(std::shared_ptr<State> state, std::vector<base::Task> watchers)
    : state_(std::move(state)), watchers_(std::move(watchers)) {}
StopSignal::~StopSignal() = default;
StopSignal::StopSignal(StopSignal&&) noexcept = default;
StopSignal& StopSignal::operator=(StopSignal&&) noexcept = default;

StopRequest StopSignal::wait() {
  auto token = base::this_task::stop_token();
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait(lock, token, [&] { return state_->raised; })) throw base::Cancelled{};
  return state_->request;
}

bool StopSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  auto token = base::this_task::stop_token();
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, token, timeout, [&] { return state_->raised; });
}

bool StopSignal::requested() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->raised) return true;
  }
  return state_->counted();
}

void StopSignal::raise(StopRequest request) { state_->raise(std::move(request), false); }

CtrlCMark StopSignal::after() const {
  std::lock_guard lock(state_->mutex);
  CtrlCMark next = state_->from;
  if (state_->raised ? state_->by_ctrl_c : state_->counted()) ++next.pressed;
  return next;
}

StopSignal closed_stop_signal() { return StopSignal(); }

// --- Busy guard ------------------------------------------------------------------------------

BusyGuard::BusyGuard(std::optional<ScreenSender> sender, base::Task spinner)
    : sender_(std::move(sender)), spinner_(std::move(spinner)) {}

BusyGuard::~BusyGuard() {
  if (sender_) sender_->send(ScreenUpdate{ScreenUpdate::Busy{false}});
}

BusyGuard& BusyGuard::operator=(BusyGuard&& other) noexcept {
  if (this != &other) {
    if (sender_) sender_->send(ScreenUpdate{ScreenUpdate::Busy{false}});
    sender_ = std::move(other.sender_);
    other.sender_.reset();
    spinner_ = std::move(other.spinner_);
  }
  return *this;
}

// --- The handle ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kClosedRemotely =
    "Closed from the Terminal page: this session ends here.";

std::string_view status_word(agent::PlanStatus status) {
  switch (status) {
    case agent::PlanStatus::Active:
      return "active";
    case agent::PlanStatus::Done:
      return "done";
    case agent::PlanStatus::Failed:
      return "failed";
    case agent::PlanStatus::Pending:
      break;
  }
  return "pending";
}

std::vector<RemotePlanItem> remote_items(const std::vector<agent::PlanItem>& items) {
  std::vector<RemotePlanItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back({item.text, std::string(status_word(item.status))});
  return out;
}

// The items that changed since `previous` and are not (back to) pending.
std::vector<const agent::PlanItem*> changed_items(const std::vector<agent::PlanItem>& items,
                                                  const std::vector<agent::PlanItem>& previous) {
  std::vector<const agent::PlanItem*> out;
  for (const auto& item : items) {
    if (item.status == agent::PlanStatus::Pending) continue;
    auto before = std::find_if(previous.begin(), previous.end(),
                               [&](const agent::PlanItem& p) { return p.id == item.id; });
    if (before == previous.end() || before->status != item.status) out.push_back(&item);
  }
  return out;
}

}  // namespace

std::string_view mode_description(platform::SessionMode mode) {
  switch (mode) {
    case platform::SessionMode::Plan:
      return "Plan — ZORVI proposes a plan and changes nothing; /run carries it out";
    case platform::SessionMode::Manual:
      return "Manual — ZORVI asks before every change and command";
    case platform::SessionMode::Auto:
      break;
  }
  return "Auto — ZORVI works without asking, except before risky actions";
}

struct SessionScreen::State {
  explicit State(std::shared_ptr<CtrlCOwner> owner = std::make_shared<CtrlCOwner>())
      : ctrl_c(std::move(owner)), kept(ctrl_c) {}

  Kind kind = Kind::None;
  // Full
  std::optional<ScreenSender> sender;
  std::shared_ptr<StopWatch> stop;
  base::Task thread;
  // Inline
  std::shared_ptr<InlineScreen> inline_screen;

  std::atomic<bool> verbose{false};
  mutable std::mutex remote_mutex;
  std::shared_ptr<RemoteLinkPort> remote;
  std::shared_ptr<CtrlCOwner> ctrl_c;
  KeptRequests kept;

  // Ends the full screen: Shutdown, then the wait for its thread, which gives the terminal back
  // and leaves the conversation in the scrollback. How the thread ended is of no interest.
  ~State() {
    remote.reset();
    if (kind != Kind::Full) return;
    if (sender) sender->send(ScreenUpdate{ScreenUpdate::Shutdown{}});
    sender.reset();
    thread.join();
  }
};

SessionScreen::SessionScreen(std::unique_ptr<State> state) : state_(std::move(state)) {}
SessionScreen::SessionScreen(SessionScreen&&) noexcept = default;
SessionScreen& SessionScreen::operator=(SessionScreen&&) noexcept = default;

SessionScreen::~SessionScreen() = default;

namespace {

// Takes the console for the full screen and starts its thread; none when any step fails (the
// console is given back then, and the caller builds the inline screen instead).
std::optional<SessionScreen> open_full(const Theme* theme) {
  auto guard = os::TerminalGuard::take(STDIN_FILENO, STDOUT_FILENO,
                                       os::TerminalModes{.alternate_screen = true,
                                                         .bracketed_paste = true,
                                                         .hide_cursor = true,
                                                         .line_wrap_off = true});
  if (!guard) return std::nullopt;
  auto [sender, receiver] = base::make_channel<ScreenUpdate>();
  ScreenState state;
  state.theme = theme;
  std::shared_ptr<StopWatch> stop = state.stop;
  std::shared_ptr<CtrlCOwner> ctrl_c = state.ctrl_c;
  std::unique_ptr<os::Terminal> terminal = os::make_posix_terminal(STDIN_FILENO, STDOUT_FILENO);
  // What was typed before the screen took the console, in its own mode, is the screen's first.
  terminal->read_typed_lines((*guard)->take_typed_in_own_mode());
  try {
    base::Task thread("zorvi-screen",
                      [state = std::move(state), receiver = std::move(receiver),
                       terminal = std::move(terminal), guard = std::move(*guard)]() mutable {
                        screen_thread_main(std::move(state), std::move(receiver), *terminal);
                        guard.reset();
                      });
    return SessionScreen::with_full(std::move(sender), std::move(stop), std::move(thread),
                                    std::move(ctrl_c));
  } catch (const std::system_error&) {
    os::restore_terminal();
    return std::nullopt;
  }
}

}  // namespace

std::expected<SessionScreen, ScreenError> SessionScreen::open() {
  const Theme* theme = nullptr;
  switch (choose_theme(theme_facts_from_environment())) {
    case ThemeChoice::Dark:
      theme = &Theme::dark();
      break;
    case ThemeChoice::Light:
      theme = &Theme::light();
      break;
    case ThemeChoice::Plain:
      break;
  }
  if (choose_screen_kind(screen_facts_from_environment()) == ScreenKind::Full) {
    if (std::optional<SessionScreen> full = open_full(theme)) return std::move(*full);
  }
  auto console = posix_inline_console();
  if (!console)
    return std::unexpected(ScreenError{"the line editor: " + console.error().message()});
  std::optional<Theme> inline_theme;
  if (theme != nullptr) inline_theme = *theme;
  return with_inline(std::make_shared<InlineScreen>(inline_theme, std::move(*console)));
}

SessionScreen SessionScreen::without_screen() {
  auto state = std::make_unique<State>();
  state->kind = Kind::None;
  return SessionScreen(std::move(state));
}

SessionScreen SessionScreen::with_inline(std::shared_ptr<InlineScreen> screen) {
  auto state = std::make_unique<State>();
  state->kind = Kind::Inline;
  state->inline_screen = std::move(screen);
  return SessionScreen(std::move(state));
}

SessionScreen SessionScreen::with_full(ScreenSender sender, std::shared_ptr<StopWatch> stop,
                                       base::Task thread, std::shared_ptr<CtrlCOwner> ctrl_c) {
  auto state = std::make_unique<State>(std::move(ctrl_c));
  state->kind = Kind::Full;
  state->sender = std::move(sender);
  state->stop = std::move(stop);
  state->thread = std::move(thread);
  return SessionScreen(std::move(state));
}

SessionScreen::Kind SessionScreen::kind() const { return state_->kind; }
bool SessionScreen::verbose() const { return state_->verbose.load(); }
std::shared_ptr<InlineScreen> SessionScreen::inline_screen() const { return state_->inline_screen; }

void SessionScreen::send(ScreenUpdate update) const {
  if (state_->kind == Kind::Full && state_->sender) state_->sender->send(std::move(update));
}

std::optional<ScreenSender> SessionScreen::update_sender() const {
  if (state_->kind != Kind::Full) return std::nullopt;
  return state_->sender;
}

std::shared_ptr<RemoteLinkPort> SessionScreen::remote() const {
  std::lock_guard lock(state_->remote_mutex);
  return state_->remote;
}

CtrlCOwner& SessionScreen::ctrl_c() const { return *state_->ctrl_c; }

StopSignal SessionScreen::turn_stop(CtrlCMark from) const { return stop_signal(remote(), from); }

StopSignal SessionScreen::interrupt_stop(CtrlCMark from) const {
  return stop_signal(nullptr, from);
}

CtrlCMark SessionScreen::withdraw_prompt() const {
  if (state_->kind == Kind::Full && state_->sender) {
    auto [reply, answer] = base::make_oneshot<CtrlCMark>();
    state_->sender->send(ScreenUpdate{ScreenUpdate::Withdraw{std::move(reply)}});
    // A thread that has gone reads no more keys: the count it left is final.
    if (std::expected<CtrlCMark, base::RecvError> mark = answer.wait()) return *mark;
  }
  return count_now();
}

CtrlCMark SessionScreen::count_now() const {
  switch (state_->kind) {
    case Kind::Full:
      return CtrlCMark{.pressed = state_->stop ? state_->stop->version() : 0};
    case Kind::Inline: {
      const std::shared_ptr<os::InterruptWatch>& interrupts = state_->inline_screen->interrupts();
      return CtrlCMark{.pressed = state_->inline_screen->stop_watch()->version() +
                                  (interrupts ? interrupts->count() : 0)};
    }
    case Kind::None:
      break;
  }
  return CtrlCMark{};
}

namespace {

// Ctrl-C on `screen` counted past `from`, and the stop controls of `link` when given.
StopSignal screen_stop_signal(const SessionScreen::State& screen,
                              std::shared_ptr<RemoteLinkPort> link, CtrlCMark from) {
  auto shared = std::make_shared<StopSignal::State>();
  shared->from = from;
  std::vector<base::Task> watchers;
  if (screen.kind == SessionScreen::Kind::Full) shared->stops = screen.stop;
  if (screen.kind == SessionScreen::Kind::Inline) {
    // Ctrl-C at a question of the turn, and Ctrl-C while the turn works: on this screen the
    // console is in its normal mode then and sends SIGINT, which must stop the turn, not end
    // the program. The screen's one interrupt watch counts them all its life (and the Ctrl-C
    // typed as keys but left unread as a read of keys ends); this signal compares the count with
    // the mark, so no signal coming or going leaves a moment without a watch.
    shared->stops = screen.inline_screen->stop_watch();
    shared->interrupts = screen.inline_screen->interrupts();
  }
  // One task per part of the count wakes on each change of its part and compares the whole
  // count with the mark, so a Ctrl-C counted by either part raises the signal.
  if (shared->stops) {
    watchers.emplace_back("zorvi-stop", [shared] {
      std::optional<std::uint64_t> seen = shared->stops->version();
      // The screen thread gone (the watch closed) raises it too.
      while (seen && !shared->counted()) seen = shared->stops->wait_changed(*seen);
      shared->raise(StopRequest{}, true);
    });
  }
  if (shared->interrupts) {
    watchers.emplace_back("zorvi-stop", [shared] {
      for (std::uint64_t seen = shared->interrupts->count(); !shared->counted();) {
        seen = shared->interrupts->wait_past(seen);
      }
      shared->raise(StopRequest{}, true);
    });
  }
  if (link) {
    watchers.emplace_back("zorvi-stop", [link = std::move(link), shared] {
      shared->raise(link->wait_stopped(), false);
    });
  }
  return StopSignal(std::move(shared), std::move(watchers));
}

}  // namespace

StopSignal SessionScreen::stop_signal(std::shared_ptr<RemoteLinkPort> link, CtrlCMark from) const {
  // Made for work that goes on: the keys after a line that waits for its asker are read on.
  if (state_->kind == Kind::Inline) state_->inline_screen->read_keys_on();
  if (state_->kind == Kind::Full) send(ScreenUpdate{ScreenUpdate::ReadOn{}});
  return screen_stop_signal(*state_, std::move(link), from);
}

BusyGuard SessionScreen::show_busy() const {
  switch (state_->kind) {
    case Kind::Full:
      send(ScreenUpdate{ScreenUpdate::Busy{true}});
      return BusyGuard(state_->sender, base::Task());
    case Kind::Inline:
      if (state_->inline_screen->theme() == nullptr) return BusyGuard();
      return BusyGuard(std::nullopt, state_->inline_screen->start_spinner());
    case Kind::None:
      break;
  }
  return BusyGuard();
}

ScreenPrinter SessionScreen::printer() const {
  switch (state_->kind) {
    case Kind::Full:
      return ScreenPrinter::channel(*state_->sender);
    case Kind::Inline: {
      std::shared_ptr<InlineScreen> screen = state_->inline_screen;
      return ScreenPrinter::items(
          [screen](const TranscriptItem& item) { screen->print_item(item); });
    }
    case Kind::None:
      break;
  }
  return ScreenPrinter::items([](const TranscriptItem&) {});
}

// --- Views -----------------------------------------------------------------------------------

void SessionScreen::push_item(TranscriptItem item) const {
  switch (state_->kind) {
    case Kind::Full:
      send(ScreenUpdate{ScreenUpdate::Line{std::move(item)}});
      break;
    case Kind::Inline:
      state_->inline_screen->print_item(item);
      break;
    case Kind::None:
      break;
  }
}

void SessionScreen::push_items(std::vector<TranscriptItem> items) const {
  for (TranscriptItem& item : items) push_item(std::move(item));
}

void SessionScreen::mirror_with(RemoteEntry entry, std::optional<std::string> subagent) const {
  if (std::shared_ptr<RemoteLinkPort> link = remote())
    link->send(std::move(entry), std::move(subagent));
}

void SessionScreen::mirror(RemoteEntry entry) const { mirror_with(std::move(entry), std::nullopt); }

void SessionScreen::note(std::optional<std::string> subagent, std::string_view text) const {
  // Mirrored before it is shown: whether the page gets it is settled by the sharing state at the
  // time it was made, not by a pause or resume that lands while it is being drawn.
  mirror_with(RemoteEntry{RemoteEntry::Note{std::string(text)}}, std::move(subagent));
  push_item(note_item(text));
}

void SessionScreen::note_plain(std::string_view text) const { note(std::nullopt, text); }

void SessionScreen::problem(std::string_view text) const {
  if (state_->kind == Kind::None) {
    // Standard error gone: nothing better to tell anyone.
    (void)os::write_shown(STDERR_FILENO, fmt::format("zorvi --remote: {}\n", text));
  }
  mirror(RemoteEntry{RemoteEntry::Problem{std::string(text)}});
  push_item(problem_item(text));
}

void SessionScreen::show_answer(std::string_view text) const {
  mirror(RemoteEntry{RemoteEntry::Answer{std::string(text)}});
  push_items(answer_items(text));
}

void SessionScreen::mirror_answer(std::optional<std::string> subagent,
                                  std::string_view text) const {
  if (!verbose()) return;
  mirror_with(RemoteEntry{RemoteEntry::Answer{std::string(text)}}, std::move(subagent));
}

void SessionScreen::show_step(std::optional<std::string> subagent, std::string_view label,
                              std::string_view arg, std::string_view note) const {
  if (!verbose()) return;
  push_items(step_items(label, arg, note));
  mirror_with(
      RemoteEntry{RemoteEntry::Step{std::string(label), std::string(arg), std::string(note)}},
      std::move(subagent));
}

void SessionScreen::show_result(std::optional<std::string> subagent, std::string_view text,
                                bool failed) const {
  if (!verbose()) return;
  push_items(result_items(text, failed));
  mirror_with(RemoteEntry{RemoteEntry::Result{std::string(base::text::first_line(text)), failed}},
              std::move(subagent));
}

void SessionScreen::show_diff(std::optional<std::string> subagent, std::uint64_t start,
                              const std::vector<std::string>& removed,
                              const std::vector<std::string>& added) const {
  push_items(diff_rows(start, removed, added));
  mirror_with(RemoteEntry{RemoteEntry::Diff{start, removed, added}}, std::move(subagent));
}

void SessionScreen::show_checklist(std::string_view goal, const std::vector<agent::PlanItem>& items,
                                   const std::vector<agent::PlanItem>& previous) const {
  if (!verbose() || items.empty()) return;
  mirror(RemoteEntry{RemoteEntry::Checklist{std::string(goal), remote_items(items)}});
  if (previous.empty()) {
    const auto done = std::count_if(items.begin(), items.end(), [](const agent::PlanItem& i) {
      return i.status == agent::PlanStatus::Done;
    });
    push_item(TranscriptItem{
        TranscriptItem::Block{checklist_rows(goal, items),
                              StyledLine::single("Plan", kStrong)
                                  .push(" · ", kDim)
                                  .push(fmt::format("{}/{}", done, items.size()), kLabel),
                              kDim}});
    return;
  }
  for (const agent::PlanItem* item : changed_items(items, previous)) {
    push_item(TranscriptItem::line(checklist_item_line(*item)));
  }
}

void SessionScreen::show_subagent_plan(const std::string& subagent, std::string_view goal,
                                       const std::vector<agent::PlanItem>& items,
                                       const std::vector<agent::PlanItem>& previous,
                                       std::uint8_t outcome) const {
  if (!verbose()) return;
  if (!items.empty()) {
    mirror_with(RemoteEntry{RemoteEntry::Checklist{std::string(goal), remote_items(items)}},
                subagent);
    if (previous.empty()) {
      push_item(TranscriptItem{TranscriptItem::Block{
          checklist_rows("", items), StyledLine::single("↳ Subagent: ", kDim).push(goal, kStrong),
          kDim}});
    } else {
      for (const agent::PlanItem* item : changed_items(items, previous)) {
        push_item(TranscriptItem::line(
            StyledLine::single("  ↳ ", kDim).append(checklist_item_line(*item))));
      }
    }
  }
  if (outcome == 2) return;
  const std::string_view word = outcome == 1 ? "done" : "stopped";
  note_plain(fmt::format("↳ Subagent {}: {}", word, goal));
  mirror_with(RemoteEntry{RemoteEntry::Note{fmt::format("Subagent {}.", word)}}, subagent);
}

void SessionScreen::show_bar_change(const coding::BarChange& change) const {
  push_item(TranscriptItem::line(bar_change_line(change, unix_now())));
}

void SessionScreen::show_header(std::string_view folder, std::string_view model,
                                std::string_view third, const std::optional<GitState>& git) const {
  switch (state_->kind) {
    case Kind::Full:
      send(ScreenUpdate{
          ScreenUpdate::Header{std::string(folder), std::string(model), std::string(third), git}});
      break;
    case Kind::Inline:
      push_item(TranscriptItem::blank());
      push_item(TranscriptItem{TranscriptItem::Block{
          {header_line(folder, model, "", std::nullopt), header_line("", "", third, git)},
          StyledLine::single(texts::kTitlePhrase, kAccent),
          kDim}});
      push_item(TranscriptItem::blank());
      break;
    case Kind::None:
      break;
  }
}

void SessionScreen::set_model(std::string_view name) const {
  send(ScreenUpdate{ScreenUpdate::Model{std::string(name)}});
  if (std::shared_ptr<RemoteLinkPort> link = remote()) link->set_model_name(std::string(name));
  note_plain(fmt::format("model: {}", name));
}

void SessionScreen::set_mode(platform::SessionMode mode) const {
  send(ScreenUpdate{ScreenUpdate::Mode{static_cast<ModeNumber>(mode)}});
  mirror(RemoteEntry{RemoteEntry::Mode{mode}});
}

void SessionScreen::switch_mode(platform::SessionMode mode) const {
  note_plain(fmt::format("Mode: {}", mode_description(mode)));
  set_mode(mode);
}

void SessionScreen::set_budget(std::optional<std::string> text) const {
  send(ScreenUpdate{ScreenUpdate::Budget{std::move(text)}});
}

void SessionScreen::set_verbose(std::uint8_t setting) const {
  bool now = setting == 1;
  if (setting == 2) {
    bool before = state_->verbose.load();
    while (!state_->verbose.compare_exchange_weak(before, !before)) {
    }
    now = !before;
  } else {
    state_->verbose.store(now);
  }
  note_plain(now ? "Verbose: the plan and each step are shown. /verbose hides them."
                 : "Plans and steps are hidden. /verbose shows them.");
}

void SessionScreen::set_remote(bool on) const {
  std::shared_ptr<RemoteLinkPort> link = remote();
  if (!link) {
    note_plain("Remote control is not available in this session.");
    return;
  }
  link->set_remote_on(on);
  send(ScreenUpdate{ScreenUpdate::Remote{on}});
  note_plain(on ? "Remote control is on: this session shows on the portal's Terminal page."
                : "Remote control is off: this session stays in this terminal. /remote on brings "
                  "it back.");
}

void SessionScreen::attach_remote(std::shared_ptr<RemoteLinkPort> link) const {
  {
    std::lock_guard lock(state_->remote_mutex);
    state_->remote = std::move(link);
  }
  send(ScreenUpdate{ScreenUpdate::Remote{true}});
}

namespace {

// The names of /help's table, each padded to one column as wide as the widest name plus two
// spaces: every description then starts in the same column, and none touches its name, on the
// screens and on the Terminal page alike.
std::vector<std::string> help_names(const std::vector<SlashCommand>& table) {
  std::size_t column = 0;
  for (const SlashCommand& row : table) column = std::max(column, display_width(row.name));
  column += 2;
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const SlashCommand& row : table) {
    std::string name(row.name);
    name.append(column - display_width(row.name), ' ');
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

void SessionScreen::show_help(const std::vector<SlashCommand>& table, EnteredFrom asked) const {
  note_plain("Describe what you want changed or explained. ZORVI reads freely,");
  note_plain("and asks before editing files or running commands.");
  const std::vector<std::string> names = help_names(table);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A /help sent from the page (or from `attach`) is answered there, as the screens show the
    // table; one typed here is this terminal's alone.
    if (asked == EnteredFrom::Page) {
      mirror(RemoteEntry{RemoteEntry::Note{names[i] + std::string(table[i].description)}});
    }
    push_item(TranscriptItem::line(
        StyledLine::single("  " + names[i], kLabel).push(table[i].description, kPlain)));
  }
  if (state_->kind == Kind::Full) {
    note_plain("PgUp/PgDn scroll the conversation; Ctrl-C stops ZORVI while it works.");
  }
}

void SessionScreen::show_entry(const RemoteEntry& entry) const {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RemoteEntry::Request>) {
          push_items(request_lines(e.text));
        } else if constexpr (std::is_same_v<E, RemoteEntry::Step>) {
          push_items(step_items(e.label, e.arg, e.note));
        } else if constexpr (std::is_same_v<E, RemoteEntry::Result>) {
          push_items(result_items(e.text, e.failed));
        } else if constexpr (std::is_same_v<E, RemoteEntry::Diff>) {
          push_items(diff_rows(e.start, e.removed, e.added));
        } else if constexpr (std::is_same_v<E, RemoteEntry::Checklist>) {
          std::vector<StyledLine> rows;
          if (!e.goal.empty()) rows.push_back(StyledLine::single(e.goal, kStrong));
          for (const RemotePlanItem& item : e.items) {
            if (item.status == "done") {
              rows.push_back(StyledLine::single("✓ ", kSuccess).push(item.text, kDim));
            } else if (item.status == "active") {
              rows.push_back(StyledLine::single("● ", kAccent).push(item.text, kStrong));
            } else if (item.status == "failed") {
              rows.push_back(StyledLine::single("✗ ", kError).push(item.text, kPlain));
            } else {
              rows.push_back(StyledLine::single("○ ", kDim).push(item.text, kPlain));
            }
          }
          push_item(TranscriptItem{
              TranscriptItem::Block{std::move(rows), StyledLine::single("Plan", kDim), kDim}});
        } else if constexpr (std::is_same_v<E, RemoteEntry::Answer>) {
          push_items(answer_items(e.text));
        } else if constexpr (std::is_same_v<E, RemoteEntry::Note>) {
          push_item(note_item(e.text));
        } else if constexpr (std::is_same_v<E, RemoteEntry::Problem>) {
          push_item(problem_item(e.text));
        } else if constexpr (std::is_same_v<E, RemoteEntry::Mode>) {
          push_item(note_item(fmt::format("Mode: {}", e.mode.word())));
        }
      },
      entry.value);
}

bool SessionScreen::was_closed_remotely(std::string_view id) const {
  std::shared_ptr<RemoteLinkPort> link = remote();
  return link && link->take_closed_terminal(id);
}

std::optional<std::string> SessionScreen::take_pending_run(std::string_view key) const {
  std::shared_ptr<RemoteLinkPort> link = remote();
  return link ? link->take_pending_run(key) : std::nullopt;
}

std::optional<platform::SessionMode> SessionScreen::take_mode_request() const {
  std::shared_ptr<RemoteLinkPort> link = remote();
  return link ? link->take_mode_request() : std::nullopt;
}

std::optional<std::string> SessionScreen::remote_id() const {
  std::shared_ptr<RemoteLinkPort> link = remote();
  return link ? link->remote_id() : std::nullopt;
}

// --- Request prompt --------------------------------------------------------------------------

void SessionScreen::keep_line(EnteredLine line) const {
  // Only the full screen keeps a line (its prompt answers after the race); the Terminal page never
  // saw it, so its drop is said on the screen alone. One that never ran as the session ends is
  // named: the page's request stands between it and that word.
  state_->kept.keep_line(
      std::move(line),
      [state = state_.get()](CtrlCMark past) { return screen_stop_signal(*state, nullptr, past); },
      [sender = state_->sender](const EnteredLine& kept, KeptRequests::Dropped why) mutable {
        if (!sender) return;
        std::string word(texts::kStoppedRequest);
        if (why == KeptRequests::Dropped::SessionEnded) {
          const StyledLine named =
              truncate_to_width(StyledLine::single(base::text::first_line(kept.text), kPlain), 60);
          word = fmt::format("\"{}\" {}", named.text(), texts::kNotRunRequest);
        }
        sender->send(ScreenUpdate{ScreenUpdate::Line{problem_item(word)}});
      });
}

void SessionScreen::drop_kept_lines() const { state_->kept.drop_lines(); }

std::optional<EnteredLine> SessionScreen::next_request(
    const std::optional<RunningTask>& task) const {
  mirror(RemoteEntry{RemoteEntry::Busy{false}});
  std::shared_ptr<RemoteLinkPort> link = remote();
  // The request begins at its mark in the count of Ctrl-C: a typed one at its Enter, one from the
  // Terminal page as it is taken here (the screen's read of keys has ended by then). The id of a
  // message goes with the request entry and with the work it begins.
  auto finish = [&](EnteredLine entered) {
    RemoteEntry request{RemoteEntry::Request{entered.text}};
    request.id = entered.message_id;
    mirror(std::move(request));
    RemoteEntry busy{RemoteEntry::Busy{true}};
    busy.id = entered.message_id;
    mirror(std::move(busy));
    return std::optional<EnteredLine>(std::move(entered));
  };
  using Typed = std::optional<EnteredLine>;
  // The full screen's request prompt answers here, also after its side of the race has ended: a
  // line the screen took at the prompt before the prompt went down must reach a request.
  std::shared_ptr<base::OneShotReceiver<Typed>> prompt_answer;
  // What the link gave: a message is shown as it is taken and starts where the prompt goes down;
  // none ends the session. A line entered at the prompt before it went down is shown as sent
  // already and is the next request.
  auto from_link = [&](std::optional<PageMessage> message) {
    CtrlCMark taken = withdraw_prompt();
    Typed entered;
    if (prompt_answer) {
      if (auto late = prompt_answer->try_take(); late && *late) entered = std::move(**late);
    }
    if (!message) {
      if (!entered) {
        note_plain(kClosedRemotely);
        return std::optional<EnteredLine>();
      }
      state_->kept.keep(std::move(message));
      return finish(std::move(*entered));
    }
    if (entered) {
      // The line, entered last, takes the first Ctrl-C since its Enter; the message's work counts
      // from past that one.
      keep_line(std::move(*entered));
      taken = state_->ctrl_c->work_from(taken);
    }
    push_items(request_lines(message->text));
    return finish(
        EnteredLine{std::move(message->text), taken, std::move(message->id), EnteredFrom::Page});
  };
  if (std::optional<KeptRequests::Request> kept = state_->kept.take(count_now())) {
    if (auto* line = std::get_if<EnteredLine>(&*kept)) return finish(std::move(*line));
    return from_link(std::get<1>(std::move(*kept)));
  }
  if (link) {
    if (std::optional<PageMessage> queued = link->try_message())
      return from_link(std::move(queued));
  }
  // The link's branch: its message, or none when the Terminal page ends the session or the link
  // closed for good.
  auto link_branch = [link]() -> std::optional<PageMessage> {
    if (!link) base::this_task::wait_until_stopped();
    return link->next_message();
  };

  using FromLink = std::optional<PageMessage>;
  std::optional<Raced<Typed, FromLink>> outcome;
  switch (state_->kind) {
    case Kind::None:
      outcome.emplace(Raced<Typed, FromLink>{
          std::variant<Typed, FromLink>(std::in_place_index<1>, link_branch()), std::nullopt});
      break;
    case Kind::Full: {
      ScreenSender sender = *state_->sender;
      auto [reply, answer] = base::make_oneshot<Typed>();
      prompt_answer = std::make_shared<base::OneShotReceiver<Typed>>(std::move(answer));
      outcome = race_keeping<Typed, FromLink>(
          [sender, reply = std::move(reply), answer = prompt_answer]() mutable -> Typed {
            sender.send(ScreenUpdate{ScreenUpdate::Ask{ScreenPrompt{
                ScreenPrompt::ReadLine{.reply = std::move(reply), .keys_wait_for_asker = true}}}});
            auto got = answer->wait();
            return got ? std::move(*got) : std::nullopt;
          },
          link_branch);
      break;
    }
    case Kind::Inline: {
      StyledLine hint = StyledLine::single(texts::kInlineHint, kDim);
      if (task) hint.push("  ·  ", kDim).append(task_line(*task, unix_now()));
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::shared_ptr<InlineScreen> screen = state_->inline_screen;
      outcome = race_keeping<Typed, FromLink>(
          [screen, hint, stop, ctrl_c = state_->ctrl_c]() -> Typed {
            InlineScreen::Request r = screen->read_request(hint, *stop, ctrl_c.get(),
                                                           InlineScreen::AfterLine::WaitForAsker);
            if (r.kind == InlineScreen::Request::Kind::Text) {
              return EnteredLine{std::move(r.text), r.at_enter};
            }
            // Stopped: the link's branch raised the flag and is about to win; this branch must
            // not answer first with "leave".
            if (r.kind == InlineScreen::Request::Kind::Stopped)
              base::this_task::wait_until_stopped();
            return std::nullopt;
          },
          [link_branch, stop]() mutable {
            FromLink message = link_branch();
            stop->store(true);  // the local read gives up; the race waits for it to end
            return message;
          });
      break;
    }
  }
  if (!outcome) return std::nullopt;
  // What was taken is answered even when this wait is no longer wanted (the session's idle limit
  // came at the same moment): the waits that finish it are not to be cut.
  const base::this_task::Scope taken("zorvi-request", std::stop_token());
  std::optional<Typed> typed;
  std::optional<FromLink> message;
  const auto sort = [&](std::variant<Typed, FromLink>& side) {
    if (side.index() == 0) {
      typed = std::get<0>(std::move(side));
    } else {
      message = std::get<1>(std::move(side));
    }
  };
  sort(outcome->first);
  if (outcome->second) sort(*outcome->second);
  if (!typed) return from_link(std::move(*message));
  // Both came at once: the person's line, on the screen already, is this request; what the link
  // gave is taken first by the next wait.
  if (message) state_->kept.keep(std::move(*message));
  if (!*typed) return std::nullopt;
  return finish(std::move(**typed));
}

std::optional<bool> with_remote_link(const SessionScreen& screen, std::optional<std::string> call,
                                     std::move_only_function<void()> other) {
  std::shared_ptr<RemoteLinkPort> link = screen.remote();
  auto outcome = race<bool, bool>(
      [link, call]() -> bool {
        if (!link || !call) base::this_task::wait_until_stopped();
        return link->wait_decision(*call);
      },
      [other = std::move(other)]() mutable {
        other();
        return false;
      });
  if (!outcome || outcome->index() == 1) return std::nullopt;
  return std::get<0>(*outcome);
}

// --- Model chooser ---------------------------------------------------------------------------

std::optional<std::string> SessionScreen::choose_model(
    const std::vector<records::AvailableModel>& models,
    const std::optional<std::string>& current) const {
  switch (state_->kind) {
    case Kind::Full: {
      std::size_t highlighted = 0;
      for (std::size_t i = 0; i < models.size(); ++i) {
        if (current && models[i].id == *current) {
          highlighted = i;
          break;
        }
      }
      auto [reply, answer] = base::make_oneshot<std::optional<std::size_t>>();
      send(ScreenUpdate{ScreenUpdate::Ask{
          ScreenPrompt{ScreenPrompt::Choice{PickerState::start(models.size(), highlighted),
                                            model_chooser_title(),
                                            {},
                                            model_options(models, current),
                                            std::move(reply),
                                            kLabel}}}});
      auto got = answer.wait();
      if (!got || !*got || **got >= models.size()) return std::nullopt;
      const std::string& name = models[**got].id;
      if (current && name == *current) return std::nullopt;
      return name;
    }
    case Kind::Inline: {
      InlineScreen& screen = *state_->inline_screen;
      screen.print_item(TranscriptItem::blank());
      screen.print_item(TranscriptItem{TranscriptItem::Block{inline_model_rows(models, current),
                                                             model_chooser_title(), kLabel}});
      const std::string label = fmt::format("choose 1–{}", models.size());
      while (true) {
        std::optional<std::string> line = screen.read_line(label);
        if (!line) return std::nullopt;
        ModelAnswer answer = read_model_answer(models, current, *line);
        if (!answer.ask_again) return answer.chosen;
      }
    }
    case Kind::None:
      break;
  }
  if (current) {
    std::vector<std::string> names;
    for (const auto& m : models) names.push_back(m.id);
    note_plain(
        fmt::format("Name the model: /model <name>. Running now: {}", fmt::join(names, ", ")));
    return std::nullopt;
  }
  if (models.empty()) return std::nullopt;
  return models.front().id;
}

}  // namespace zorvi::screen
