// The run strategy of an agent: `Executor::execute` carries one task from its request text to a
// final answer, consulting its own middleware chain and, in the tool loops, the approval gate and
// the tool step. Also the settings block every agent and sub-agent carries (`AgentConfig`), what a
// run takes besides the request (`RunInput`) and what it yields (`RunOutput`).
//
// `execute` blocks the calling task until the run ends. Stopping the task (its stop token) cancels
// the model call or tool in flight: base::Cancelled unwinds out of `execute`, nothing of the run
// is kept and no result is produced. Executors keep no state between runs and are shared
// read-only by concurrent runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_error.h"
#include "agent/tools/tool_registry.h"
#include "model/chat_message.h"
#include "model/provider.h"

namespace zorvi::agent {

// An agent's model and run settings; copied whole into the agent and into its `task` tool.
struct AgentConfig {
  std::optional<std::uint64_t> top_k;
  std::vector<std::string> stop;  // sent only when not empty
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::uint64_t max_iterations = 10;   // bounds a run's steps, and separately its retries
  std::uint64_t max_tokens = 1024;     // per model call
  // Carried along (the coding settings set it, sub-agents inherit it); nothing reads it yet.
  std::uint64_t further_limit = 30000;
  std::uint64_t delegation_depth = 5;  // 0: no `task` tool family
  bool operator==(const AgentConfig&) const = default;
};

struct RunInput {
  std::vector<model::ChatMessage> history;  // earlier messages, oldest first; never changed
  std::optional<std::string> context;       // additional context for the system prompt
};

struct RunOutput {
  // The final answer, or the text that ended the run (a middleware's or the executor's stop).
  std::string answer;
  std::vector<model::ToolCall> tool_calls;  // settled calls, in order, as they ran
  std::uint64_t steps = 0;                  // loop steps begun, the last one included
  bool answered = false;                    // false: the executor gave up on its own
  bool operator==(const RunOutput&) const = default;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `task` for an agent whose role text is `role`, with its provider, tools and settings.
  // Of `config` the executors read max_iterations, max_tokens, temperature, top_k, top_p and
  // stop. Throws base::Cancelled when the calling task is stopped.
  virtual AgentResult<RunOutput> execute(std::string_view task, const RunInput& input,
                                         std::string_view role, model::ModelProvider& provider,
                                         const ToolRegistry& tools,
                                         const AgentConfig& config) const = 0;
};

}  // namespace zorvi::agent
