#include "session/session.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "agent/audit/audit_sink.h"
#include "bar/budget_line.h"
#include "base/uuid.h"
#include "coding/git.h"
#include "os/env.h"
#include "remote/remote_link.h"
#include "session/agent_settings.h"
#include "session/history_sync.h"
#include "session/interruptible.h"
#include "session/project_context.h"

namespace zorvi::session {

namespace {

constexpr std::string_view kOtlpEndpointVar = "OTEL_EXPORTER_OTLP_ENDPOINT";

// Logging for the rest of the process, into the log file only while the screen owns the
// terminal; trace export when OTEL_EXPORTER_OTLP_ENDPOINT names an endpoint. The guard only when
// this call set logging up.
std::optional<base::log::TelemetryGuard> set_up_logging() {
  base::log::TelemetryConfig config;
  config.service_name = "zorvi";
  if (auto endpoint = os::env_var(kOtlpEndpointVar); endpoint && !endpoint->empty()) {
    config.otlp_endpoint = std::move(*endpoint);
  }
  auto guard = base::log::telemetry::init_once(config, base::log::Console::Suppressed);
  if (!guard || !guard->has_provider()) return std::nullopt;
  return std::move(*guard);
}

}  // namespace

SessionState::~SessionState() {
  // Sub-agents first: they may still report through the audit sink and the event channel.
  background.reset();
  if (telemetry) (void)telemetry->shutdown(telemetry_shutdown);
}

namespace {

// What `run` receives, in a state not set up yet.
SessionState received(std::unique_ptr<SessionView> view, SessionOrigin origin,
                      std::filesystem::path folder, std::string model,
                      std::optional<std::string> user_id, const platform::HttpClient& client,
                      const SessionContext& context) {
  SessionState state;
  state.view = std::move(view);
  state.origin = origin;
  state.folder = std::move(folder);
  state.model = std::move(model);
  state.user_id = std::move(user_id);
  state.client = &client;
  state.context = &context;
  return state;
}

// The set-up's steps, in order, on what `received` gave.
void set_up_steps(SessionState& state, const SessionParts& parts, const SetupLimits& limits) {
  const platform::HttpClient& client = *state.client;
  const SessionContext& context = *state.context;
  const SessionOrigin origin = state.origin;
  state.telemetry = set_up_logging();
  state.telemetry_shutdown = limits.telemetry_shutdown;

  const std::string short_folder = display_path(state.folder);
  const std::optional<coding::GitState> git = coding::git_branch_and_status(state.folder);
  state.view->show_header(context.name, state.model, short_folder, git);

  state.terminal_id = context.placed ? context.placed->terminal : remote::random_uuid();
  state.journal = run_journal::open();
  run_journal::apply_portal_deletions(*state.journal, client, *state.view, limits.history_sync);

  if (parts.remote_link) {
    state.remote_link = parts.remote_link(
        RemoteLinkStart{state.terminal_id, context.server, context.token, short_folder, host_name(),
                        state.model, state.journal, origin == SessionOrigin::Placed},
        *state.view);
    if (state.remote_link) state.view->attach_remote(state.remote_link);
  }
  std::optional<std::string> terminal;
  if (state.remote_link) terminal = state.remote_link->remote_id();
  state.repeat = coding::RepeatContext::make(context.server, token_or_none(context.token),
                                             std::move(terminal));

  auto [sender, receiver] = base::make_channel<coding::RunEvent>();
  state.events = std::move(sender);
  state.event_receiver = std::move(receiver);

  if (parts.agent_bar) state.agent_bar = parts.agent_bar(state);

  state.view->set_budget(bar::fetch_budget_text(client));

  state.coding_config = session_coding_config();
  state.agent_settings = session_agent_settings(state.coding_config, delegation_depth(client));
  state.system_prompt = session_system_prompt(state.coding_config, state.folder, git);

  state.audit_sink = std::make_shared<SessionAuditSink>(state.events);
  agent::copy_audit::install_sink(state.audit_sink);
  state.authorship = coding::AuthorshipRecorder::start(state.folder);
  state.background = std::make_shared<agent::BackgroundRegistry>();
  // A confined start is refused before the session starts: this build has no sandbox.
  state.workspace = std::make_shared<const coding::ToolboxContext>(
      coding::ToolboxContext{state.folder, /*confined=*/false});

  state.mode =
      context.placed ? context.placed->mode : platform::SessionMode(platform::SessionMode::Manual);
  state.view->set_mode(state.mode);
  if (context.placed) {
    // 0 minutes counts as 1; a limit beyond a thousand years is as good as none, and its
    // seconds stay countable. A wait longer than the clock can reach never ends by itself.
    constexpr std::uint64_t kLongest = 1'000ULL * 366 * 24 * 60;
    const std::uint64_t minutes =
        std::clamp<std::uint64_t>(context.placed->idle_minutes, 1, kLongest);
    state.idle_limit = std::chrono::minutes(static_cast<std::int64_t>(minutes));
  }

  state.run_id = base::new_uuid_string();
  state.conversation_runs.push_back(state.run_id);
}

}  // namespace

SessionState set_up(std::unique_ptr<SessionView> view, SessionOrigin origin,
                    std::filesystem::path folder, std::string model,
                    std::optional<std::string> user_id, const platform::HttpClient& client,
                    const SessionContext& context, const SessionParts& parts,
                    const SetupLimits& limits) {
  SessionState state = received(std::move(view), origin, std::move(folder), std::move(model),
                                std::move(user_id), client, context);
  set_up_steps(state, parts, limits);
  return state;
}

platform::ClientResult<void> run(std::unique_ptr<SessionView> view, SessionOrigin origin,
                                 std::filesystem::path folder, std::string model,
                                 std::optional<std::string> user_id,
                                 const platform::HttpClient& client, const SessionContext& context,
                                 const SessionParts& parts, const SetupLimits& limits,
                                 std::unique_ptr<TurnStop> interrupt) {
  SessionState state = received(std::move(view), origin, std::move(folder), std::move(model),
                                std::move(user_id), client, context);
  if (!interrupt) {
    set_up_steps(state, parts, limits);
  } else if (!unless_interrupted(
                 *interrupt, [&state, &parts, &limits] { set_up_steps(state, parts, limits); })) {
    // What was set up so far goes with the state; the screen keeps what it showed.
    state.view->note(kNotStarted);
    return {};
  }
  interrupt.reset();  // the loop's own stops take Ctrl-C from here
  if (!parts.loop) return {};
  return parts.loop(state);
}

}  // namespace zorvi::session
