// The session's live copy of the person's agent bar.
//
// `AgentBarClient::connect` fetches the bar once and starts a task that follows the bar's event
// stream for the whole session: each "bar" event replaces the copy (unless it is older than the
// copy), brings the full screen's agents panel up to date and, when asked to report, turns every
// row that appeared, changed or left into a change line. While a turn runs, those changes travel
// as run events on the session's channel, so that they are shown in order with the turn's output.
// A stream that ends in any way is reconnected after a pause; its failures are never shown.
// Dropping the client cancels the stream task and every plan poster it still owns.
//
// The state is shared between the session loop and the stream task under one mutex, held only for
// work that does not wait on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bar/bar_screen.h"
#include "bar/card_rows.h"
#include "base/sync/task.h"
#include "coding/run_event.h"
#include "platform/http_client.h"
#include "records/bar.h"

namespace zorvi::bar {

struct AgentBarOptions {
  // The pause after a stream connection ended, however it ended.
  std::chrono::milliseconds reconnect_pause{15000};
  // The platform clients' limits (the stream's idle limit among them).
  platform::HttpClientOptions http{};
};

// What the session loop and the stream task share, under `mutex`.
struct AgentBarState {
  std::mutex mutex;
  std::vector<CardRow> card_rows;  // the rows last put on screen; `/agents` numbers refer to them
  std::optional<records::Bar> latest;
  coding::RunEventSender run_events;
  std::shared_ptr<BarPrinter> printer;
  bool running = false;  // a turn runs: changes go out as run events
};

// Takes `bar` in; the caller holds the state's mutex. A bar older than the held one is dropped.
// Otherwise the full screen's panel gets the new rows (which become the card rows when the screen
// took them), the bar becomes the latest, and, when `report` is set and the revision moved on,
// each change goes out: as a run event while a turn runs, else as a line printed at once.
void apply_bar(AgentBarState& state, records::Bar bar, bool report);

// Handles one event of the bar's stream. Events without a name and of other names are ignored;
// "bar" events are applied with reporting on; an "error" event, or a "bar" event whose data is no
// bar, is an error, which ends the connection.
platform::ClientResult<void> on_bar_event(std::string_view kind, AgentBarState& state,
                                          std::optional<std::string_view> name,
                                          std::string_view data);

// Follows the bar's event stream until the calling task is stopped: one connection after another,
// `pause` after each.
void stream_task(const platform::HttpClient& client, AgentBarState& state,
                 std::chrono::milliseconds pause);

class PlanPosters;

// The session's audit relay: the run-event sender of its audit sink and, under a lock of its own,
// the key of the run in progress, which the session sets before each turn.
class AuditRelay {
 public:
  explicit AuditRelay(coding::RunEventSender events) : events_(std::move(events)) {}

  coding::RunEventSender& events() { return events_; }
  void set_run(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    run_key_ = std::move(key);
  }
  // True only when a run is in progress and its key is `key`, byte for byte.
  bool is_current_run(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return run_key_ && *run_key_ == key;
  }

 private:
  coding::RunEventSender events_;
  mutable std::mutex mutex_;
  std::optional<std::string> run_key_;
};

class AgentBarClient {
 public:
  // Fetches the bar (a failure leaves the copy empty, silently) and starts the stream task. Never
  // fails.
  static AgentBarClient connect(std::string server, std::optional<std::string> token,
                                coding::RunEventSender run_events, const BarScreen& screen,
                                AgentBarOptions options = {});

  AgentBarClient(AgentBarClient&&) noexcept;
  AgentBarClient& operator=(AgentBarClient&&) noexcept;
  ~AgentBarClient();

  // The client of the bar's own calls (the first fetch, `/agents`).
  const platform::HttpClient& client() const { return *client_; }
  const std::string& server() const { return server_; }
  const std::optional<std::string>& token() const { return token_; }
  const AgentBarOptions& options() const { return options_; }
  const std::shared_ptr<AgentBarState>& state() const { return state_; }

  // Set while a turn of the session runs.
  void set_running(bool running);
  // A copy of the latest bar.
  std::optional<records::Bar> snapshot() const;
  // A copy of the rows last put on screen.
  std::vector<CardRow> rows_on_screen() const;
  // Takes in a bar that a platform call answered, without change lines.
  void take_answer(records::Bar bar);

  // Draws the agents card of the latest bar: the panel of the full screen (and, when
  // `announce` is set, the card in the conversation), or the card printed on the inline screen;
  // nothing without a screen. The rows drawn become the rows on screen, also without a screen.
  // Without a bar: the full screen's panel reads as unreachable, and a note says so when
  // `announce` is set or on the inline screen.
  void refresh_card(const BarScreen& screen, bool announce);
  // Redraws the card, unannounced, when the bar holds an agent.
  void refresh_if_any(const BarScreen& screen);
  // The agent's row `n` (from 1) of the card on screen, or the text that says why there is none.
  std::expected<CardRow, std::string> card_row(std::uint64_t n) const;
  // The first working row of the latest bar, an agent's or a step's.
  std::optional<CardRow> working_row() const;
  // The block that tells the model what else is on the bar (card_rows.h), taken now.
  std::optional<std::string> context_block() const;

  // Where the run checklists' poster tasks live: as long as the client, cancelled with it.
  PlanPosters& posters() const { return *posters_; }

 private:
  AgentBarClient() = default;

  std::unique_ptr<platform::HttpClient> client_;
  std::string server_;
  std::optional<std::string> token_;
  AgentBarOptions options_;
  std::shared_ptr<AgentBarState> state_;
  std::unique_ptr<PlanPosters> posters_;
  base::Task stream_;  // last: stopped before everything it uses goes
};

inline constexpr std::string_view kBarUnreachable =
    "Your task list could not be reached; ZORVI's own checklist still shows here.";

}  // namespace zorvi::bar
