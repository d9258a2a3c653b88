/*
 * Carries out the session's view calls on a single SessionScreen. Many methods pass their
 * arguments straight on, and a few first convert session types into screen types or put arguments
 * in another order. The choice prompt on the full screen, the remote link's arrival and the
 * withdrawal of a question travel as ScreenUpdate messages. Only choose has a longer flow of its
 * own: it picks its way of asking by the kind of screen and holds the caller until the question
 * ends.
 */
#include "session/screen_view.h"

#include <atomic>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "screen/renderers.h"
#include "session/run_events.h"

namespace zorvi::session {

void ScreenView::note(std::string_view text) { screen_.note(std::nullopt, text); }

void ScreenView::problem(std::string_view text) { screen_.problem(text); }

std::optional<std::size_t> ScreenView::choose(screen::StyledLine title,
                                              std::vector<screen::StyledLine> details,
                                              std::vector<std::string> options,
                                              std::size_t default_index, std::uint8_t prompt_byte) {
  switch (screen_.kind()) {
    case screen::SessionScreen::Kind::Full: {
      // The reply half travels inside the prompt to the screen, while the answer half stays here
      // and blocks this thread.
      auto [reply, answer] = base::make_oneshot<std::optional<std::size_t>>();
      // Braced initializers are evaluated from left to right, so options.size() is read before
      // options is moved away further down. Reordering the fields could start the picker with a
      // size of 0.
      screen::ScreenPrompt::Choice choice{screen::PickerState::start(options.size(), default_index),
                                          std::move(title),
                                          std::move(details),
                                          std::move(options),
                                          std::move(reply),
                                          prompt_byte};
      screen_.send(
          screen::ScreenUpdate{screen::ScreenUpdate::Ask{screen::ScreenPrompt{std::move(choice)}}});
      // A prompt the screen took down, or a screen that has gone, closes the reply: no answer.
      auto chosen = answer.wait();
      // Two layers of optional: the outer one is empty when the reply was closed, the inner one
      // holds what the screen replied, which may itself be no choice. The caller sees both as an
      // empty result.
      if (!chosen) return std::nullopt;
      return *chosen;
    }
    case screen::SessionScreen::Kind::Inline: {
      // A stop of the asking task takes the question down, like a withdrawn full-screen prompt.
      std::atomic<bool> cancel{false};
      // Declared after cancel and therefore destroyed first; a stop_callback's destructor waits
      // for a callback running on another thread, so nothing writes to a flag that is gone. If the
      // stop came earlier, the callback runs right here and the picker starts with cancel already
      // set.
      std::stop_callback on_stop(base::this_task::stop_token(), [&cancel] { cancel.store(true); });
      auto chosen =
          screen_.inline_screen()->choose(screen::InlineChoice{std::move(title), std::move(details),
                                                               std::move(options), prompt_byte},
                                          default_index, cancel);
      // Stands before the return so that a stop of the task is dealt with before the picker's
      // result is handed out.
      base::this_task::check_cancelled();
      return chosen;
    }
    case screen::SessionScreen::Kind::None:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> ScreenView::choose_model(
    const std::optional<std::string>& current, const std::vector<records::AvailableModel>& models) {
  return screen_.choose_model(models, current);
}

void ScreenView::show_header(const std::string& name, const std::string& model,
                             const std::string& short_folder,
                             const std::optional<coding::GitState>& git) {
  std::optional<screen::GitState> shown;
  // Without a git state, shown stays empty; otherwise only the branch and the changed files cross
  // over to the screen's own type.
  if (git) shown = screen::GitState{git->branch, git->changed_files};
  // The screen takes folder, model, name, the reverse of this method's order. All three are
  // strings, so a mix-up would compile without complaint.
  screen_.show_header(short_folder, model, name, shown);
}

void ScreenView::set_mode(platform::SessionMode mode) { screen_.set_mode(mode); }

void ScreenView::set_budget(std::optional<std::string> text) {
  screen_.set_budget(std::move(text));
}

}  // namespace zorvi::session

namespace zorvi::session {

void ScreenView::attach_remote(std::shared_ptr<screen::RemoteLinkPort> link) {
  screen_.attach_remote(std::move(link));
  // Sent after the attach, so the link is already in place when the screen handles the update.
  screen_.send(screen::ScreenUpdate{screen::ScreenUpdate::Remote{true}});
}

}  // namespace zorvi::session

namespace zorvi::session {

namespace {

// Owns a screen signal and presents it as a TurnStop, so the session can wait for a stop or poll
// for one without knowing which kind of signal is behind it.
class ScreenStop final : public TurnStop {
 public:
  explicit ScreenStop(screen::StopSignal signal) : signal_(std::move(signal)) {}
  screen::StopRequest wait() override { return signal_.wait(); }
  bool requested() const override { return signal_.requested(); }

 private:
  screen::StopSignal signal_;
};

}  // namespace

std::optional<screen::EnteredLine> ScreenView::next_request(
    const std::optional<screen::RunningTask>& task) {
  return screen_.next_request(task);
}

void ScreenView::drop_kept_lines() { screen_.drop_kept_lines(); }

std::unique_ptr<TurnStop> ScreenView::turn_stop(const screen::CtrlCMark& from) {
  // Only an inline screen is told that a turn runs, and it is told before the stop is created.
  // interrupt_stop leaves this step out.
  if (const std::shared_ptr<screen::InlineScreen> inline_screen = screen_.inline_screen()) {
    inline_screen->turn_runs();
  }
  return std::make_unique<ScreenStop>(screen_.turn_stop(from));
}

std::unique_ptr<TurnStop> ScreenView::interrupt_stop(const screen::CtrlCMark& from) {
  return std::make_unique<ScreenStop>(screen_.interrupt_stop(from));
}

// Every count of the screen starts at 0 as it opens.
screen::CtrlCMark ScreenView::opened_at() { return screen::CtrlCMark{}; }

std::shared_ptr<void> ScreenView::show_busy() {
  // The type is erased to void, yet the shared pointer remembers how to destroy the BusyGuard,
  // which happens when its last copy is dropped.
  return std::make_shared<screen::BusyGuard>(screen_.show_busy());
}

void ScreenView::withdraw_question() {
  // On the full screen, a prompt taken down closes its reply, which ends a choose that is waiting
  // with no answer.
  screen_.send(screen::ScreenUpdate{screen::ScreenUpdate::Withdraw{}});
}

void ScreenView::show_answer(std::string_view text) { screen_.show_answer(text); }

void ScreenView::switch_mode(platform::SessionMode mode) { screen_.switch_mode(mode); }

void ScreenView::show_help(const std::vector<HelpRow>& table, screen::EnteredFrom asked) {
  std::vector<screen::SlashCommand> rows;
  rows.reserve(table.size());
  for (const HelpRow& row : table) rows.push_back(screen::SlashCommand{row.name, row.description});
  screen_.show_help(rows, asked);
}

void ScreenView::set_verbose(std::uint8_t setting) { screen_.set_verbose(setting); }

void ScreenView::set_remote(bool on) { screen_.set_remote(on); }

void ScreenView::set_model(std::string_view name) { screen_.set_model(name); }

void ScreenView::show_checklist(std::string_view goal, const std::vector<agent::PlanItem>& items) {
  screen_.show_checklist(goal, items, {});
}

void ScreenView::show_bar_change(const coding::BarChange& change) {
  screen_.show_bar_change(change);
}

bool ScreenView::was_closed_remotely(std::string_view id) {
  return screen_.was_closed_remotely(id);
}

std::optional<platform::SessionMode> ScreenView::take_mode_request() {
  return screen_.take_mode_request();
}

std::optional<std::string> ScreenView::take_pending_run(std::string_view key) {
  return screen_.take_pending_run(key);
}

std::shared_ptr<screen::RemoteLinkPort> ScreenView::remote() { return screen_.remote(); }

void ScreenView::on_run_event(coding::RunEvent event, platform::SessionMode& mode,
                              const coding::SharedToolboxContext& workspace,
                              bar::RunChecklist& checklist, screen::StopSignal* withdraw) {
  // The session:: prefix is needed: inside the class the bare name finds this member, which hides
  // the free function of the same name. The event is moved on, so it must not be used after this
  // call.
  session::on_run_event(screen_, mode, workspace, checklist, std::move(event), withdraw);
}

}  // namespace zorvi::session
