/*
 * Turns tool errors into text and reads required string arguments. Both renderings visit the error
 * variant and pick a format at compile time, one for display and one that leads with the variant's
 * name. required_string() gives back either the argument or the error built by
 * missing_parameter(), so a tool can pass that error straight on.
 */
#include "agent/tools/agent_tool.h"

#include <fmt/format.h>

#include <type_traits>

namespace zorvi::agent {

std::string ToolError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NotFound>) {
          return fmt::format("tool not found: {}", e.message);
        } else if constexpr (std::is_same_v<E, InvalidParameters>) {
          return fmt::format("invalid parameters: {}", e.message);
        } else if constexpr (std::is_same_v<E, ExecutionFailed>) {
          return fmt::format("execution failed: {}", e.message);
        } else if constexpr (std::is_same_v<E, Timeout>) {
          return fmt::format("tool timed out after {}ms", e.millis);
        } else {
          // Only PermissionDenied is left for this branch. A new alternative with a `message`
          // field would also compile into it, so give it a branch of its own.
          return fmt::format("permission denied: {}", e.message);
        }
      },
      value);
}

std::string ToolError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Handled apart because Timeout has a number and no `message`; 1500 ms gives
        // Timeout(1500).
        if constexpr (std::is_same_v<E, Timeout>) {
          return fmt::format("Timeout({})", e.millis);
        } else {
          constexpr std::string_view name =
              std::is_same_v<E, NotFound>            ? "NotFound"
              : std::is_same_v<E, InvalidParameters> ? "InvalidParameters"
              : std::is_same_v<E, ExecutionFailed>   ? "ExecutionFailed"
                                                     : "PermissionDenied";
          // The :? format quotes and escapes the message, so NotFound with the text grep becomes
          // NotFound("grep").
          return fmt::format("{}({:?})", name, e.message);
        }
      },
      value);
}

ToolError missing_parameter(std::string_view name) {
  return ToolError{ToolError::InvalidParameters{fmt::format("Missing '{}' parameter", name)}};
}

std::expected<std::string, ToolError> required_string(const nlohmann::json& arguments,
                                                      std::string_view name) {
  if (arguments.is_object()) {
    auto it = arguments.find(name);
    // An empty string is accepted. A non-object, an absent key, a null and a number all fall
    // through to the same error.
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(missing_parameter(name));
}

}  // namespace zorvi::agent
