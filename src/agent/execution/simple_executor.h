// `SimpleExecutor`: one model call, no tools; the model's answer is the run's answer. The tools
// are only named in the system message. Consults its middleware chain before and after the call,
// on a failed call and before finishing; a Retry answer repeats the call, at most
// `max_iterations` times per run.
#pragma once

#include "agent/executor.h"
#include "agent/middleware/middleware.h"

namespace zorvi::agent {

class SimpleExecutor final : public Executor {
 public:
  SimpleExecutor() = default;
  explicit SimpleExecutor(MiddlewareChain::List middlewares) : chain_(std::move(middlewares)) {}

  const MiddlewareChain::List& middlewares() const { return chain_.middlewares(); }

  AgentResult<RunOutput> execute(std::string_view task, const RunInput& input,
                                 std::string_view role, model::ModelProvider& provider,
                                 const ToolRegistry& tools,
                                 const AgentConfig& config) const override;

 private:
  MiddlewareChain chain_;
};

}  // namespace zorvi::agent
