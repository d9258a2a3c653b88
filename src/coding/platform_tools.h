// Two of the agent-facing platform tools: `sandbox.request_access`, with which the model asks for
// access the sandbox refused, and `subagent.promote`, which puts a background sub-agent on the
// person's agent bar. Each call builds its own short-lived platform client from the server
// address and token the session gave the tool, and blocks the calling task until done (a stop
// request abandons it: an open question is withdrawn, a proposal not yet sent is never sent).
#pragma once

#include <filesystem>
#include <string>

#include "agent/tools/agent_tool.h"
#include "coding/portal_error.h"
#include "coding/run_event.h"
#include "platform/client_error.h"

namespace zorvi::coding {

// Reads the refusals of the session's sandbox from ".zorvi/denials.jsonl" in the project folder,
// merges them into the granted policy, asks the person (a `RunEvent::Proposal`) about exactly the
// widenings that adds, and on a yes proposes the merged policy. Never a ToolError.
class AccessTool : public agent::AgentTool {
 public:
  AccessTool(std::string base_url, std::string token, std::filesystem::path project_folder,
             RunEventSender events);

  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return false; }
  agent::ToolResult execute(nlohmann::json arguments) const override;

 private:
  std::string base_url_;
  std::string token_;
  std::filesystem::path project_folder_;
  mutable RunEventSender events_;  // thread-safe
};

// Asks the platform to keep a sub-agent on the bar, on behalf of the asking run (the delegated
// run the call comes from, else the session's run).
class PromoteSubagentTool : public agent::AgentTool {
 public:
  PromoteSubagentTool(std::string base_url, std::string token, std::string run_id);

  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return false; }
  // ToolError InvalidParameters "Missing 'subagent_id' parameter" when there is no text
  // `subagent_id`; every platform failure is an unsuccessful outcome.
  agent::ToolResult execute(nlohmann::json arguments) const override;

 private:
  std::string base_url_;
  std::string token_;
  std::string run_id_;
};

}  // namespace zorvi::coding
