/*
 * Keeps facts about the current run in task-local slots, with a reader and an installing scope for
 * each. Eight slots live here; the run id's slot belongs to model::current_run and is reached here
 * only by the snapshot code. Scopes and readers of a value go through the same slot function, so a
 * value installed in a task is what its readers see until the guard dies. To cross into another
 * task, capture() collects the values through the readers, and RunContextScope writes them into
 * the slots of the task that builds it.
 */
#include "agent/run_context.h"

#include <utility>

namespace zorvi::agent {
namespace {

// One slot per value, each made on first use.
#define ZORVI_RUN_CONTEXT_SLOT(fn, T)      \
  const base::TaskLocal<T>& fn() {         \
    static const base::TaskLocal<T> value; \
    return value;                          \
  }

ZORVI_RUN_CONTEXT_SLOT(agent_id_slot, std::string)
ZORVI_RUN_CONTEXT_SLOT(identity_slot, AgentIdentity)
ZORVI_RUN_CONTEXT_SLOT(delegation_slot, DelegationContext)
ZORVI_RUN_CONTEXT_SLOT(gate_slot, std::shared_ptr<ApprovalGate>)
ZORVI_RUN_CONTEXT_SLOT(governed_slot, bool)
ZORVI_RUN_CONTEXT_SLOT(conversation_slot, std::string)
ZORVI_RUN_CONTEXT_SLOT(accountable_user_slot, base::Uuid)
ZORVI_RUN_CONTEXT_SLOT(current_identity_slot, CurrentIdentity)

#undef ZORVI_RUN_CONTEXT_SLOT

}  // namespace

namespace current_agent {

std::optional<std::string> id() { return agent_id_slot().snapshot(); }
std::optional<AgentIdentity> identity() { return identity_slot().snapshot(); }

// The id goes into two separate slots, bare and inside the identity, and nothing compares them, so
// the caller must pass matching values.
Scope::Scope(std::string id, AgentIdentity identity)
    : id_(agent_id_slot().scope(std::move(id))),
      identity_(identity_slot().scope(std::move(identity))) {}

}  // namespace current_agent

namespace delegation {
std::optional<DelegationContext> current_context() { return delegation_slot().snapshot(); }
base::TaskLocal<DelegationContext>::Scope scope(DelegationContext context) {
  return delegation_slot().scope(std::move(context));
}
}  // namespace delegation

namespace approval {
std::shared_ptr<ApprovalGate> current_gate() {
  // Null has two sources: no scope is active, so get() itself is null, or a scope installed a null
  // gate to hide an outer one. Callers cannot tell them apart.
  const auto* gate = gate_slot().get();
  return gate ? *gate : nullptr;
}
bool is_governed() {
  const bool* mark = governed_slot().get();
  return mark && *mark;
}
base::TaskLocal<std::shared_ptr<ApprovalGate>>::Scope with_gate(
    std::shared_ptr<ApprovalGate> gate) {
  return gate_slot().scope(std::move(gate));
}
base::TaskLocal<bool>::Scope governed() { return governed_slot().scope(true); }
}  // namespace approval

namespace conversation {
std::optional<std::string> current_id() { return conversation_slot().snapshot(); }
base::TaskLocal<std::string>::Scope scope(std::string conversation_id) {
  return conversation_slot().scope(std::move(conversation_id));
}
}  // namespace conversation

namespace accountable_user {
std::optional<base::Uuid> current() { return accountable_user_slot().snapshot(); }
base::TaskLocal<base::Uuid>::Scope scope(base::Uuid user) {
  return accountable_user_slot().scope(user);
}
}  // namespace accountable_user

namespace current_identity {
std::optional<CurrentIdentity> get() { return current_identity_slot().snapshot(); }
base::TaskLocal<CurrentIdentity>::Scope scope(CurrentIdentity identity) {
  return current_identity_slot().scope(std::move(identity));
}
}  // namespace current_identity

// Must run in the task whose values are wanted, since the readers look only at the calling task.
// The gate is shared with the snapshot, not duplicated.
RunContextSnapshot RunContextSnapshot::capture() {
  RunContextSnapshot s;
  s.agent_id = current_agent::id();
  s.identity = current_agent::identity();
  s.delegation = delegation::current_context();
  s.gate = approval::current_gate();
  s.governed = approval::is_governed();
  s.conversation = conversation::current_id();
  s.current_run = current_run::run_id();
  s.accountable_user = accountable_user::current();
  s.current_identity = current_identity::get();
  return s;
}

// Guards are emplaced in the order the members are declared, so destroying the members takes them
// down in exact reverse. Keep both lists in step when adding a value.
RunContextScope::RunContextScope(const RunContextSnapshot& s) {
  if (s.agent_id) agent_id_.emplace(agent_id_slot(), s.agent_id);
  if (s.identity) identity_.emplace(identity_slot(), s.identity);
  if (s.current_run) current_run_.emplace(model::current_run::slot(), s.current_run);
  if (s.accountable_user) accountable_user_.emplace(accountable_user_slot(), s.accountable_user);
  if (s.current_identity) current_identity_.emplace(current_identity_slot(), s.current_identity);
  if (s.conversation) conversation_.emplace(conversation_slot(), s.conversation);
  if (s.governed) governed_.emplace(governed_slot(), true);
  // A null gate counts as absent, so a gate hidden in the capturing task is not hidden again here.
  if (s.gate) gate_.emplace(gate_slot(), s.gate);
  if (s.delegation) delegation_.emplace(delegation_slot(), s.delegation);
}

}  // namespace zorvi::agent
