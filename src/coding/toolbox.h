// The toolbox: the six tools a coding session hands to its model (list_files, read_file, search,
// edit_file, write_file, run), their fixed definitions, the tool objects the session registers
// with its agent, and the one dispatcher behind them.
//
// A toolbox call never fails with a ToolError: every outcome, refusals included, is an output the
// model reads, marked failed or not. After each call the tool object sends one
// `RunEvent::StepResult` on the session's run-event channel (a closed channel is ignored).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "coding/run_event.h"
#include "coding/run_tool.h"
#include "coding/tool_call.h"

namespace zorvi::coding {

// The six definitions, one JSON object a line: {"type":"function","function":{"name":…,
// "description":…,"parameters":…}}, exactly as the model is shown them.
extern const std::string_view kToolboxDefinitions;

// What the session records around the calls that change files or run commands (authorship
// reports). Both steps run on the calling task and wait until done; a step that fails must not
// throw, and it never changes the tool's result.
class AuthorshipHook {
 public:
  virtual ~AuthorshipHook() = default;
  virtual void before(const ToolInvocation& invocation) = 0;
  virtual void after(const ToolInvocation& invocation) = 0;
};

// Limits of the toolbox's operations, defaults as the model is told.
struct ToolboxLimits {
  RunLimits run;
};

// Runs one toolbox call by its exact name and applies the result cut. An unknown name gives the
// failed "there is no tool called {}; use one of …". Blocks the calling task; a stop request
// unwinds with base::Cancelled (a running command is killed).
ToolboxResult run_toolbox_tool(const ToolboxContext& context, const ToolInvocation& invocation,
                               const ToolboxLimits& limits = {});

// The result cut: a successful result longer than 6000 bytes (or one whose producer already left
// characters out) keeps its text up to the last character boundary at or below 6000 bytes and
// becomes "{kept}\n… {n} more characters not shown". Failed results are returned whole.
std::string cut_result(ToolboxResult result);

// One toolbox tool as the agent sees it.
class FolderTool : public agent::AgentTool {
 public:
  FolderTool(std::string name, std::string description, nlohmann::json parameters,
             SharedToolboxContext context, RunEventSender events,
             std::shared_ptr<AuthorshipHook> authorship, ToolboxLimits limits = {});

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json parameters() const override { return parameters_; }
  bool is_read_only() const override { return false; }
  // Runs the call (with the authorship steps around it), sends the step result, and answers the
  // text as a successful or unsuccessful outcome. Never a ToolError.
  agent::ToolResult execute(nlohmann::json arguments) const override;

 private:
  std::string name_;
  std::string description_;
  nlohmann::json parameters_;
  SharedToolboxContext context_;
  mutable RunEventSender events_;  // thread-safe; sending does not change the tool
  std::shared_ptr<AuthorshipHook> authorship_;
  ToolboxLimits limits_;
};

// One FolderTool per definition line, in order. `authorship` may be null (no reports).
std::vector<std::shared_ptr<FolderTool>> build_toolbox(SharedToolboxContext context,
                                                       RunEventSender events,
                                                       std::shared_ptr<AuthorshipHook> authorship,
                                                       ToolboxLimits limits = {});

}  // namespace zorvi::coding
