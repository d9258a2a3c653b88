// `Agent`: the finished unit a run executes — settings, identity, model provider, tools,
// conversation memory and executor — and `AgentBuilder`, which puts one together.
//
//   AgentResult<std::shared_ptr<Agent>> agent = AgentBuilder()
//                                                   .provider(provider)
//                                                   .executor(std::make_unique<ReActExecutor>(…))
//                                                   .tool(std::make_shared<GrepTool>())
//                                                   .build();
//   AgentResult<RunOutput> output = (*agent)->run("list the files", RunInput{});
//
// An Agent never changes after `build` (apart from its memory, which runs do not touch); several
// runs may use it at once. Releasing it records its end (outcome 0) with the copy audit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/conversation_memory.h"
#include "agent/executor.h"
#include "agent/middleware/middleware.h"
#include "agent/tools/tool_registry.h"
#include "model/provider.h"

namespace zorvi::agent {

class BackgroundRegistry;

class Agent {
 public:
  Agent(AgentConfig config, std::string id, std::string name, std::string description,
        std::shared_ptr<model::ModelProvider> provider, ToolRegistry tools,
        std::unique_ptr<ConversationMemory> memory, std::unique_ptr<const Executor> executor);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One run of `task`: reports it started, runs the executor with the agent's id and identity
  // installed in the run context, reports it finished (completed with the answer or failed with
  // the error's text) and answers the executor's result. A run cancelled through the task's stop
  // token unwinds with base::Cancelled and reports no end.
  AgentResult<RunOutput> run(std::string_view task, const RunInput& input) const;

  const AgentConfig& config() const { return config_; }
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::shared_ptr<model::ModelProvider>& provider() const { return provider_; }
  const ToolRegistry& tools() const { return tools_; }
  ConversationMemory& memory() { return *memory_; }
  const Executor& executor() const { return *executor_; }

 private:
  AgentConfig config_;
  std::string id_;
  std::string name_;
  std::string description_;
  std::shared_ptr<model::ModelProvider> provider_;
  ToolRegistry tools_;
  std::unique_ptr<ConversationMemory> memory_;
  std::unique_ptr<const Executor> executor_;
  std::shared_ptr<BackgroundRegistry> background_;
};

// Collects an agent's parts; each setter takes the builder by value and answers it with that part
// replaced. A new builder's registry holds `whoami`.
class AgentBuilder {
 public:
  static constexpr std::uint64_t kMemoryTokenLimit = 4096;

  AgentBuilder();

  AgentBuilder config(AgentConfig config) &&;
  // The list handed on to sub-agents; the agent's own runs use the executor's list.
  AgentBuilder middlewares(MiddlewareChain::List middlewares) &&;
  AgentBuilder id(std::string id) &&;
  AgentBuilder name(std::string name) &&;
  AgentBuilder description(std::string description) &&;
  AgentBuilder provider(std::shared_ptr<model::ModelProvider> provider) &&;
  AgentBuilder memory_token_limit(std::uint64_t limit) &&;
  AgentBuilder executor(std::unique_ptr<const Executor> executor) &&;
  // Registers `tool` under its name, wrapped in a TracedTool, replacing a tool of that name.
  AgentBuilder tool(std::shared_ptr<const AgentTool> tool) &&;
  // Where the task tools start background sub-agents: the session's registry, so that they
  // outlive this agent (see tools/task_tool.h). Unset, the agent's task tool makes its own.
  AgentBuilder background(std::shared_ptr<BackgroundRegistry> background) &&;

  // The agent, or the Configuration error "Provider is required". Fills the unset identity
  // (id: a new version-4 UUID; name "Agent"; description "A helpful AI assistant"), gives it an
  // empty memory and, without an executor, a SimpleExecutor; reports the agent created; and, when
  // `delegation_depth` is above 0 and no tool is named "task", adds the task tool family.
  AgentResult<std::shared_ptr<Agent>> build() &&;

  const AgentConfig& config() const& { return config_; }
  const MiddlewareChain::List& middlewares() const& { return middlewares_; }
  const std::optional<std::string>& id() const& { return id_; }
  const std::optional<std::string>& name() const& { return name_; }
  const std::optional<std::string>& description() const& { return description_; }
  const std::shared_ptr<model::ModelProvider>& provider() const& { return provider_; }
  std::uint64_t memory_token_limit() const& { return memory_token_limit_; }
  // Null until one is set.
  const Executor* executor() const& { return executor_.get(); }
  // The registry itself: tools put in here directly are not wrapped.
  ToolRegistry& tools() & { return tools_; }
  const ToolRegistry& tools() const& { return tools_; }

 private:
  AgentConfig config_;
  MiddlewareChain::List middlewares_;
  std::optional<std::string> id_;
  std::optional<std::string> name_;
  std::optional<std::string> description_;
  ToolRegistry tools_;
  std::shared_ptr<model::ModelProvider> provider_;
  std::uint64_t memory_token_limit_ = kMemoryTokenLimit;
  std::unique_ptr<const Executor> executor_;
  std::shared_ptr<BackgroundRegistry> background_;
};

}  // namespace zorvi::agent
