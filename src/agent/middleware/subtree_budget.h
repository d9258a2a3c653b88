// The budget of model calls and tool calls shared by every sub-agent run below one top-level
// `task` call, and the middleware through which each of those runs spends it.
//
// The counts only go down, by compare-and-exchange, so runs in different tasks never take the
// same unit twice and never drive a count below zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/middleware/middleware.h"

namespace zorvi::agent {

struct SubtreeBudget {
  static constexpr std::uint32_t kModelCalls = 200;
  static constexpr std::uint32_t kToolCalls = 400;

  std::shared_ptr<std::atomic<std::uint32_t>> model_calls;
  std::shared_ptr<std::atomic<std::uint32_t>> tool_calls;

  // A fresh budget (200 model calls and 400 tool calls by default).
  static SubtreeBudget create(std::uint32_t model_calls = kModelCalls,
                              std::uint32_t tool_calls = kToolCalls);
};

// Takes one unit from `count` unless it is 0; true when a unit was taken.
bool take_one(std::atomic<std::uint32_t>& count);

class SubtreeBudgetMiddleware final : public ExecutorMiddleware {
 public:
  explicit SubtreeBudgetMiddleware(const SubtreeBudget& budget)
      : model_calls_(budget.model_calls), tool_calls_(budget.tool_calls) {}

  // Takes one model call; at 0 stops the run with the shared model-call limit text.
  HookResult before_model_call(ExecutionContext& context) const override;
  // Takes one tool call; at 0 skips the call with the shared tool-call limit text.
  ToolCallResult before_tool_call(ExecutionContext& context,
                                  const model::ToolCall& call) const override;

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> model_calls_;
  std::shared_ptr<std::atomic<std::uint32_t>> tool_calls_;
};

}  // namespace zorvi::agent
