// What the session's start and set-up need of the session screen. The session screen (full,
// inline or without a terminal) implements it through `ScreenView`; tests use a scripted one.
// Every method may be called from the session's task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plan.h"
#include "bar/run_checklist.h"
#include "coding/git.h"
#include "coding/run_event.h"
#include "coding/tool_call.h"
#include "platform/session_mode.h"
#include "records/models.h"
#include "screen/remote_port.h"
#include "screen/renderers.h"
#include "screen/styled_line.h"
#include "session/notices.h"

namespace zorvi::screen {
class SessionScreen;
class StopSignal;
}  // namespace zorvi::screen

namespace zorvi::session {

// A stop asked for by the person (Ctrl-C counted past the mark it was made from) or by the
// Terminal page (from when it was made).
class TurnStop {
 public:
  virtual ~TurnStop() = default;
  // Waits for the stop and gives what it asks for; throws base::Cancelled when the current task
  // is stopped first.
  virtual screen::StopRequest wait() = 0;
  // Whether the stop has come, without waiting.
  virtual bool requested() const = 0;
};

// A (name, description) row of the help table.
struct HelpRow {
  std::string_view name;
  std::string_view description;
};

class SessionView : public Notices {
 public:
  // Puts a choice to the person and waits: the chosen option's index, or none when the question
  // was closed or the screen is gone.
  virtual std::optional<std::size_t> choose(screen::StyledLine title,
                                            std::vector<screen::StyledLine> details,
                                            std::vector<std::string> options,
                                            std::size_t default_index,
                                            std::uint8_t prompt_byte) = 0;
  // The model picker: a running model's id, or none (closed, input ended, the current one kept).
  virtual std::optional<std::string> choose_model(
      const std::optional<std::string>& current,
      const std::vector<records::AvailableModel>& models) = 0;
  virtual void show_header(const std::string& name, const std::string& model,
                           const std::string& short_folder,
                           const std::optional<coding::GitState>& git) = 0;
  virtual void set_mode(platform::SessionMode mode) = 0;
  // From now on every line shown is mirrored to `link`; the status line shows remote control on.
  virtual void attach_remote(std::shared_ptr<screen::RemoteLinkPort> link) = 0;
  // The budget text of the full screen's status line (none clears it); other screens ignore it.
  // Unlike the rest, it may be called from another task (one at a time): a budget fetched in the
  // background is set as it comes.
  virtual void set_budget(std::optional<std::string> text) = 0;

  // --- What the session loop needs ---
  // The next request, typed here or sent from the Terminal page, with its mark in the screen's
  // count of Ctrl-C (a typed one's Enter, a Terminal page's where it was taken); none when the
  // session is to end. Blocking; throws base::Cancelled when the current task is stopped.
  // `task`: the agent-bar task the session works for, shown in the inline prompt's hint line.
  virtual std::optional<screen::EnteredLine> next_request(
      const std::optional<screen::RunningTask>& task) = 0;
  // Drops what the person entered for later requests and `next_request` has not answered yet (a
  // line shown as sent), each said to be stopped: the session ends without it.
  virtual void drop_kept_lines() = 0;
  // Stops count Ctrl-C from a mark, never from "now": the mark of what was entered, or
  // TurnStop::after of the stop before, so that every Ctrl-C typed since the Enter has its taker.
  // The stop of a turn: Ctrl-C past `from`, or the Terminal page's stop.
  virtual std::unique_ptr<TurnStop> turn_stop(const screen::CtrlCMark& from) = 0;
  // Ctrl-C past `from` alone, for the waits around a turn and a command's: the Terminal page's
  // controls are left to the request wait then.
  virtual std::unique_ptr<TurnStop> interrupt_stop(const screen::CtrlCMark& from) = 0;
  // Where the screen's count of Ctrl-C stood when it opened: the session's start, which no entry
  // begins, counts from there.
  virtual screen::CtrlCMark opened_at() = 0;
  // Marks the session busy until the returned guard is dropped.
  virtual std::shared_ptr<void> show_busy() = 0;
  // Takes down a question that is open on the screen (it then counts as unanswered).
  virtual void withdraw_question() = 0;
  virtual void show_answer(std::string_view text) = 0;
  // Notes "Mode: {description}" and shows the mode.
  virtual void switch_mode(platform::SessionMode mode) = 0;
  // `asked`: where the /help came from; the page's is answered there too.
  virtual void show_help(const std::vector<HelpRow>& table, screen::EnteredFrom asked) = 0;
  // 0 off, 1 on, 2 turn over; notes the new setting.
  virtual void set_verbose(std::uint8_t setting) = 0;
  virtual void set_remote(bool on) = 0;
  // Shows the model in the status line and notes "model: {name}".
  virtual void set_model(std::string_view name) = 0;
  virtual void show_checklist(std::string_view goal, const std::vector<agent::PlanItem>& items) = 0;
  virtual void show_bar_change(const coding::BarChange& change) = 0;
  // The Terminal page's requests the loop takes at its head or before a turn.
  virtual bool was_closed_remotely(std::string_view id) = 0;
  virtual std::optional<platform::SessionMode> take_mode_request() = 0;
  virtual std::optional<std::string> take_pending_run(std::string_view key) = 0;
  // Shows one event of the running turn and settles its question, if it asks one. `mode` and
  // `checklist` change in place. Blocking; a stop of the calling task takes an open question down
  // (throws base::Cancelled). Raising `withdraw` (when given) takes it down as well, but answers
  // the asker that it was declined, so that a run which is not being stopped goes on.
  virtual void on_run_event(coding::RunEvent event, platform::SessionMode& mode,
                            const coding::SharedToolboxContext& workspace,
                            bar::RunChecklist& checklist, screen::StopSignal* withdraw) = 0;
  // The attached remote link, if any.
  virtual std::shared_ptr<screen::RemoteLinkPort> remote() = 0;
  // The session screen behind the view, for the parts that draw on it themselves (the agent
  // bar, the remote link's notices); none for views without one.
  virtual screen::SessionScreen* session_screen() { return nullptr; }
};

}  // namespace zorvi::session
