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

#include "bar/run_checklist.h"
#include "coding/run_event.h"
#include "model/provider.h"
#include "platform/client_error.h"
#include "screen/texts.h"
#include "session/session.h"

namespace zorvi::session {

inline constexpr std::string_view kRunRequest =
    "Carry out the plan you proposed, step by step, as it stands.";
inline constexpr std::string_view kStopped = screen::texts::kStoppedRequest;
inline constexpr std::string_view kPaused =
    "Paused. Its steps stay as they are: resume it from the agent bar (/agents resume <n>) or the "
    "Terminal page.";
inline constexpr std::string_view kEndedFromBar =
    "Ended from the agent bar. Anything ZORVI already changed stays changed.";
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

// The agent bar as the loop uses it; each part may be empty.
struct LoopBar {
  // The checklist of a turn (run key, own-turns count); empty: one that reports nowhere.
  std::function<bar::RunChecklist(std::string run_key, std::uint32_t turn)> start_checklist;
  std::function<void(bool running)> set_running;
  // Draws the agents card again, when the bar holds an agent, from what the bar already holds:
  // it runs between a request's end and the next prompt, where nothing waits on the platform.
  std::function<void()> refresh_if_any;
  std::function<std::optional<std::string>()> context_block;
  // The agent-bar task the session works for, shown while it waits for a request.
  std::function<std::optional<screen::RunningTask>()> running_task;
  // `/agents` and `/repeat` with the text after their command word. Every session has them;
  // only a loop run without a bar (tests) leaves them empty, and the words then do nothing.
  std::function<void(std::string_view rest)> agents;
  std::function<void(std::string_view rest)> repeat;
};

struct LoopParts {
  // The model provider of the turn whose run id is given; empty: the platform's serving provider
  // over the session's server, token and current model.
  std::function<std::shared_ptr<model::ModelProvider>(const SessionState&, const std::string&)>
      provider;
  LoopBar bar;
  // Where `/speak` saves its files; empty: "speech" beside the configuration file.
  std::function<std::optional<std::filesystem::path>()> speech_folder;
  // How long a request wait may last before the idle limit ends the session; none: the session's
  // idle limit itself.
  std::optional<std::chrono::milliseconds> idle_wait;
};

// Runs what was entered (its text trimmed) as a slash command when its first word names one. A
// command's wait counts Ctrl-C from the entry's mark.
CommandOutcome run_command(const screen::EnteredLine& entered, SessionState& state,
                           const LoopParts& parts);

// The agent of one turn as the loop builds it for each request: the coding agent over `provider`
// (traced; null: an agent without a provider) with the session's settings, its toolbox and the
// session's background registry; `turn_id` names the agent, `run_id` is the turn's run.
agent::AgentResult<std::shared_ptr<agent::Agent>> build_turn_agent(
    const SessionState& state, std::shared_ptr<model::ModelProvider> provider,
    const std::string& turn_id, const std::string& run_id);

// The loop; never fails: every failure inside it is shown and the loop goes on.
platform::ClientResult<void> run_loop(SessionState& state, const LoopParts& parts);

}  // namespace zorvi::session
