#include "agent/middleware/call_limit.h"

#include <fmt/format.h>

namespace zorvi::agent {

HookResult CallLimit::before_model_call(ExecutionContext& context) const {
  if (model_call_limit_ && context.model_calls >= *model_call_limit_) {
    return HookAction{HookAction::Stop{fmt::format("{} ({}) was reached before the task completed.",
                                                   kModelCallLimitStop, *model_call_limit_)}};
  }
  if (run_token_budget_ && context.run_tokens >= *run_token_budget_) {
    return HookAction{
        HookAction::Stop{fmt::format("{} ({} tokens) was reached before the task completed.",
                                     kRunTokenBudgetStop, *run_token_budget_)}};
  }
  return HookAction{HookAction::Continue{}};
}

ToolCallResult CallLimit::before_tool_call(ExecutionContext& context,
                                           const model::ToolCall& /*call*/) const {
  if (tool_call_limit_ && context.tool_calls >= *tool_call_limit_) {
    return ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed(
        fmt::format("tool call limit reached ({}); answer with the information you already have",
                    *tool_call_limit_))}};
  }
  return ToolCallAction{ToolCallAction::Continue{}};
}

}  // namespace zorvi::agent
