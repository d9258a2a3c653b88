#include "agent/middleware/middleware.h"

#include "base/saturating.h"

namespace zorvi::agent {
namespace {

HookResult go_on() { return HookAction{HookAction::Continue{}}; }

// Asks each middleware in turn with `ask`; the first answer that is not Continue wins.
template <class Ask>
HookResult first_action(const MiddlewareChain::List& middlewares, Ask ask) {
  for (const auto& middleware : middlewares) {
    HookResult answer = ask(*middleware);
    if (!answer || !answer->is<HookAction::Continue>()) return answer;
  }
  return go_on();
}

template <class Ask>
HookStatus first_failure(const MiddlewareChain::List& middlewares, Ask ask) {
  for (const auto& middleware : middlewares) {
    HookStatus status = ask(*middleware);
    if (!status) return status;
  }
  return {};
}

}  // namespace

void ExecutionContext::add_usage(const std::optional<model::TokenUsage>& usage) {
  if (!usage) return;
  run_tokens = base::saturating_add(
      run_tokens, base::saturating_add(usage->input_tokens, usage->output_tokens));
}

HookResult ExecutorMiddleware::before_model_call(ExecutionContext& /*context*/) const {
  return go_on();
}
HookResult ExecutorMiddleware::after_model_call(ExecutionContext& /*context*/,
                                                const model::ModelResponse& /*response*/) const {
  return go_on();
}
HookResult ExecutorMiddleware::on_model_error(ExecutionContext& /*context*/,
                                              const model::ProviderError& /*error*/) const {
  return go_on();
}
HookStatus ExecutorMiddleware::on_tool_call(ExecutionContext& /*context*/,
                                            const model::ToolCall& /*call*/) const {
  return {};
}
ToolCallResult ExecutorMiddleware::before_tool_call(ExecutionContext& /*context*/,
                                                    const model::ToolCall& /*call*/) const {
  return ToolCallAction{ToolCallAction::Continue{}};
}
HookStatus ExecutorMiddleware::after_tool_call(ExecutionContext& /*context*/,
                                               const model::ToolCall& /*call*/,
                                               const ToolOutcome& /*outcome*/) const {
  return {};
}
HookResult ExecutorMiddleware::on_finish(ExecutionContext& /*context*/,
                                         std::string_view /*answer*/) const {
  return go_on();
}

HookResult MiddlewareChain::before_model_call(ExecutionContext& context) const {
  return first_action(middlewares_,
                      [&](const ExecutorMiddleware& m) { return m.before_model_call(context); });
}

HookResult MiddlewareChain::after_model_call(ExecutionContext& context,
                                             const model::ModelResponse& response) const {
  return first_action(middlewares_, [&](const ExecutorMiddleware& m) {
    return m.after_model_call(context, response);
  });
}

HookResult MiddlewareChain::on_model_error(ExecutionContext& context,
                                           const model::ProviderError& error) const {
  return first_action(
      middlewares_, [&](const ExecutorMiddleware& m) { return m.on_model_error(context, error); });
}

HookStatus MiddlewareChain::on_tool_call(ExecutionContext& context,
                                         const model::ToolCall& call) const {
  return first_failure(middlewares_,
                       [&](const ExecutorMiddleware& m) { return m.on_tool_call(context, call); });
}

ToolCallResult MiddlewareChain::before_tool_call(ExecutionContext& context,
                                                 const model::ToolCall& call) const {
  for (const auto& middleware : middlewares_) {
    ToolCallResult answer = middleware->before_tool_call(context, call);
    if (!answer || !answer->is<ToolCallAction::Continue>()) return answer;
  }
  return ToolCallAction{ToolCallAction::Continue{}};
}

HookStatus MiddlewareChain::after_tool_call(ExecutionContext& context, const model::ToolCall& call,
                                            const ToolOutcome& outcome) const {
  return first_failure(middlewares_, [&](const ExecutorMiddleware& m) {
    return m.after_tool_call(context, call, outcome);
  });
}

HookResult MiddlewareChain::on_finish(ExecutionContext& context, std::string_view answer) const {
  return first_action(middlewares_,
                      [&](const ExecutorMiddleware& m) { return m.on_finish(context, answer); });
}

}  // namespace zorvi::agent
