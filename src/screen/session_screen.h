// The one handle through which the coding session talks to the person.
//
// Behind it stands one of three front ends, chosen once by `open`: the full screen (a screen
// thread that owns the console's alternate screen), the inline screen (printing into the normal
// scrollback), or none (a session placed by a session host, whose only audience is the portal's
// Terminal page). Every operation that shows something does its screen effect first and then
// mirrors one `RemoteEntry` to the remote link when one is attached. Steps, results, plans and
// interim answers are shown only while verbose is on.
//
// The handle is shared by the session's tasks: every operation is thread-safe, and the blocking
// ones (`next_request`, `choose_model`) watch the calling task's stop token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/plan.h"
#include "base/sync/task.h"
#include "coding/run_event.h"
#include "platform/session_mode.h"
#include "records/models.h"
#include "screen/inline_screen.h"
#include "screen/messages.h"
#include "screen/remote_entry.h"
#include "screen/remote_port.h"
#include "screen/renderers.h"
#include "screen/screen_state.h"

namespace zorvi::screen {

struct ScreenError {
  std::string message;  // shown as the session's failure
};

// Completes once, when the person (or the Terminal page) asks to stop the running turn. Dropping
// it stops watching.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(StopSignal&&) noexcept;
  StopSignal& operator=(StopSignal&&) noexcept;

  // Waits for the stop and gives what it asks for; throws base::Cancelled when the current task
  // is stopped first.
  StopRequest wait();
  // True when the stop came within `timeout`.
  bool wait_for(std::chrono::steady_clock::duration timeout);
  bool requested() const;
  // Raises it from here, as its sources do; only the first raise counts.
  void raise(StopRequest request = {});
  // Where the wait that follows the one this signal stopped counts Ctrl-C from: past the one
  // Ctrl-C that raised it (or that `requested` saw), else where the signal counted from (the
  // Terminal page's stop takes no Ctrl-C). Asked only of a signal that stopped something: the
  // Ctrl-C of a signal whose work ended first belongs to the next wait.
  CtrlCMark after() const;

  struct State;
  // Internal: the shared state and the tasks that watch the sources.
  StopSignal(std::shared_ptr<State> state, std::vector<base::Task> watchers);

 private:
  std::shared_ptr<State> state_;
  std::vector<base::Task> watchers_;
};

// A stop signal that is never raised, for the places that need one and have none.
StopSignal closed_stop_signal();

// The session counts as busy on the screen while a guard lives.
class BusyGuard {
 public:
  BusyGuard() = default;
  BusyGuard(std::optional<ScreenSender> sender, base::Task spinner);
  ~BusyGuard();
  BusyGuard(BusyGuard&&) noexcept = default;
  BusyGuard& operator=(BusyGuard&&) noexcept;

 private:
  std::optional<ScreenSender> sender_;  // full screen: Busy(false) at the end
  base::Task spinner_;                  // inline screen with colours: stopped at the end
};

// A (name, description) row of the session's slash-command table.
struct SlashCommand {
  std::string_view name;
  std::string_view description;
};

// "Plan — …", "Manual — …" or "Auto — …": what a mode means, as `switch_mode` notes it.
std::string_view mode_description(platform::SessionMode mode);

class SessionScreen {
 public:
  enum class Kind { Full, Inline, None };

  // Chooses colours and the kind of screen from the environment, takes the console for the full
  // screen when it can (falling back to the inline screen, silently, when any step fails). Fails
  // only when the inline screen cannot read lines from standard input: "the line editor: {error}".
  static std::expected<SessionScreen, ScreenError> open();
  // The handle of a placed session: no screen at all; its printer discards.
  static SessionScreen without_screen();
  // An inline screen over `screen` (what `open` builds when the full screen is not chosen).
  static SessionScreen with_inline(std::shared_ptr<InlineScreen> screen);
  // A full screen over a running screen thread: its channel, its stop watch, the thread, and the
  // owner of Ctrl-C that thread asks.
  static SessionScreen with_full(
      ScreenSender sender, std::shared_ptr<StopWatch> stop, base::Task thread,
      std::shared_ptr<CtrlCOwner> ctrl_c = std::make_shared<CtrlCOwner>());

  SessionScreen(SessionScreen&&) noexcept;
  SessionScreen& operator=(SessionScreen&&) noexcept;
  // Full screen: sends Shutdown and waits for the screen thread to end (it gives the terminal
  // back and prints the conversation into the scrollback).
  ~SessionScreen();

  Kind kind() const;
  bool verbose() const;
  // The inline screen, for the prompts of the run-event display; none on the other kinds.
  std::shared_ptr<InlineScreen> inline_screen() const;
  // Sends an update to the full screen (dropped when the thread has gone or on other kinds).
  void send(ScreenUpdate update) const;
  // The full screen's update channel, for parts that keep drawing on it from tasks of their own;
  // none on the other kinds.
  std::optional<ScreenSender> update_sender() const;
  // The remote link, when one is attached.
  std::shared_ptr<RemoteLinkPort> remote() const;

  // --- Stop, busy, printer ---
  // Whose each Ctrl-C counted here is: the lines kept here and the messages a program keeps
  // Ctrl-C for are its entries.
  CtrlCOwner& ctrl_c() const;
  // Where the count of Ctrl-C stands now, as this thread reads it.
  CtrlCMark count_now() const;
  // Every stop counts Ctrl-C from a mark: the one of what was entered (`next_request`), or the
  // one where the wait before it ended (StopSignal::after), so that no Ctrl-C falls between two.
  // A stop asked for with Ctrl-C on this screen counted past `from`, or on the Terminal page
  // (whose stop controls the signal takes from the link, from now on). Both kinds of stop are
  // made for work that goes on after a line entered: the screen, which reads no key past that
  // line's Enter until then, reads on, so that each Ctrl-C typed after it is counted. A line that
  // makes no work (/help) leaves the keys after it to the next request prompt, which reads on
  // where it ended: typed in one go with a later /exit, what follows that stays in the terminal.
  StopSignal turn_stop(CtrlCMark from) const;
  // A stop asked for with Ctrl-C on this screen alone, counted past `from`; the Terminal page's
  // controls stay with the link.
  StopSignal interrupt_stop(CtrlCMark from) const;
  // Takes the request prompt down and answers where it went in the count of Ctrl-C: every Ctrl-C
  // pressed at it or before is counted before the mark, however late the screen reads it, so a
  // stop made from the mark is raised only by one pressed later. The full screen's thread answers
  // it as it takes the open prompt down (none open is fine). On the inline screen the read must
  // have ended (its task joined): a Ctrl-C typed at it has been taken by then.
  CtrlCMark withdraw_prompt() const;
  [[nodiscard]] BusyGuard show_busy() const;
  ScreenPrinter printer() const;

  // --- Views ---
  void push_item(TranscriptItem item) const;
  void push_items(std::vector<TranscriptItem> items) const;
  void note(std::optional<std::string> subagent, std::string_view text) const;
  void note_plain(std::string_view text) const;
  void problem(std::string_view text) const;
  void show_answer(std::string_view text) const;
  void mirror_answer(std::optional<std::string> subagent, std::string_view text) const;
  void show_step(std::optional<std::string> subagent, std::string_view label, std::string_view arg,
                 std::string_view note) const;
  void show_result(std::optional<std::string> subagent, std::string_view text, bool failed) const;
  void show_diff(std::optional<std::string> subagent, std::uint64_t start,
                 const std::vector<std::string>& removed,
                 const std::vector<std::string>& added) const;
  void show_checklist(std::string_view goal, const std::vector<agent::PlanItem>& items,
                      const std::vector<agent::PlanItem>& previous) const;
  // `outcome`: 2 still running, 1 done, 0 stopped.
  void show_subagent_plan(const std::string& subagent, std::string_view goal,
                          const std::vector<agent::PlanItem>& items,
                          const std::vector<agent::PlanItem>& previous, std::uint8_t outcome) const;
  void show_bar_change(const coding::BarChange& change) const;
  void show_header(std::string_view folder, std::string_view model, std::string_view third,
                   const std::optional<GitState>& git) const;
  void set_model(std::string_view name) const;
  void set_mode(platform::SessionMode mode) const;
  void switch_mode(platform::SessionMode mode) const;
  void set_budget(std::optional<std::string> text) const;
  // 0 off, 1 on, 2 toggle.
  void set_verbose(std::uint8_t setting) const;
  void set_remote(bool on) const;
  void attach_remote(std::shared_ptr<RemoteLinkPort> link) const;
  // The rows reach the Terminal page only when `/help` came from there (`asked`), to be answered
  // where it was asked; the notes around them are mirrored as every note is.
  void show_help(const std::vector<SlashCommand>& table, EnteredFrom asked) const;
  void show_entry(const RemoteEntry& entry) const;
  void mirror(RemoteEntry entry) const;
  bool was_closed_remotely(std::string_view id) const;
  std::optional<std::string> take_pending_run(std::string_view key) const;
  std::optional<platform::SessionMode> take_mode_request() const;
  std::optional<std::string> remote_id() const;

  // --- Request prompt ---
  // The next request, typed here or on the Terminal page, whichever comes first; none when the
  // session is to end (Ctrl-D, the screen gone, the Terminal page closing it). A typed request's
  // mark is its Enter, in the order of the keys and interrupts the screen took; one from the
  // Terminal page's is where the prompt is taken down for it (`withdraw_prompt`), so that no
  // Ctrl-C pressed before it stops it. A line the full screen took at the prompt as it went down
  // for a message is the request after the message's: entered last, it takes the first Ctrl-C
  // since its Enter, which drops it at once ("Stopped."), and the message's work the Ctrl-C after.
  std::optional<EnteredLine> next_request(const std::optional<RunningTask>& task) const;
  // Drops the lines kept for later requests (entered and shown as sent, not begun), each said to
  // be stopped: the session ends without them.
  void drop_kept_lines() const;

  // --- Model chooser ---
  // The chosen model's name; none for no choice (cancelled, or the model in use on the full
  // screen). Without a screen: the first model when none is in use, else a note naming them.
  std::optional<std::string> choose_model(const std::vector<records::AvailableModel>& models,
                                          const std::optional<std::string>& current) const;

  struct State;

 private:
  explicit SessionScreen(std::unique_ptr<State> state);
  void mirror_with(RemoteEntry entry, std::optional<std::string> subagent) const;
  // Ctrl-C on this screen counted past `from`, and the stop controls of `link` when given.
  StopSignal stop_signal(std::shared_ptr<RemoteLinkPort> link, CtrlCMark from) const;
  // Keeps the person's line for a later request; the first Ctrl-C since its Enter drops it.
  void keep_line(EnteredLine line) const;

  std::unique_ptr<State> state_;
};

// Waits for the first of: the Terminal page's decision on `call` (its allow flag) and `other`
// returning (none). Without a remote link or a call id only `other` can end it. `other` runs on a
// task of its own and must return or throw base::Cancelled promptly when that task is stopped.
std::optional<bool> with_remote_link(const SessionScreen& screen, std::optional<std::string> call,
                                     std::move_only_function<void()> other);

}  // namespace zorvi::screen
