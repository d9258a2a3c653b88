// Sub-agent runs: the process-wide registry through which a running sub-agent can be stopped from
// outside (`subagents::stop`), the registration handle each run owns (`SubagentRun`), the run
// itself (`delegated_run`), and the per-turn group a session uses to stop every background
// sub-agent one turn started (`subagents::TurnGroup`).
//
// A stop signal is latched: a stop given before the run starts waiting is not lost. The run
// watches it through its task's stop token (every blocking wait of base::sync and the executors
// honour that token), so a signalled run unwinds at its next wait with base::Cancelled, which
// `delegated_run` turns into AgentError::Cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/executor.h"
#include "agent/middleware/middleware.h"
#include "agent/middleware/subtree_budget.h"
#include "agent/run_context.h"
#include "base/sync/task_local.h"
#include "base/uuid.h"
#include "model/provider.h"

namespace zorvi::agent {

// The per-run limits every sub-agent runs with, on top of the shared subtree budget.
struct SubagentLimits {
  static constexpr std::uint64_t kRunTokenBudget = 500000;
  static constexpr std::uint32_t kModelCalls = 200;
  static constexpr std::uint32_t kToolCalls = 400;
};

// The stop signal of one registered sub-agent.
struct StopSignal {
  std::stop_source source;
};

// The registration of one sub-agent run. Registering puts its id into the subagent registry and
// reports the start (a checklist event naming the task, with the run's delegation context). The
// run's end is reported once: by `finish`, or, when the handle dies first (the caller's task was
// dropped), by the destructor as stopped (not stopped when the run died of a fatal failure).
class SubagentRun {
 public:
  // A new registration with a fresh version-7 id, labelled `label`, whose parent is the current
  // delegation id (none at the top).
  static std::unique_ptr<SubagentRun> register_new(std::string label);

  ~SubagentRun();
  SubagentRun(const SubagentRun&) = delete;
  SubagentRun& operator=(const SubagentRun&) = delete;

  const DelegationContext& context() const { return context_; }
  std::stop_token stop_token() const { return signal_->source.get_token(); }
  bool stop_requested() const { return signal_->source.stop_requested(); }

  // Reports the end (answer only when the sub-agent answered) and leaves the registry.
  void finish(std::optional<std::string> answer, bool stopped);
  // Marks that the run is unwinding from a fatal failure.
  void mark_fatal() { fatal_ = true; }

 private:
  SubagentRun(DelegationContext context, std::optional<std::string> agent_id);

  DelegationContext context_;
  std::optional<std::string> agent_id_;
  std::shared_ptr<StopSignal> signal_;
  bool finished_ = false;
  bool fatal_ = false;
};

// What a sub-agent runs with, prepared by the `task` tool.
struct SubagentSetup {
  std::shared_ptr<model::ModelProvider> provider;
  ToolRegistry tools;
  AgentConfig config;
  SubtreeBudget budget;
  MiddlewareChain::List middlewares;  // the owning agent's; the sub-agent limits go after them
  std::optional<std::string> model;
};

// Runs `task` as a sub-agent (ReAct executor, fresh conversation, `role` as its description)
// inside `run`'s delegation context, registering a new SubagentRun when `run` is null. A stop
// signal ends it with AgentError::Cancelled. Stopping the calling task unwinds with
// base::Cancelled (the registration, if made here, then reports the run stopped).
AgentResult<RunOutput> delegated_run(std::string_view task, std::string_view role,
                                     const SubagentSetup& setup,
                                     std::unique_ptr<SubagentRun> run = nullptr);

// The tool text for a sub-agent's outcome: the answer, or why there is none.
struct SubagentOutcome {
  std::string text;
  bool answered = false;
};
SubagentOutcome describe_outcome(const AgentResult<RunOutput>& result);

namespace subagents {

// Signals the running sub-agent `id`; false when no sub-agent with that id is registered.
bool stop(const base::Uuid& id);

// Whether `id` is registered (for tests and hosts that show sub-agents).
bool is_running(const base::Uuid& id);

// The ids a TurnGroup collects.
struct TurnGroupIds {
  std::mutex mutex;
  std::vector<base::Uuid> ids;
};

// The sub-agents, in the foreground or in the background, started while a group is installed
// (carried into background bodies, so nested starts join the same group). A session installs one
// around each turn, calls `stop_all` when the turn is stopped and tells that turn's reports from
// those of earlier turns' sub-agents by it.
class TurnGroup {
 public:
  TurnGroup() : ids_(std::make_shared<TurnGroupIds>()) {}

  // Installs the group for the current task until the guard dies.
  base::TaskLocal<std::shared_ptr<TurnGroupIds>>::Scope scope() const;
  // Signals every sub-agent of the group that is still registered; answers how many.
  std::size_t stop_all() const;
  // Whether the sub-agent `id` (a UUID text) was started while the group was installed.
  bool contains(std::string_view id) const;

 private:
  std::shared_ptr<TurnGroupIds> ids_;
};

// The group installed for the current task, or null.
std::shared_ptr<TurnGroupIds> current_group();
// Installs `group` (may be null) for the current task; used when carrying it into a spawned task.
base::TaskLocal<std::shared_ptr<TurnGroupIds>>::Scope with_group(
    std::shared_ptr<TurnGroupIds> group);

}  // namespace subagents

}  // namespace zorvi::agent
