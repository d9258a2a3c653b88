// The run context: facts about the current run that travel with the task instead of as
// arguments — which agent is running and as whom, whether it is a delegated sub-agent, which
// approval gate decides its tool calls, whether the task is governed, and identifiers a host may
// attach (conversation, current run, accountable user, current identity).
//
// Each value is a base::TaskLocal: a scope installs it for the current task until the guard is
// destroyed (nested scopes shadow and restore), and readers answer a copy, or none outside every
// scope. A spawned task starts with none of them: take a `RunContextSnapshot` in the parent and
// install it with a `RunContextScope` inside the new task.
//
//   current_agent::Scope running(agent.id, AgentIdentity{agent.id, agent.name, agent.description});
//   auto gate = approval::with_gate(terminal_gate);   // approval/approval.h
//   ... current_agent::id() == agent.id, approval::current_gate() == terminal_gate ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/sync/task_local.h"
#include "base/uuid.h"
#include "model/current_run.h"

namespace zorvi::agent {

class ApprovalGate;

// Who the running agent is; `whoami` reports it.
struct AgentIdentity {
  std::string id;  // equal to the agent id value
  std::string name;
  std::string role;  // the agent's description
  bool operator==(const AgentIdentity&) const = default;
};

// Set while a delegated sub-agent runs.
struct DelegationContext {
  std::string label;                 // the delegated task's text
  base::Uuid id;                     // the sub-agent's id
  std::optional<base::Uuid> parent;  // the delegating sub-agent's id; none at the top
  std::uint8_t flag = 0;             // copied from the delegation request
  bool operator==(const DelegationContext&) const = default;
};

// An identity a host attaches to a run; carried along, never interpreted here.
struct CurrentIdentity {
  std::string text;
  std::optional<base::Uuid> first;
  std::optional<base::Uuid> second;
  bool operator==(const CurrentIdentity&) const = default;
};

namespace current_agent {

std::optional<std::string> id();
std::optional<AgentIdentity> identity();

// Installs the agent id and the identity together, as an agent run does around its executor.
class [[nodiscard]] Scope {
 public:
  Scope(std::string id, AgentIdentity identity);
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  base::TaskLocal<std::string>::Scope id_;
  base::TaskLocal<AgentIdentity>::Scope identity_;
};

}  // namespace current_agent

namespace delegation {
// None in the top-level agent and outside any run.
std::optional<DelegationContext> current_context();
base::TaskLocal<DelegationContext>::Scope scope(DelegationContext context);
}  // namespace delegation

namespace approval {
// The gate installed for the current task, or null.
std::shared_ptr<ApprovalGate> current_gate();
// False outside every governed scope.
bool is_governed();
// Installs `gate` (null hides an outer gate) for the current task until the guard dies.
base::TaskLocal<std::shared_ptr<ApprovalGate>>::Scope with_gate(std::shared_ptr<ApprovalGate> gate);
// Marks the current task governed until the guard dies: a tool call without a gate then halts.
base::TaskLocal<bool>::Scope governed();
}  // namespace approval

namespace conversation {
std::optional<std::string> current_id();
base::TaskLocal<std::string>::Scope scope(std::string conversation_id);
}  // namespace conversation

// The current run id lives with the model interface, which sends it; see model/current_run.h.
namespace current_run {
using model::current_run::run_id;
using model::current_run::scope;
}  // namespace current_run

namespace accountable_user {
std::optional<base::Uuid> current();
base::TaskLocal<base::Uuid>::Scope scope(base::Uuid user);
}  // namespace accountable_user

namespace current_identity {
std::optional<CurrentIdentity> get();
base::TaskLocal<CurrentIdentity>::Scope scope(CurrentIdentity identity);
}  // namespace current_identity

// Every run-context value present in the task that took it, for carrying into a spawned task.
struct RunContextSnapshot {
  std::optional<std::string> agent_id;
  std::optional<AgentIdentity> identity;
  std::optional<DelegationContext> delegation;
  std::shared_ptr<ApprovalGate> gate;
  bool governed = false;
  std::optional<std::string> conversation;
  std::optional<std::string> current_run;
  std::optional<base::Uuid> accountable_user;
  std::optional<CurrentIdentity> current_identity;

  static RunContextSnapshot capture();
};

// Installs every value present in a snapshot (the governed mark only when true) until the guard
// is destroyed; absent values are left as they are.
class [[nodiscard]] RunContextScope {
 public:
  explicit RunContextScope(const RunContextSnapshot& snapshot);
  RunContextScope(const RunContextScope&) = delete;
  RunContextScope& operator=(const RunContextScope&) = delete;

 private:
  std::optional<base::TaskLocal<std::string>::Scope> agent_id_;
  std::optional<base::TaskLocal<AgentIdentity>::Scope> identity_;
  std::optional<base::TaskLocal<std::string>::Scope> current_run_;
  std::optional<base::TaskLocal<base::Uuid>::Scope> accountable_user_;
  std::optional<base::TaskLocal<CurrentIdentity>::Scope> current_identity_;
  std::optional<base::TaskLocal<std::string>::Scope> conversation_;
  std::optional<base::TaskLocal<bool>::Scope> governed_;
  std::optional<base::TaskLocal<std::shared_ptr<ApprovalGate>>::Scope> gate_;
  std::optional<base::TaskLocal<DelegationContext>::Scope> delegation_;
};

}  // namespace zorvi::agent
