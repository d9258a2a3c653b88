// The session view over the session screen: the trust prompt and the session's own choices on the
// full screen (a picker sent to the screen thread), on the inline screen (its picker on this
// thread) or without a screen (no answer).
#pragma once

#include <memory>

#include "screen/session_screen.h"
#include "session/session_view.h"

namespace zorvi::session {

// Owns the session screen and lets session code work through SessionView alone. It stores nothing
// besides the screen, so whatever links one call to the next lives there.
class ScreenView final : public SessionView {
 public:
  explicit ScreenView(screen::SessionScreen screen) : screen_(std::move(screen)) {}

  // Gives the view's own screen, not a copy, so changes made through it show in later view calls.
  screen::SessionScreen& screen() { return screen_; }

  void note(std::string_view text) override;
  void problem(std::string_view text) override;
  // The title, details and options are taken by value because they are moved into the prompt.
  // Blocks while a question is open; without a screen it returns empty at once.
  std::optional<std::size_t> choose(screen::StyledLine title,
                                    std::vector<screen::StyledLine> details,
                                    std::vector<std::string> options, std::size_t default_index,
                                    std::uint8_t prompt_byte) override;
  std::optional<std::string> choose_model(
      const std::optional<std::string>& current,
      const std::vector<records::AvailableModel>& models) override;
  void show_header(const std::string& name, const std::string& model,
                   const std::string& short_folder,
                   const std::optional<coding::GitState>& git) override;
  void set_mode(platform::SessionMode mode) override;
  void set_budget(std::optional<std::string> text) override;
  void attach_remote(std::shared_ptr<screen::RemoteLinkPort> link) override;

  std::optional<screen::EnteredLine> next_request(
      const std::optional<screen::RunningTask>& task) override;
  void drop_kept_lines() override;
  std::unique_ptr<TurnStop> turn_stop(const screen::CtrlCMark& from) override;
  std::unique_ptr<TurnStop> interrupt_stop(const screen::CtrlCMark& from) override;
  // Returns the same zero mark however late it is called; it does not read the screen's present
  // counts.
  screen::CtrlCMark opened_at() override;
  // Keep the result for as long as the work lasts: ignoring it destroys the guard immediately.
  std::shared_ptr<void> show_busy() override;
  void withdraw_question() override;
  void show_answer(std::string_view text) override;
  void switch_mode(platform::SessionMode mode) override;
  void show_help(const std::vector<HelpRow>& table, screen::EnteredFrom asked) override;
  void set_verbose(std::uint8_t setting) override;
  void set_remote(bool on) override;
  void set_model(std::string_view name) override;
  void show_checklist(std::string_view goal, const std::vector<agent::PlanItem>& items) override;
  void show_bar_change(const coding::BarChange& change) override;
  bool was_closed_remotely(std::string_view id) override;
  std::optional<platform::SessionMode> take_mode_request() override;
  std::optional<std::string> take_pending_run(std::string_view key) override;
  std::shared_ptr<screen::RemoteLinkPort> remote() override;
  // Never null here, and valid only as long as this view lives; the caller does not own it.
  screen::SessionScreen* session_screen() override { return &screen_; }
  // mode and checklist are passed by reference, so changes made while handling the event reach the
  // caller.
  void on_run_event(coding::RunEvent event, platform::SessionMode& mode,
                    const coding::SharedToolboxContext& workspace, bar::RunChecklist& checklist,
                    screen::StopSignal* withdraw) override;

 private:
  screen::SessionScreen screen_;
};

}  // namespace zorvi::session
