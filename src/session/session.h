// The coding session: what every start (the `code` command, a placed `--remote` start, the editor
// link) hands over, and its set-up — everything from the start until the session first waits for
// a request. The set-up never fails: each step that cannot be done is shown or dropped and the
// set-up goes on. What it leaves is the `SessionState` the session loop works on until the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/coding_config.h"
#include "agent/executor.h"
#include "agent/tools/task_tool.h"
#include "base/log/telemetry.h"
#include "coding/authorship.h"
#include "coding/repeat_workflow.h"
#include "coding/run_event.h"
#include "coding/tool_call.h"
#include "model/chat_message.h"
#include "platform/client_error.h"
#include "platform/http_client.h"
#include "platform/session_mode.h"
#include "remote/placed_start.h"
#include "screen/remote_port.h"
#include "session/audit_sink.h"
#include "session/run_journal.h"
#include "session/session_view.h"

namespace zorvi::session {

// What a start that the person ended before the session began notes.
inline constexpr std::string_view kNotStarted =
    "Not started. Go to the project folder ZORVI should work on and run zorvi there.";

// What `run` receives from every origin.
struct SessionContext {
  std::filesystem::path folder;  // as first given, not made canonical
  std::string name;              // the signed-in person's name
  std::string server;            // the effective server address
  std::string token;             // empty when none is stored
  std::optional<std::string> model;
  // What a session host placed the session with (`--remote`): its terminal id, mode, idle limit.
  std::optional<remote::PlacedStart> placed = std::nullopt;
};

// The token as the platform clients take it: none when the session has none.
inline std::optional<std::string> token_or_none(const std::string& token) {
  if (token.empty()) return std::nullopt;
  return token;
}

// Who drives the session: the person at this terminal (`code`), a session host that placed it
// (`--remote`), or an editor over the editor link.
enum class SessionOrigin : std::uint8_t { Local, Placed, Editor };

// What the remote link is started with (the link's description of the session included).
struct RemoteLinkStart {
  std::string terminal_id;
  std::string server;
  std::string token;
  std::string short_folder;
  std::string host;
  std::string model;
  std::shared_ptr<RunJournal> journal;
  bool placed = false;  // a placed session: "attached" is printed once the link is up
};

// The parts of a session that live in folders above this one or come later. Each may be empty:
// the session then goes without it.
struct SessionParts {
  // Starts the link to the portal's Terminal page with remote control on; the set-up attaches it
  // to the view.
  std::function<std::shared_ptr<screen::RemoteLinkPort>(const RemoteLinkStart&, SessionView&)>
      remote_link;
  // Starts the agent bar (its own client, first snapshot, stream task) and draws its card. Called
  // once the run-event channel and the remote link exist.
  std::function<std::shared_ptr<void>(struct SessionState&)> agent_bar;
  // The session loop, from the first request wait to the end.
  std::function<platform::ClientResult<void>(struct SessionState&)> loop;
};

struct SessionState {
  std::unique_ptr<SessionView> view;
  SessionOrigin origin = SessionOrigin::Local;
  std::filesystem::path folder;  // canonical
  std::string model;
  std::optional<std::string> user_id;
  const platform::HttpClient* client = nullptr;  // lent by the start
  const SessionContext* context = nullptr;       // lent by the start
  std::optional<base::log::TelemetryGuard> telemetry;
  std::chrono::milliseconds telemetry_shutdown{5000};
  std::string terminal_id;
  std::shared_ptr<RunJournal> journal;
  std::shared_ptr<screen::RemoteLinkPort> remote_link;
  coding::RunEventSender events;
  coding::RunEventReceiver event_receiver;
  std::shared_ptr<void> agent_bar;
  // `/repeat` and `repeat.propose`: the session's server, token and Terminal page id.
  std::shared_ptr<const coding::RepeatContext> repeat;
  // Line attribution of the turns' edits and commands; none outside a git work tree or without
  // git-ai.
  std::optional<coding::AuthorshipRecorder> authorship;
  agent::CodingAgentConfig coding_config;
  agent::AgentConfig agent_settings;
  std::string system_prompt;
  coding::SharedToolboxContext workspace;  // the session's folder; never confined here
  std::shared_ptr<SessionAuditSink> audit_sink;
  // The background sub-agents of every turn: they outlive the turn's agent and tool, and are
  // stopped and waited for when the session ends (each turn's `task` tool shares this registry).
  std::shared_ptr<agent::BackgroundRegistry> background;
  platform::SessionMode mode = platform::SessionMode::Manual;
  std::optional<std::chrono::seconds> idle_limit;
  std::string run_id;
  std::uint32_t own_turns = 0;
  // A request `/run` queued, with the mark of the `/run` it is part of.
  std::optional<screen::EnteredLine> pending_request;
  std::vector<model::ChatMessage> conversation;
  std::vector<std::string> conversation_runs;

  SessionState() = default;
  SessionState(SessionState&&) = default;
  SessionState& operator=(SessionState&&) = default;
  // Ends the session's background work: sub-agents are stopped, the trace export is flushed.
  ~SessionState();
};

struct SetupLimits {
  std::chrono::milliseconds history_sync = std::chrono::milliseconds(5000);
  std::chrono::milliseconds telemetry_shutdown = std::chrono::milliseconds(5000);
};

// Sets the session up (logging into the log file only, the header, the journal and its sync, the
// remote link, the agent bar, the agent settings and system prompt, the audit sink, the mode and
// the run id), in that order.
SessionState set_up(std::unique_ptr<SessionView> view, SessionOrigin origin,
                    std::filesystem::path folder, std::string model,
                    std::optional<std::string> user_id, const platform::HttpClient& client,
                    const SessionContext& context, const SessionParts& parts,
                    const SetupLimits& limits = {});

// The session: set_up, then the loop of `parts` (none: the session ends after its set-up). With
// `interrupt` (Ctrl-C on the screen, for a start the person waits at), the set-up's waits can be
// cut short: when it comes first, the session does not start, the note kNotStarted is shown, and
// the result is success.
platform::ClientResult<void> run(std::unique_ptr<SessionView> view, SessionOrigin origin,
                                 std::filesystem::path folder, std::string model,
                                 std::optional<std::string> user_id,
                                 const platform::HttpClient& client, const SessionContext& context,
                                 const SessionParts& parts, const SetupLimits& limits = {},
                                 std::unique_ptr<TurnStop> interrupt = nullptr);

}  // namespace zorvi::session
