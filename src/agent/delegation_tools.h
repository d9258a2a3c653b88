// The seam between the agent builder and the sub-agent tasks: what an agent that may delegate
// hands to its `task` tool, and the one call through which the builder adds the `task`,
// `task.status` and `task.result` tools.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/executor.h"
#include "agent/middleware/middleware.h"
#include "agent/tools/tool_registry.h"
#include "model/provider.h"

namespace zorvi::agent {

class BackgroundRegistry;

struct DelegationSetup {
  AgentConfig config;                              // the settings sub-agents start from
  std::shared_ptr<model::ModelProvider> provider;  // the delegating agent's provider
  ToolRegistry tools;                              // its tools, before the task family
  std::uint64_t depth = 0;                         // further levels of `task` below
  MiddlewareChain::List middlewares;               // what sub-agents run with
  // The session's owner of background sub-agents (tools/task_tool.h); null: the tool makes one.
  std::shared_ptr<BackgroundRegistry> background;
};

// Registers the `task` tool family made from `setup` into `registry`.
void add_delegation_tools(DelegationSetup setup, ToolRegistry& registry);

}  // namespace zorvi::agent
