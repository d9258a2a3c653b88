/*
 * Lets several runs spend one budget of model and tool calls through shared atomic counts. Both
 * hooks take their unit with `take_one` before the call is made, and nothing here gives a unit
 * back.
 */
#include "agent/middleware/subtree_budget.h"

#include <fmt/format.h>

#include "agent/middleware/call_limit.h"

namespace zorvi::agent {

SubtreeBudget SubtreeBudget::create(std::uint32_t model_calls, std::uint32_t tool_calls) {
  return SubtreeBudget{std::make_shared<std::atomic<std::uint32_t>>(model_calls),
                       std::make_shared<std::atomic<std::uint32_t>>(tool_calls)};
}

bool take_one(std::atomic<std::uint32_t>& count) {
  // Relaxed is enough, because the exchange below checks this first guess.
  std::uint32_t seen = count.load(std::memory_order_relaxed);
  while (seen > 0) {
    // A failed exchange, even a spurious one, reloads `seen`, so the loop tests the fresh count
    // for 0 before trying again. When two callers want the last unit, the loser sees 0 and gets
    // false.
    if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

HookResult SubtreeBudgetMiddleware::before_model_call(ExecutionContext& /*context*/) const {
  if (take_one(*model_calls_)) return HookAction{HookAction::Continue{}};
  return HookAction{HookAction::Stop{
      fmt::format("{} shared by this delegation tree was reached before the task completed.",
                  kModelCallLimitStop)}};
}

ToolCallResult SubtreeBudgetMiddleware::before_tool_call(ExecutionContext& /*context*/,
                                                         const model::ToolCall& /*call*/) const {
  if (take_one(*tool_calls_)) return ToolCallAction{ToolCallAction::Continue{}};
  return ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed(
      "tool call limit shared by this delegation tree reached; answer with the information you "
      "already have")}};
}

}  // namespace zorvi::agent
