// `repeat.propose`: the model offers to repeat this session's agent's work on a schedule.
//
// The model passes only the schedule as the person said it (`when`). The tool has it checked by
// the platform, asks the person "Save this repeat?" with the two card lines (a
// `RunEvent::Proposal`), and saves the workflow only on a yes. The model gets one text: the
// person's decision or what went wrong. Never a ToolError.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/agent_tool.h"
#include "coding/repeat_workflow.h"
#include "coding/run_event.h"

namespace zorvi::coding {

inline constexpr std::string_view kRepeatNotSaved =
    "The person did not save this repeat; nothing was saved.";

class RepeatTool : public agent::AgentTool {
 public:
  RepeatTool(std::shared_ptr<const RepeatContext> context, RunEventSender events);

  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return false; }
  // A failed check or save: unsuccessful with its text. No yes (a no, the question withdrawn,
  // the session's channel closed): successful with kRepeatNotSaved.
  agent::ToolResult execute(nlohmann::json arguments) const override;

 private:
  std::shared_ptr<const RepeatContext> context_;
  mutable RunEventSender events_;  // thread-safe
};

}  // namespace zorvi::coding
