// What the three executors share: preparing a model request from the settings, one model call
// over the run's message list, the bound on middleware retries, settling one tool call through
// the hooks, the approval check and the tool step, and the run span's `task` field.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/agent_error.h"
#include "agent/execution/tool_step.h"
#include "agent/executor.h"
#include "agent/middleware/middleware.h"
#include "base/log/log.h"
#include "model/provider.h"

namespace zorvi::agent::execution {

// A request with no messages and no tools, carrying the settings' max_tokens, temperature, top_k
// and top_p, and their stop texts when there are any.
model::ModelRequest prepare_request(const AgentConfig& config);

// One whole model call: the context's messages are lent to `request` for the call (the context's
// model override, when set, goes into the request) and given back, then the call is counted.
model::ProviderResult<model::ModelResponse> call_model(model::ModelProvider& provider,
                                                       model::ModelRequest& request,
                                                       ExecutionContext& context);

// Honours one Retry answer: counts it while fewer than `max_iterations` were honoured, otherwise
// answers MaxIterationsExceeded carrying `max_iterations`.
AgentResult<void> count_retry(ExecutionContext& context, std::uint64_t max_iterations);

inline AgentError max_iterations_exceeded(std::uint64_t max_iterations) {
  return AgentError{AgentError::MaxIterationsExceeded{max_iterations}};
}

inline AgentError provider_failed(model::ProviderError error) {
  return AgentError{AgentError::Provider{std::move(error)}};
}

// Settles one tool call after the executor announced it: on_tool_call, the approval check (which
// may rewrite `call`; a halt records outcome 4 for the current agent and fails the run with
// PolicyDenied), before_tool_call, the tool step unless something else answered the call, the
// tool-call count and after_tool_call. A failure at any station ends the run.
AgentResult<ToolOutcome> settle_tool_call(const MiddlewareChain& chain, ExecutionContext& context,
                                          StepMemory& memory, model::ToolCall& call,
                                          const ToolRegistry& tools);

// Records the run's request text in the span's `task` field — redacted, capped and only while
// trace-text capture is on. Raw request text never enters a span.
void record_task(const base::log::Span& span, std::string_view task);

}  // namespace zorvi::agent::execution
