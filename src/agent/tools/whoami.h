// `whoami`: tells the running agent its own identity (agent id, human name, role) as the run
// context holds it. Stateless and read-only; sub-agents run under their caller's identity.
#pragma once

#include "agent/tools/agent_tool.h"

namespace zorvi::agent {

class WhoamiTool final : public AgentTool {
 public:
  std::string_view name() const override { return "whoami"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return true; }
  // Ignores the arguments. Content and data: {"id":…,"name":…,"role":…}; outside a run the
  // text "No active agent identity: …". Always a success.
  ToolResult execute(nlohmann::json arguments) const override;
};

}  // namespace zorvi::agent
