// `calculator`: evaluates an arithmetic expression so the model does not do sums in its head.
//
// Stateless and read-only. Every call evaluates in a fresh muParser instance (no variables, no
// state between calls). Before anything is parsed the expression must be at most 4096 bytes and
// nest brackets at most 64 deep. Failures to evaluate are results ("Error: …", success false);
// only a missing "expression" is a ToolError.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "agent/tools/agent_tool.h"

namespace zorvi::agent {

inline constexpr std::size_t kMaxExpressionBytes = 4096;
inline constexpr std::size_t kMaxExpressionNesting = 64;

// The value of `expression`, or the failure text ("expression too long (limit 4096 bytes)",
// "expression nesting too deep (limit 64)", the evaluator's message, or "Division by zero" for
// any result that is not finite).
std::expected<double, std::string> evaluate_expression(std::string_view expression);

// The greatest bracket depth of `text`: ( [ { open, ) ] } close, never below zero.
std::size_t bracket_depth(std::string_view text);

class CalculatorTool final : public AgentTool {
 public:
  std::string_view name() const override { return "calculator"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  bool is_read_only() const override { return true; }
  // Success: "{expression} = {number}" with data {"result": number}; the number in its shortest
  // round-trip form without exponent ("4", "0.30000000000000004", "-0").
  ToolResult execute(nlohmann::json arguments) const override;
};

}  // namespace zorvi::agent
