/*
 * Compares the run's counters with the configured limits before each model or tool call, and
 * records a limit stop by recognising its text. The stop texts are built from the same two
 * constants that record_limit_stop matches, so wording and recognition must change together.
 */
#include "agent/middleware/call_limit.h"

#include <fmt/format.h>

#include "agent/audit/audit_sink.h"
#include "agent/run_context.h"

namespace zorvi::agent {

void record_limit_stop(std::string_view stop_text) {
  if (!stop_text.starts_with(kModelCallLimitStop) && !stop_text.starts_with(kRunTokenBudgetStop)) {
    return;
  }
  if (std::optional<std::string> agent_id = current_agent::id()) {
    copy_audit::record_outcome(std::move(*agent_id), copy_audit::kOutcomeLimitStop);
  }
}

HookResult CallLimit::before_model_call(ExecutionContext& context) const {
  // With a limit of 3, counts 0, 1 and 2 go on and 3 stops, so three calls are made.
  if (model_call_limit_ && context.model_calls >= *model_call_limit_) {
    return HookAction{HookAction::Stop{fmt::format("{} ({}) was reached before the task completed.",
                                                   kModelCallLimitStop, *model_call_limit_)}};
  }
  // Checked only between calls, so a run may overshoot: at 900 of 1000 tokens one more call is
  // allowed, whatever it uses.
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
    // Skip answers only this call; the run goes on and the model reads the text as a failed
    // result.
    return ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed(
        fmt::format("tool call limit reached ({}); answer with the information you already have",
                    *tool_call_limit_))}};
  }
  return ToolCallAction{ToolCallAction::Continue{}};
}

}  // namespace zorvi::agent
