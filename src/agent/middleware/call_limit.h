// `CallLimit`: caps one run's model calls, tokens and tool calls. Stateless: it compares the
// run's own counters, so one object serves any number of runs. An absent limit is never checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/middleware/middleware.h"

namespace zorvi::agent {

// The beginnings by which an executor recognises a limit stop (and records outcome 1).
inline constexpr std::string_view kModelCallLimitStop = "Run stopped: the model call limit";
inline constexpr std::string_view kRunTokenBudgetStop = "Run stopped: the run token budget";

// The executors' rule when before_model_call answers Stop: a text that begins with one of the two
// beginnings above records outcome 1 (a limit stop) for the current agent id, if any.
void record_limit_stop(std::string_view stop_text);

class CallLimit final : public ExecutorMiddleware {
 public:
  CallLimit(std::optional<std::uint64_t> run_token_budget,
            std::optional<std::uint32_t> model_call_limit,
            std::optional<std::uint32_t> tool_call_limit)
      : run_token_budget_(run_token_budget),
        model_call_limit_(model_call_limit),
        tool_call_limit_(tool_call_limit) {}

  std::optional<std::uint64_t> run_token_budget() const { return run_token_budget_; }
  std::optional<std::uint32_t> model_call_limit() const { return model_call_limit_; }
  std::optional<std::uint32_t> tool_call_limit() const { return tool_call_limit_; }

  // Stop once the run has made `model_call_limit` calls, else once it has used
  // `run_token_budget` tokens.
  HookResult before_model_call(ExecutionContext& context) const override;
  // Skip every call once the run has settled `tool_call_limit` tool calls.
  ToolCallResult before_tool_call(ExecutionContext& context,
                                  const model::ToolCall& call) const override;

 private:
  std::optional<std::uint64_t> run_token_budget_;
  std::optional<std::uint32_t> model_call_limit_;
  std::optional<std::uint32_t> tool_call_limit_;
};

}  // namespace zorvi::agent
