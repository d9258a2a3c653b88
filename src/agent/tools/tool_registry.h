// An agent's tools by name: at most one shared `AgentTool` per name (compared byte for byte).
//
// The iteration order is unspecified; lists shown to the model follow it unless they sort.
// Copying a registry copies the map and shares the tool objects. A registry is filled while an
// agent is built and only read while it runs; it has no lock of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/tools/agent_tool.h"

namespace zorvi::agent {

class ToolRegistry {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<const AgentTool>>;

  // Inserts `tool` under its own name, replacing (and letting go of) a tool of that name.
  void register_tool(std::shared_ptr<const AgentTool> tool);
  // Inserts `tool` under `name`, replacing a tool of that name.
  void insert(std::string name, std::shared_ptr<const AgentTool> tool);
  // Inserts the built-in `whoami` tool, replacing a tool of that name.
  void register_whoami();

  // The tool registered under exactly `name`, or null.
  std::shared_ptr<const AgentTool> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Every registered name, in iteration order.
  std::vector<std::string> names() const;

  std::size_t size() const { return tools_.size(); }
  bool empty() const { return tools_.empty(); }
  Map::const_iterator begin() const { return tools_.begin(); }
  Map::const_iterator end() const { return tools_.end(); }

 private:
  Map tools_;
};

}  // namespace zorvi::agent
