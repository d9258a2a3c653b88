// What the agent core reports to the audit sink: agents created, runs started and finished, tool
// calls, approval refusals, outside text copied into a changing call, each agent's first recorded
// end, sub-agents finished and published checklists.
//
// Events are plain values holding copies. Times are wall-clock milliseconds since the Unix epoch
// (0 for a clock before it). "agent id" is the current agent id of the run context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/plan.h"
#include "agent/run_context.h"
#include "base/uuid.h"

namespace zorvi::agent {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 before that.
std::uint64_t unix_time_millis();

struct AuditEvent {
  struct AgentCreated {
    std::string agent_id;
    std::string description;
    std::uint64_t time_ms = 0;
    bool operator==(const AgentCreated&) const = default;
  };

  struct RunStarted {
    bool operator==(const RunStarted&) const = default;
  };
  struct RunCompleted {
    std::string answer;
    bool operator==(const RunCompleted&) const = default;
  };
  struct RunFailed {
    std::string error;  // the AgentError's display text
    bool operator==(const RunFailed&) const = default;
  };
  struct AgentRun {
    std::string agent_id;
    std::variant<RunStarted, RunCompleted, RunFailed> phase;
    std::uint64_t time_ms = 0;
    bool operator==(const AgentRun&) const = default;
  };

  struct ToolCall {
    std::string agent_id;
    std::string tool;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t time_ms = 0;
    bool success = false;
    bool operator==(const ToolCall&) const = default;
  };

  // Codes of an approval event.
  static constexpr std::uint8_t kDeniedRunGoesOn = 0;
  static constexpr std::uint8_t kRunHalted = 1;
  struct Approval {
    std::string agent_id;
    std::string tool;
    std::string reason;
    std::uint8_t code = 0;
    std::uint64_t time_ms = 0;
    bool operator==(const Approval&) const = default;
  };

  // An untrusted result whose text turned up in a later call.
  struct CopySource {
    std::string call_id;
    std::string tool;
    bool operator==(const CopySource&) const = default;
  };
  struct ExternalTextCopied {
    std::string agent_id;
    std::string tool;                 // of the checked call
    std::string call_id;              // of the checked call
    std::vector<CopySource> sources;  // at most 8, in order of first match
    std::uint32_t longest_span = 0;   // characters; 4294967295 when larger
    std::uint64_t time_ms = 0;
    bool operator==(const ExternalTextCopied&) const = default;
  };

  struct AgentOutcome {
    std::string agent_id;
    std::uint8_t code = 0;  // see copy_audit::record_outcome
    std::uint64_t time_ms = 0;
    bool operator==(const AgentOutcome&) const = default;
  };

  struct SubagentFinished {
    std::string agent_id;  // of the delegating agent
    std::string label;
    base::Uuid subagent_id;
    std::optional<base::Uuid> parent;
    std::optional<std::string> answer;  // only when the sub-agent answered
    std::uint64_t time_ms = 0;
    bool stopped = false;
    bool operator==(const SubagentFinished&) const = default;
  };

  // A published plan; also sent, with the task's label as goal and no items, when a sub-agent
  // starts.
  struct Checklist {
    std::string agent_id;
    std::string goal;
    std::vector<PlanItem> items;
    std::optional<DelegationContext> delegation;
    std::uint64_t time_ms = 0;
    bool operator==(const Checklist&) const = default;
  };

  using Value = std::variant<AgentCreated, AgentRun, ToolCall, Approval, ExternalTextCopied,
                             AgentOutcome, SubagentFinished, Checklist>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const AuditEvent&) const = default;
};

// Where audit events go. Shared and called from any task; `record` runs inside the reporting
// run, so it must not block for long.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void record(const AuditEvent& event) = 0;
};

// The sink in place until another is installed: ignores every event.
class NullAuditSink final : public AuditSink {
 public:
  void record(const AuditEvent& /*event*/) override {}
};

}  // namespace zorvi::agent
