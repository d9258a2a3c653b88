// The approval gate of a coding session: it decides nothing itself, but hands every tool call to
// the session as a `RunEvent::Approval` and waits, without a time limit, for the session's answer
// (the session settles it with the mode guard, the prompt or the Terminal page). One gate serves
// every call of a turn, the sub-agents' calls included; each request has its own reply.
#pragma once

#include <atomic>
#include <string_view>

#include "agent/approval/approval.h"
#include "coding/run_event.h"

namespace zorvi::coding {

// The halting refusal when the session no longer takes requests or let one go unanswered.
inline constexpr std::string_view kTerminalSessionEnded = "the terminal session has ended";

class TerminalGate : public agent::ApprovalGate {
 public:
  explicit TerminalGate(RunEventSender events) : events_(std::move(events)) {}

  // Sends the call (name, arguments, the delegated run's id when inside one) with a fresh reply
  // channel and returns the session's answer unchanged. A closed event channel or a reply
  // dropped unanswered halts the run with kTerminalSessionEnded. A stopped task unwinds with
  // base::Cancelled, which withdraws the request.
  agent::ApprovalDecision decide(const model::ToolCall& call) override;

  // The turn this gate serves is being stopped: its requests are withdrawn from now on, never
  // halted. A request whose reply ends afterwards (let go with the question a stop takes down,
  // or answered at that moment), and every later call, wait for the asking task's own stop and
  // unwind with base::Cancelled, so that the run reads the stop as a stop, not as a session that
  // ended. The caller then stops every task that asks through this gate.
  void withdraw() { withdrawn_.store(true); }

 private:
  RunEventSender events_;
  std::atomic<bool> withdrawn_{false};
};

// The 36-character id of the delegated run the current task belongs to; none in the session's
// own run.
std::optional<std::string> current_subagent_id();

}  // namespace zorvi::coding
