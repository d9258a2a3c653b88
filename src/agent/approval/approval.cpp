/*
 * Turns the current gate's decision into a verdict: proceed with no outcome, which lets the tool
 * run, proceed with an outcome that stands in for its result, or halt. `check` tests the
 * decision's alternatives one after another and falls through to a plain proceed. Refusals and
 * halts are logged and passed to `audit`; a rewrite is only logged, and an answer or allow does
 * neither here.
 */
#include "agent/approval/approval.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "agent/audit/audit_sink.h"
#include "base/log/log.h"

namespace zorvi::agent::approval {
namespace {

constexpr std::string_view kScopeTarget = "agent::execution::approval::scope";

// Without a current agent id the event is dropped, while the verdict and log line of `check` stay
// the same.
void audit(const model::ToolCall& call, std::string reason, std::uint8_t code) {
  std::optional<std::string> agent_id = current_agent::id();
  if (!agent_id) return;
  copy_audit::emit(AuditEvent{AuditEvent::Approval{std::move(*agent_id), call.name,
                                                   std::move(reason), code, unix_time_millis()}});
}

}  // namespace

ApprovalVerdict check(model::ToolCall& call) {
  std::shared_ptr<ApprovalGate> gate = current_gate();
  if (!gate) {
    if (!is_governed()) return ApprovalVerdict{ApprovalVerdict::Proceed{}};
    ZORVI_ERROR(kScopeTarget, "governed run has no policy gate installed; denying the tool call",
                {"tool", call.name});
    audit(call, "no policy gate installed for a governed run", AuditEvent::kRunHalted);
    return ApprovalVerdict{ApprovalVerdict::Halt{
        fmt::format("tool '{}' denied: no policy gate installed for a governed run", call.name)}};
  }

  ApprovalDecision decision = gate->decide(call);
  gate.reset();
  if (auto* deny = std::get_if<ApprovalDecision::Deny>(&decision.value)) {
    ZORVI_WARN(kScopeTarget, "tool call denied by the operator", {"tool", call.name},
               {"reason", deny->reason});
    // Formatted before the next line moves `deny->reason` away; the other order could put an
    // emptied reason in the message.
    std::string content = fmt::format("tool '{}' denied by operator: {}", call.name, deny->reason);
    audit(call, std::move(deny->reason), AuditEvent::kDeniedRunGoesOn);
    return ApprovalVerdict{ApprovalVerdict::Proceed{ToolOutcome::failed(std::move(content))}};
  }
  if (auto* halt = std::get_if<ApprovalDecision::Halt>(&decision.value)) {
    ZORVI_WARN(kScopeTarget, "tool call denied by policy; halting the run", {"tool", call.name},
               {"reason", halt->reason});
    std::string message =
        fmt::format("tool '{}' denied by policy, halting the run: {}", call.name, halt->reason);
    audit(call, std::move(halt->reason), AuditEvent::kRunHalted);
    return ApprovalVerdict{ApprovalVerdict::Halt{std::move(message)}};
  }
  if (auto* rewrite = std::get_if<ApprovalDecision::Rewrite>(&decision.value)) {
    ZORVI_INFO(kScopeTarget, "approval gate rewrote call arguments before dispatch",
               {"tool", call.name});
    // Only the arguments change, in the caller's own `call`; the empty outcome then makes the
    // executor run the tool with them.
    call.parameters = std::move(rewrite->arguments);
    return ApprovalVerdict{ApprovalVerdict::Proceed{}};
  }
  if (auto* answer = std::get_if<ApprovalDecision::Answer>(&decision.value)) {
    return ApprovalVerdict{
        ApprovalVerdict::Proceed{ToolOutcome::succeeded(std::move(answer->text))}};
  }
  // Reached with Allow, the one alternative not tested above.
  return ApprovalVerdict{ApprovalVerdict::Proceed{}};
}

}  // namespace zorvi::agent::approval
