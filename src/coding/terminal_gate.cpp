#include "coding/terminal_gate.h"

#include "agent/run_context.h"
#include "base/sync/oneshot.h"

namespace zorvi::coding {

std::optional<std::string> current_subagent_id() {
  auto context = agent::delegation::current_context();
  if (!context) return std::nullopt;
  return context->id.to_string();
}

agent::ApprovalDecision TerminalGate::decide(const model::ToolCall& call) {
  using Decision = agent::ApprovalDecision;
  if (withdrawn_.load()) base::this_task::wait_until_stopped();
  auto [reply, answer] = base::make_oneshot<Decision>();
  RunEvent event{
      RunEvent::Approval{current_subagent_id(), call.name, call.parameters, std::move(reply)}};
  if (!events_.send(std::move(event))) return {Decision::Halt{std::string(kTerminalSessionEnded)}};
  auto decision = answer.wait();
  // The session withdraws a stopped turn's question before it stops the asker: whatever ended
  // the wait, the asker's stop follows, and the request stays open until then, so that the
  // question's handler never sees its asker gone before its own end.
  if (withdrawn_.load()) base::this_task::wait_until_stopped();
  if (!decision) return {Decision::Halt{std::string(kTerminalSessionEnded)}};
  return std::move(*decision);
}

}  // namespace zorvi::coding
