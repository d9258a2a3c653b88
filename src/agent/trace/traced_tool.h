// `TracedTool`: an AgentTool that runs another tool inside a gen-AI "execute_tool" span (target
// agent::gen_ai_trace::tool_spans, level info). With trace-text capture on the span also carries
// the redacted, capped arguments and result text. A ToolError marks the span with its variant
// name, a result reporting failure with "tool_failed".
//
// The tool receives its arguments untouched and its answer passes back unchanged; the span is
// entered while the tool runs. The agent builder wraps every tool given to AgentBuilder::tool.
// Immutable; concurrent calls each get their own span.
#pragma once

#include <memory>

#include "agent/tools/agent_tool.h"

namespace zorvi::agent {

class TracedTool final : public AgentTool {
 public:
  explicit TracedTool(std::shared_ptr<const AgentTool> inner) : inner_(std::move(inner)) {}

  const std::shared_ptr<const AgentTool>& inner() const { return inner_; }

  std::string_view name() const override { return inner_->name(); }
  std::string_view description() const override { return inner_->description(); }
  nlohmann::json parameters() const override { return inner_->parameters(); }
  bool is_read_only() const override { return inner_->is_read_only(); }
  ToolResult execute(nlohmann::json arguments) const override;

 private:
  std::shared_ptr<const AgentTool> inner_;
};

}  // namespace zorvi::agent
