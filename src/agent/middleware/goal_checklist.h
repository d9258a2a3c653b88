// The goal checklist middleware: turns the plan the model writes ("Plan: <goal>" followed by
// "- ", "* ", "1. " or "1) " lines) into the run's checklist, marks a step active when a tool
// call starts and done or failed when it ends (adding a step "Use {tool}" for a call no step
// covers), finishes the open steps when the run ends, and publishes every change as a checklist
// audit event. It also refuses the `task` tool unless the plan still has two or more steps not
// started. The checklist lives in the run's context, so one object serves any number of runs.
#pragma once

#include <cstddef>

#include "agent/middleware/middleware.h"

namespace zorvi::agent {

class GoalChecklistMiddleware final : public ExecutorMiddleware {
 public:
  static constexpr std::size_t kMaxItems = 50;

  // Reads a plan from the answer while the checklist has no items.
  HookResult after_model_call(ExecutionContext& context,
                              const model::ModelResponse& response) const override;
  // Publishes the checklist at the run's first tool call.
  HookStatus on_tool_call(ExecutionContext& context, const model::ToolCall& call) const override;
  // Refuses `task` with fewer than two pending steps; marks the next step active.
  ToolCallResult before_tool_call(ExecutionContext& context,
                                  const model::ToolCall& call) const override;
  // Marks the active step done or failed.
  HookStatus after_tool_call(ExecutionContext& context, const model::ToolCall& call,
                             const ToolOutcome& outcome) const override;
  // Without tool calls the checklist is dropped; otherwise every open step becomes done.
  HookResult on_finish(ExecutionContext& context, std::string_view answer) const override;

  // Sends the context's checklist as an audit event, when there is one that is not empty and an
  // agent id is current.
  static void publish(const ExecutionContext& context);
};

}  // namespace zorvi::agent
