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
  auto [reply, answer] = base::make_oneshot<Decision>();
  RunEvent event{
      RunEvent::Approval{current_subagent_id(), call.name, call.parameters, std::move(reply)}};
  if (!events_.send(std::move(event))) return {Decision::Halt{std::string(kTerminalSessionEnded)}};
  auto decision = answer.wait();
  if (!decision) return {Decision::Halt{std::string(kTerminalSessionEnded)}};
  return std::move(*decision);
}

}  // namespace zorvi::coding
