/*
 * Keeps a shared copy of the agent bar current and answers the session's questions from it. Stream
 * events and bars answered by platform calls both go through apply_bar, which uses the revision to
 * decide whether a bar is taken and whether its changes are reported. The state holds two views
 * that can differ: the latest bar, and the rows last drawn, which row numbers are resolved
 * against. The reading methods copy what they need under the mutex and work on the copy.
 */
#include "bar/agent_bar_client.h"

#include <fmt/format.h>

#include <utility>

#include "bar/run_checklist.h"
#include "screen/renderers.h"

namespace zorvi::bar {

void apply_bar(AgentBarState& state, records::Bar bar, bool report) {
  std::vector<CardRow> rows = card_rows(bar.agents);
  std::vector<BarChange> changes;
  if (state.latest) {
    // An equal revision still gets through: with 7 held, 6 is dropped, 7 replaces the copy without
    // change lines, and 8 can report changes.
    if (bar.revision < state.latest->revision) return;
    if (report && bar.revision != state.latest->revision) {
      // Compares with the latest bar, not with card_rows, which lag behind whenever no panel took
      // the rows. This must happen before latest is overwritten below.
      changes = bar_changes(card_rows(state.latest->agents), rows);
    }
  }
  // Without a panel the card rows stay as they were, so numbers typed by the person still match
  // the card they last saw.
  if (state.printer && state.printer->has_panel() && state.printer->send_agents(rows)) {
    state.card_rows = std::move(rows);
  }
  state.latest = std::move(bar);
  if (changes.empty()) return;
  const std::int64_t now = screen::unix_now();
  for (BarChange& change : changes) {
    if (state.running) {
      // Unbounded: never waits. A closed channel drops the change.
      (void)state.run_events.try_send(coding::RunEvent{coding::RunEvent::BarChange{change}});
    } else if (state.printer) {
      state.printer->print_change(change, now);
    }
  }
}

platform::ClientResult<void> on_bar_event(std::string_view kind, AgentBarState& state,
                                          std::optional<std::string_view> name,
                                          std::string_view data) {
  if (!name) return {};
  if (*name == kind) {
    auto bar = records::Bar::from_json_str(data);
    if (!bar) {
      return std::unexpected(platform::ClientError::other(
          fmt::format("unreadable {} event: {}", kind, bar.error().to_string())));
    }
    // Locked only after parsing, so the session loop never waits on decoding; apply_bar relies on
    // this lock.
    std::lock_guard lock(state.mutex);
    apply_bar(state, std::move(*bar), true);
    return {};
  }
  if (*name == "error") return std::unexpected(platform::ClientError::other(std::string(data)));
  return {};
}

void stream_task(const platform::HttpClient& client, AgentBarState& state,
                 std::chrono::milliseconds pause) {
  const platform::StreamHandler handler = [&state](std::optional<std::string_view> name,
                                                   std::string_view data) {
    return on_bar_event("bar", state, name, data);
  };
  for (;;) {
    // However the connection ends, the next one starts after the pause; nothing is shown.
    if (auto response = client.bar_stream()) {
      (void)platform::read_event_stream(*response, handler);
    }
    // Also reached when connecting fails, which keeps an unreachable server from turning this into
    // a busy loop.
    base::sleep_for(pause);
  }
}

AgentBarClient AgentBarClient::connect(std::string server, std::optional<std::string> token,
                                       coding::RunEventSender run_events, const BarScreen& screen,
                                       AgentBarOptions options) {
  AgentBarClient bar;
  // Server and token are copied here because both are moved into the members further down.
  bar.client_ = std::make_unique<platform::HttpClient>(server, token, options.http);
  auto first = bar.client_->agent_bar();
  bar.state_ = std::make_shared<AgentBarState>();
  bar.state_->printer = screen.printer();
  bar.state_->run_events = std::move(run_events);
  if (first) bar.state_->latest = std::move(*first);
  bar.server_ = std::move(server);
  bar.token_ = std::move(token);
  bar.options_ = options;
  bar.posters_ = std::make_unique<PlanPosters>();
  auto stream_client =
      std::make_shared<platform::HttpClient>(bar.server_, bar.token_, options.http);
  // The task shares ownership of its client and state and holds no pointer to `bar`, so the
  // AgentBarClient can be moved while the stream runs. It starts last, so the state could be
  // filled without the lock.
  bar.stream_ =
      base::Task("agent-bar", [stream_client, state = bar.state_, pause = options.reconnect_pause] {
        stream_task(*stream_client, *state, pause);
      });
  return bar;
}

// Defaulted here because the header only forward-declares PlanPosters, and unique_ptr needs the
// complete type to destroy it.
AgentBarClient::AgentBarClient(AgentBarClient&&) noexcept = default;
AgentBarClient& AgentBarClient::operator=(AgentBarClient&&) noexcept = default;
AgentBarClient::~AgentBarClient() = default;

void AgentBarClient::set_running(bool running) {
  std::lock_guard lock(state_->mutex);
  state_->running = running;
}

std::optional<records::Bar> AgentBarClient::snapshot() const {
  std::lock_guard lock(state_->mutex);
  return state_->latest;
}

std::vector<CardRow> AgentBarClient::rows_on_screen() const {
  std::lock_guard lock(state_->mutex);
  return state_->card_rows;
}

void AgentBarClient::take_answer(records::Bar bar) {
  std::lock_guard lock(state_->mutex);
  // The silent update also moves the held revision on, so a later stream event with the same
  // revision reports nothing either.
  apply_bar(*state_, std::move(bar), false);
}

void AgentBarClient::refresh_card(const BarScreen& screen, bool announce) {
  // snapshot locks the non-recursive mutex itself, so the caller must not hold it; drawing then
  // runs unlocked.
  const auto bar = snapshot();
  const BarScreen::Kind kind = screen.kind();
  if (!bar) {
    if (kind == BarScreen::Kind::Full) screen.send_agents(std::nullopt);
    if (announce || kind == BarScreen::Kind::Inline) screen.note(kBarUnreachable);
    return;
  }
  std::vector<CardRow> rows = card_rows(bar->agents);
  const std::int64_t now = screen::unix_now();
  if (kind == BarScreen::Kind::Full) {
    screen.send_agents(rows);
    if (announce) screen.show_card(rows, now);
  } else if (kind == BarScreen::Kind::Inline) {
    screen.show_card(rows, now);
  }
  std::lock_guard lock(state_->mutex);
  state_->card_rows = std::move(rows);
}

void AgentBarClient::refresh_if_any(const BarScreen& screen) {
  const auto bar = snapshot();
  if (bar && !bar->agents.empty()) refresh_card(screen, false);
}

std::expected<CardRow, std::string> AgentBarClient::card_row(std::uint64_t n) const {
  RowLookup found = find_agent_row(rows_on_screen(), n);
  if (!found.row) return std::unexpected(std::move(found.problem));
  return std::move(*found.row);
}

std::optional<CardRow> AgentBarClient::working_row() const {
  const auto bar = snapshot();
  if (!bar) return std::nullopt;
  for (CardRow& row : card_rows(bar->agents)) {
    if (row.state == RowState::Working) return std::move(row);
  }
  return std::nullopt;
}

std::optional<std::string> AgentBarClient::context_block() const {
  const auto bar = snapshot();
  if (!bar) return std::nullopt;
  // The `bar::` prefix selects the namespace's function; the bare name would find this member
  // instead.
  return bar::context_block(card_rows(bar->agents), screen::unix_now());
}

}  // namespace zorvi::bar
