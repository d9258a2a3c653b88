// `NativeToolExecutor`: for models that call tools themselves. The request offers the agent's
// tools as definitions; every tool call of an answer is settled in order (hooks, approval gate,
// tool step) and answered with a user message carrying the call's id; the model is asked again
// until an answer has no tool calls. Steps and middleware retries are each bounded by
// `max_iterations`. The run is one "native_tools.execute" span (target
// agent::execution::native_tools) holding the model calls' and tools' spans.
#pragma once

#include "agent/executor.h"
#include "agent/middleware/middleware.h"

namespace zorvi::agent {

class NativeToolExecutor final : public Executor {
 public:
  NativeToolExecutor() = default;
  explicit NativeToolExecutor(MiddlewareChain::List middlewares) : chain_(std::move(middlewares)) {}

  const MiddlewareChain::List& middlewares() const { return chain_.middlewares(); }

  AgentResult<RunOutput> execute(std::string_view task, const RunInput& input,
                                 std::string_view role, model::ModelProvider& provider,
                                 const ToolRegistry& tools,
                                 const AgentConfig& config) const override;

 private:
  MiddlewareChain chain_;
};

}  // namespace zorvi::agent
