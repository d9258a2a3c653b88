// A tool for tests of everything that runs tools: its name, description, schema and read-only
// flag are set at construction, and each call answers from a handler (by default a success whose
// content is the arguments as compact JSON). Every call's arguments are recorded. Thread-safe.
//
// Header-only on purpose: testkit is built before the agent library, so tests that use this link
// zorvi_agent themselves (every user of a tool does).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "base/json/writer.h"

namespace zorvi::testkit {

class FakeTool : public agent::AgentTool {
 public:
  using Handler = std::function<agent::ToolResult(const nlohmann::json& arguments)>;

  explicit FakeTool(std::string name, Handler handler = {}, bool read_only = false,
                    std::string description = "A fake tool for tests.",
                    nlohmann::json schema = {{"properties", nlohmann::json::object()},
                                             {"type", "object"}})
      : name_(std::move(name)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        read_only_(read_only),
        handler_(std::move(handler)) {}

  // A tool that answers every call with `outcome`.
  static std::shared_ptr<FakeTool> answering(std::string name, agent::ToolOutcome outcome,
                                             bool read_only = false) {
    return std::make_shared<FakeTool>(
        std::move(name), [outcome](const nlohmann::json&) -> agent::ToolResult { return outcome; },
        read_only);
  }
  // A tool that fails every call with `error`.
  static std::shared_ptr<FakeTool> failing(std::string name, agent::ToolError error) {
    return std::make_shared<FakeTool>(
        std::move(name),
        [error](const nlohmann::json&) -> agent::ToolResult { return std::unexpected(error); });
  }

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json parameters() const override { return schema_; }
  bool is_read_only() const override { return read_only_; }

  agent::ToolResult execute(nlohmann::json arguments) const override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(arguments);
    }
    if (handler_) return handler_(arguments);
    return agent::ToolOutcome::succeeded(base::json::dump(arguments));
  }

  // The arguments of every call so far, in order.
  std::vector<nlohmann::json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::string name_;
  std::string description_;
  nlohmann::json schema_;
  bool read_only_;
  Handler handler_;
  mutable std::mutex mutex_;
  mutable std::vector<nlohmann::json> calls_;
};

}  // namespace zorvi::testkit
