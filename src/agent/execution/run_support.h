// What the three executors share: preparing a model request from the settings, one model call
// over the run's message list, the bound on middleware retries, settling one tool call through
// the hooks, the approval check and the tool step, and the run span's `task` field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/agent_error.h"
#include "agent/execution/tool_step.h"
#include "agent/executor.h"
#include "agent/middleware/call_limit.h"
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

// What one pass of the hooks around a model call came to.
struct ModelStep {
  // A Retry was honoured: go through the hooks again, within the same step.
  struct Again {};
  // A hook ended the run with this text as its answer.
  struct Stopped {
    std::string text;
  };
  std::variant<Again, Stopped, model::ModelResponse> value;
};

// One pass: before_model_call (a Stop there is checked with record_limit_stop), then `call`
// (the model call, answering ProviderResult<ModelResponse>), then after_model_call with the
// response (its usage added to the run's tokens first) or on_model_error with the failure. A
// failure that no hook stopped or retried fails the run with Provider.
template <class Call>
AgentResult<ModelStep> model_step(const MiddlewareChain& chain, ExecutionContext& context,
                                  std::uint64_t max_iterations, Call&& call);

// on_finish with `answer`: the answer to end the run with (a Stop's text replaces it), or none
// when a Retry was honoured and the model is to be asked again within the same step.
AgentResult<std::optional<std::string>> finish_step(const MiddlewareChain& chain,
                                                    ExecutionContext& context,
                                                    std::uint64_t max_iterations,
                                                    std::string answer);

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

// Answers a HookAction that is not Continue: Again after counting a Retry, Stopped for a Stop;
// none for Continue.
AgentResult<std::optional<ModelStep>> decided(const HookAction& action, ExecutionContext& context,
                                              std::uint64_t max_iterations);

template <class Call>
AgentResult<ModelStep> model_step(const MiddlewareChain& chain, ExecutionContext& context,
                                  std::uint64_t max_iterations, Call&& call) {
  HookResult before = chain.before_model_call(context);
  if (!before) return std::unexpected(std::move(before.error()));
  if (const auto* stop = before->get<HookAction::Stop>()) record_limit_stop(stop->text);
  AgentResult<std::optional<ModelStep>> early = decided(*before, context, max_iterations);
  if (!early) return std::unexpected(std::move(early.error()));
  if (*early) return std::move(**early);

  model::ProviderResult<model::ModelResponse> response = call();
  HookResult after;
  if (response) {
    context.add_usage(response->usage);
    after = chain.after_model_call(context, *response);
  } else {
    after = chain.on_model_error(context, response.error());
  }
  if (!after) return std::unexpected(std::move(after.error()));
  AgentResult<std::optional<ModelStep>> late = decided(*after, context, max_iterations);
  if (!late) return std::unexpected(std::move(late.error()));
  if (*late) return std::move(**late);
  if (!response) return std::unexpected(provider_failed(std::move(response.error())));
  return ModelStep{std::move(*response)};
}

}  // namespace zorvi::agent::execution
