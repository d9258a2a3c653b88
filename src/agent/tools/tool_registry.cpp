/*
 * Keeps an agent's tools in a hash map keyed by name; both registering calls go through `insert`,
 * so replacement follows one rule.
 */
#include "agent/tools/tool_registry.h"

#include "agent/tools/whoami.h"

namespace zorvi::agent {

void ToolRegistry::register_tool(std::shared_ptr<const AgentTool> tool) {
  // The name is copied out first: argument evaluation order is unspecified, so `tool` could
  // already be moved from and null.
  std::string name(tool->name());
  insert(std::move(name), std::move(tool));
}

void ToolRegistry::insert(std::string name, std::shared_ptr<const AgentTool> tool) {
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

void ToolRegistry::register_whoami() { insert("whoami", std::make_shared<WhoamiTool>()); }

std::shared_ptr<const AgentTool> ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

}  // namespace zorvi::agent
