#include "agent/tools/whoami.h"

#include "agent/run_context.h"
#include "agent/tools/schema_builder.h"
#include "base/json/writer.h"

namespace zorvi::agent {

std::string_view WhoamiTool::description() const {
  return "Report your own identity: your agent id, human name, and role. Takes no parameters.";
}

nlohmann::json WhoamiTool::parameters() const { return SchemaBuilder::object().build(); }

ToolResult WhoamiTool::execute(nlohmann::json /*arguments*/) const {
  std::optional<AgentIdentity> identity = current_agent::identity();
  if (!identity) {
    return ToolOutcome::succeeded(
        "No active agent identity: not running inside an agent execution scope.");
  }
  nlohmann::json data = {
      {"id", std::move(identity->id)},
      {"name", std::move(identity->name)},
      {"role", std::move(identity->role)},
  };
  // Sorted keys are exactly the order id, name, role.
  std::string content = base::json::dump(data);
  return ToolOutcome::succeeded(std::move(content), std::move(data));
}

}  // namespace zorvi::agent
