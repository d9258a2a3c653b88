// The session loop: from the first request wait to the end of the session. It takes each request
// (typed, sent from the Terminal page, or queued by `/run`), runs it as a slash command or as one
// turn of the coding agent, shows what the turn reports while it runs, and keeps the conversation
// and its run journal. It ends when the person leaves, the Terminal page closes the session, or a
// placed session stays idle too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/run_event.h"
#include "model/provider.h"
#include "platform/client_error.h"
#include "session/session.h"

namespace zorvi::session {

inline constexpr std::string_view kRunRequest =
    "Carry out the plan you proposed, step by step, as it stands.";
inline constexpr std::string_view kStopped =
    "Stopped. Anything ZORVI already changed stays changed.";
inline constexpr std::string_view kPlanReady =
    "The plan is ready. /run carries it out in Auto; or keep talking to change it.";
inline constexpr std::string_view kClosedRemotely =
    "Closed from the Terminal page: this session ends here.";
inline constexpr std::string_view kIdleEnd =
    "Ended after {} minutes without a request. The folder and its files stay.";

// The help table, in the order `/help` shows it.
const std::vector<HelpRow>& help_table();

// What a slash command leaves the loop with.
enum class CommandOutcome : std::uint8_t { Done, EndSession, NotACommand };

// The first word of `text` (between Unicode white space) and the text after it.
std::string_view first_word(std::string_view text);
std::string_view second_word(std::string_view text);

// How the loop settles a run event while a turn runs: shows it and answers its question. Runs on
// a task of its own; a stop of the turn withdraws the open question and stops that task.
using RunEventHandler = std::function<void(coding::RunEvent event, SessionState& state)>;

// The agent bar as the loop uses it; each part may be empty.
struct LoopBar {
  std::function<void(bool running)> set_running;
  std::function<void()> refresh_if_any;
  std::function<std::optional<std::string>()> context_block;
  // `/agents` and `/repeat` with the text after their command word.
  std::function<void(std::string_view rest)> agents;
  std::function<void(std::string_view rest)> repeat;
};

struct LoopParts {
  RunEventHandler on_event;  // empty: a plain handler that asks every question on the view
  // The model provider of the turn whose run id is given; empty: the platform's serving provider
  // over the session's server, token and current model.
  std::function<std::shared_ptr<model::ModelProvider>(const SessionState&, const std::string&)>
      provider;
  LoopBar bar;
  // Where `/speak` saves its files; empty: "speech" beside the configuration file.
  std::function<std::optional<std::filesystem::path>()> speech_folder;
  std::chrono::milliseconds link_flush = std::chrono::milliseconds(3000);
};

// Runs `text` (trimmed) as a slash command when its first word names one.
CommandOutcome run_command(std::string_view text, SessionState& state, const LoopParts& parts);

// The loop; never fails: every failure inside it is shown and the loop goes on.
platform::ClientResult<void> run_loop(SessionState& state, const LoopParts& parts);

// The plain handler: approvals are settled with the mode guard and, where it asks, a yes/no
// question on the view; proposals likewise; checklists and bar changes are shown.
void ask_on_view(coding::RunEvent event, SessionState& state);

}  // namespace zorvi::session
