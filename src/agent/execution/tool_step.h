// The tool step: the one place where an agent runs a tool. It answers a call that already failed
// in this run from memory, lets the copy audit look at the call, runs the registered tool, turns
// any ToolError (an unknown tool included) into a failed, untrusted ToolOutcome the model can
// read, reports the call to the audit sink while an agent runs, feeds the copy audit and
// remembers failures. It never fails the run.
//
// Cancelling the calling task while the tool runs unwinds with base::Cancelled and leaves the
// StepMemory as it was before the step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/audit/copy_audit.h"
#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_registry.h"
#include "model/chat_message.h"

namespace zorvi::agent {

struct FailedCall {
  model::ToolCall call;
  std::string failure;  // the failed result's content
};

// What the tool steps of one run remember; created empty when the run starts.
struct StepMemory {
  std::vector<FailedCall> failed_calls;  // every failed call of the run, in order
  // "{tool} ({failure})" of the last call answered from memory.
  std::optional<std::string> repeated_step;
  std::uint32_t repeats = 0;  // calls answered from memory so far
  CopyAuditIndex copy_audit;  // fingerprints of this run's untrusted results
};

// After a step, a run whose `repeats` has reached this ends without an answer.
inline constexpr std::uint32_t kRepeatedFailureStop = 2;

// "Stopped: the model kept asking for a step that fails: {repeated_step}."
std::string repeated_failure_answer(const StepMemory& memory);

// Runs `call` through the registry (see above). Blocks while the tool runs.
ToolOutcome tool_step(StepMemory& memory, const model::ToolCall& call, const ToolRegistry& tools);

}  // namespace zorvi::agent
