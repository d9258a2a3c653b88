// The approval gate: before a tool call runs, the tool-loop executors submit it to
// `approval::check`, which asks the gate installed for the current task (run_context.h,
// `approval::with_gate`). The gate lets the call run, runs it with new arguments, answers it
// without running it, refuses it while the run goes on, or halts the run. In a governed task
// (`approval::governed`) a call with no gate installed halts the run, so an entry point that
// forgot its gate stops instead of running everything.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "agent/run_context.h"
#include "agent/tools/agent_tool.h"
#include "model/chat_message.h"

namespace zorvi::agent {

struct ApprovalDecision {
  // Run the call unchanged.
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  // Do not run it; the model is told the operator refused; the run goes on.
  struct Deny {
    std::string reason;
    bool operator==(const Deny&) const = default;
  };
  // Do not run it and end the run.
  struct Halt {
    std::string reason;
    bool operator==(const Halt&) const = default;
  };
  // Run it with these arguments instead of the model's.
  struct Rewrite {
    nlohmann::json arguments;
    bool operator==(const Rewrite&) const = default;
  };
  // Do not run it; `text` is its successful output.
  struct Answer {
    std::string text;
    bool operator==(const Answer&) const = default;
  };
  using Value = std::variant<Allow, Deny, Halt, Rewrite, Answer>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const ApprovalDecision&) const = default;
};

// Decides tool calls. Shared and consulted by several runs at once: implementations serialise
// their own state. `decide` blocks until the decision is made and honours the calling task's
// stop token; whatever goes wrong inside a gate is expressed as a decision.
class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  virtual ApprovalDecision decide(const model::ToolCall& call) = 0;
};

// What the check tells the executor.
struct ApprovalVerdict {
  // Go on. With an outcome, the tool is not run and the outcome is the call's result.
  struct Proceed {
    std::optional<ToolOutcome> outcome;
    bool operator==(const Proceed&) const = default;
  };
  // End the run (the executor fails it with PolicyDenied carrying `message`).
  struct Halt {
    std::string message;
    bool operator==(const Halt&) const = default;
  };
  using Value = std::variant<Proceed, Halt>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const ApprovalVerdict&) const = default;
};

namespace approval {

// What an entry point that runs an agent with side-effecting tools installs around each run:
// its gate and the governed mark together, so a run that somehow loses the gate halts at its
// first tool call instead of running everything.
class [[nodiscard]] GovernedScope {
 public:
  explicit GovernedScope(std::shared_ptr<ApprovalGate> gate)
      : gate_(with_gate(std::move(gate))), governed_(governed()) {}
  GovernedScope(const GovernedScope&) = delete;
  GovernedScope& operator=(const GovernedScope&) = delete;

 private:
  base::TaskLocal<std::shared_ptr<ApprovalGate>>::Scope gate_;
  base::TaskLocal<bool>::Scope governed_;
};

// Submits `call` to the installed gate (a Rewrite replaces `call.parameters`), sends an approval
// audit event for refusals and halts when an agent id is current, and logs the decision.
// Without a gate: a governed task halts, any other proceeds.
ApprovalVerdict check(model::ToolCall& call);

}  // namespace approval
}  // namespace zorvi::agent
