// The middleware chain: shared objects the executors consult at seven fixed points of a run
// (before and after each model call, when a model call fails, when the model has chosen a tool
// call, just before and just after it runs, and when the run is about to finish).
//
// A hook may change the run's `ExecutionContext` and answers whether the run goes on, stops with
// a text, repeats the model call, skips a tool call with a ready outcome, or fails with an
// AgentError. `MiddlewareChain` asks its middlewares one after the other in list order and
// returns the first answer that is not a plain Continue (or success).
//
// One middleware object may serve several concurrent runs: hooks are const, and any state a
// middleware keeps must be synchronised by itself. Hooks of one run never run concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent_error.h"
#include "agent/plan.h"
#include "agent/tools/agent_tool.h"
#include "model/chat_message.h"
#include "model/provider.h"

namespace zorvi::agent {

// The answer of before_model_call, after_model_call, on_model_error and on_finish.
struct HookAction {
  // Nothing to do; ask the next middleware.
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  // End the run now with `text` as its answer.
  struct Stop {
    std::string text;
    bool operator==(const Stop&) const = default;
  };
  // Make the model call again.
  struct Retry {
    bool operator==(const Retry&) const = default;
  };
  using Value = std::variant<Continue, Stop, Retry>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const HookAction&) const = default;
};

// The answer of before_tool_call.
struct ToolCallAction {
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  // Do not run the tool; `outcome` stands for its result.
  struct Skip {
    ToolOutcome outcome;
    bool operator==(const Skip&) const = default;
  };
  using Value = std::variant<Continue, Skip>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const ToolCallAction&) const = default;
};

using HookResult = AgentResult<HookAction>;
using ToolCallResult = AgentResult<ToolCallAction>;
using HookStatus = AgentResult<void>;

// The run's working record, owned by the executor and lent to each hook. Counters start at 0:
// the executor counts a model call as soon as it returns (failed ones too), adds a successful
// call's usage to `run_tokens`, and counts a tool call once it is settled (run, skipped or
// answered by the approval gate), just before after_tool_call.
struct ExecutionContext {
  std::optional<GoalChecklist> checklist;     // the run's plan, once the goal checklist made one
  std::vector<model::ChatMessage> messages;   // what the next model call sends
  std::optional<std::string> model_override;  // put into the `model` of following requests
  std::uint64_t step = 0;
  std::uint64_t run_tokens = 0;  // input + output tokens of this run's calls, saturating
  std::uint32_t retries = 0;     // Retry answers honoured so far
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;

  // Adds a call's input and output tokens to `run_tokens`, saturating; none adds nothing.
  void add_usage(const std::optional<model::TokenUsage>& usage);
};

class ExecutorMiddleware {
 public:
  virtual ~ExecutorMiddleware() = default;

  // Every hook's default answers Continue (or success) at once.
  virtual HookResult before_model_call(ExecutionContext& context) const;
  virtual HookResult after_model_call(ExecutionContext& context,
                                      const model::ModelResponse& response) const;
  virtual HookResult on_model_error(ExecutionContext& context,
                                    const model::ProviderError& error) const;
  virtual HookStatus on_tool_call(ExecutionContext& context, const model::ToolCall& call) const;
  virtual ToolCallResult before_tool_call(ExecutionContext& context,
                                          const model::ToolCall& call) const;
  virtual HookStatus after_tool_call(ExecutionContext& context, const model::ToolCall& call,
                                     const ToolOutcome& outcome) const;
  virtual HookResult on_finish(ExecutionContext& context, std::string_view answer) const;
};

// An executor's ordered list of middlewares, with one runner per hook.
class MiddlewareChain {
 public:
  using List = std::vector<std::shared_ptr<const ExecutorMiddleware>>;

  MiddlewareChain() = default;
  explicit MiddlewareChain(List middlewares) : middlewares_(std::move(middlewares)) {}

  const List& middlewares() const { return middlewares_; }
  bool empty() const { return middlewares_.empty(); }

  HookResult before_model_call(ExecutionContext& context) const;
  HookResult after_model_call(ExecutionContext& context,
                              const model::ModelResponse& response) const;
  HookResult on_model_error(ExecutionContext& context, const model::ProviderError& error) const;
  HookStatus on_tool_call(ExecutionContext& context, const model::ToolCall& call) const;
  ToolCallResult before_tool_call(ExecutionContext& context, const model::ToolCall& call) const;
  HookStatus after_tool_call(ExecutionContext& context, const model::ToolCall& call,
                             const ToolOutcome& outcome) const;
  HookResult on_finish(ExecutionContext& context, std::string_view answer) const;

 private:
  List middlewares_;
};

}  // namespace zorvi::agent
