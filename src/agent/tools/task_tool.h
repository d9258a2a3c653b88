// The `task` tool family: `task` hands part of the plan to a sub-agent (in the foreground, or in
// the background with a task id to follow), `task.status` and `task.result` report on the
// background ones. Every sub-agent below one top-level `task` call shares one SubtreeBudget.
//
// Background sub-agents run as base::Tasks owned by a BackgroundRegistry that lives as long as the
// session: the session makes one and hands it to every agent it builds (AgentBuilder::background),
// and every `task` tool below that agent, at every depth, starts its background sub-agents there.
// So they outlive the tool call, the agent (rebuilt per request) and a foreground sub-agent that
// answered; they end by themselves, by subagents::stop, with a stopped turn (TurnGroup), or when
// the last owner of the registry lets go of it (the session ends): then they are stopped and
// joined. An agent built without a registry gets one of its own, which its top-level `task` tool
// keeps. Tools below the top level hold the registry weakly: a background sub-agent's own tools
// never keep it (or themselves) alive.
//
// What a `task.status` or `task.result` sees is narrower than what the session owns: only the
// background tasks its own level started. The session's top level (every agent it builds) shares
// the registry's entries; each sub-agent's `task` tool keeps entries of its own, so a sub-agent
// never reads the tasks of its parent or of another sub-agent, nor they its.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent/executor.h"
#include "agent/middleware/middleware.h"
#include "agent/middleware/subtree_budget.h"
#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_registry.h"
#include "base/sync/task.h"
#include "base/uuid.h"
#include "model/provider.h"

namespace zorvi::agent {

struct BackgroundTask {
  struct Running {};
  struct Done {
    std::string answer;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Running, Done, Failed> state;
  std::chrono::steady_clock::time_point started;
};

// The background sub-agents of one session (see above): it owns their bodies, whatever level
// started them, and keeps the entries of those the top level started.
class BackgroundRegistry {
 public:
  // The most entries one level keeps; the oldest finished ones make room for a new start.
  static constexpr std::size_t kCapacity = 1024;

  BackgroundRegistry() : entries_(std::make_shared<Entries>()) {}
  // Stops every background body still running and waits for it (one whose own thread lets go of
  // the registry last is stopped and left to end by itself).
  ~BackgroundRegistry();
  BackgroundRegistry(const BackgroundRegistry&) = delete;
  BackgroundRegistry& operator=(const BackgroundRegistry&) = delete;

  // The background tasks one level started, shared with their bodies (which record their outcome
  // there).
  struct Entries {
    std::mutex mutex;
    std::unordered_map<base::Uuid, BackgroundTask> tasks;

    // A copy of the entry `id`, or none.
    std::optional<BackgroundTask> find(const base::Uuid& id);
  };
  // The top level's entries.
  const std::shared_ptr<Entries>& entries() const { return entries_; }
  // Keeps `body` until it ends or the registry goes away.
  void adopt(base::Task body);

 private:
  std::shared_ptr<Entries> entries_;
  std::mutex bodies_mutex_;
  std::vector<base::Task> bodies_;
};

class TaskTool final : public AgentTool {
 public:
  // A top-level tool: no middlewares and no subtree budget; background sub-agents go to
  // `background` (a new registry when null), which the tool keeps alive.
  TaskTool(AgentConfig config, std::shared_ptr<model::ModelProvider> provider, ToolRegistry tools,
           std::uint64_t depth, std::shared_ptr<BackgroundRegistry> background = nullptr);
  // A sub-agent's tool: background sub-agents go to `background`, which it does not keep alive
  // (gone, a background start fails); the tool keeps the entries of what it started itself.
  TaskTool(AgentConfig config, std::shared_ptr<model::ModelProvider> provider, ToolRegistry tools,
           std::uint64_t depth, std::weak_ptr<BackgroundRegistry> background);

  void set_middlewares(MiddlewareChain::List middlewares) { middlewares_ = std::move(middlewares); }
  void set_budget(SubtreeBudget budget) { budget_ = std::move(budget); }

  std::string_view name() const override { return "task"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return false; }
  ToolResult execute(nlohmann::json arguments) const override;

  // The registry, or null once it is gone.
  std::shared_ptr<BackgroundRegistry> background() const { return background_.lock(); }
  // The background tasks this tool's level started.
  const std::shared_ptr<BackgroundRegistry::Entries>& entries() const { return entries_; }
  std::uint64_t depth() const { return depth_; }
  const std::optional<SubtreeBudget>& budget() const { return budget_; }

  // A sub-agent's tools: the tool copy, plus a `task` family of depth − 1 sharing `budget` when
  // this tool's depth is above 0.
  ToolRegistry child_tools(const SubtreeBudget& budget) const;

 private:
  AgentConfig config_;
  MiddlewareChain::List middlewares_;
  std::shared_ptr<model::ModelProvider> provider_;
  ToolRegistry tools_;
  std::shared_ptr<BackgroundRegistry> owned_;  // top-level tools only
  std::weak_ptr<BackgroundRegistry> background_;
  std::shared_ptr<BackgroundRegistry::Entries> entries_;
  std::uint64_t depth_;
  std::optional<SubtreeBudget> budget_;
};

class TaskStatusTool final : public AgentTool {
 public:
  explicit TaskStatusTool(std::shared_ptr<BackgroundRegistry::Entries> entries)
      : entries_(std::move(entries)) {}
  std::string_view name() const override { return "task.status"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return true; }
  ToolResult execute(nlohmann::json arguments) const override;

 private:
  std::shared_ptr<BackgroundRegistry::Entries> entries_;
};

class TaskResultTool final : public AgentTool {
 public:
  explicit TaskResultTool(std::shared_ptr<BackgroundRegistry::Entries> entries)
      : entries_(std::move(entries)) {}
  std::string_view name() const override { return "task.result"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return true; }
  ToolResult execute(nlohmann::json arguments) const override;

 private:
  std::shared_ptr<BackgroundRegistry::Entries> entries_;
};

// Inserts `task` under "task" and its `task.status` and `task.result` into `registry`.
void register_task_tools(std::shared_ptr<const TaskTool> task, ToolRegistry& registry);

}  // namespace zorvi::agent
