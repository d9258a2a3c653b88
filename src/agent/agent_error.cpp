/*
 * Turns an agent failure into text in two ways, one for people and one that names the variant.
 * Both visit the variant and pick a branch at compile time by the held type; wrapped provider,
 * tool and memory errors supply their own text for the matching form.
 */
#include "agent/agent_error.h"

#include <fmt/format.h>

#include <type_traits>

namespace zorvi::agent {

std::string AgentError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Provider>) {
          return "provider error: " + e.error.message();
        } else if constexpr (std::is_same_v<E, Tool>) {
          return "tool error: " + e.error.message();
        } else if constexpr (std::is_same_v<E, Memory>) {
          return "memory error: " + e.error.message();
        } else if constexpr (std::is_same_v<E, Configuration>) {
          return "configuration error: " + e.message;
        } else if constexpr (std::is_same_v<E, MaxIterationsExceeded>) {
          return fmt::format("max iterations exceeded: {}", e.limit);
        } else if constexpr (std::is_same_v<E, Cancelled>) {
          return "agent execution cancelled";
        } else if constexpr (std::is_same_v<E, PolicyDenied>) {
          return "policy denied: " + e.message;
        } else {
          // Only Internal reaches this branch. A new alternative with a `message` text would land
          // here unnoticed and read as internal, while one without it would not compile.
          return "internal error: " + e.message;
        }
      },
      value);
}

std::string AgentError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Provider>) {
          return fmt::format("Provider({})", e.error.debug_string());
        } else if constexpr (std::is_same_v<E, Tool>) {
          return fmt::format("Tool({})", e.error.debug_string());
        } else if constexpr (std::is_same_v<E, Memory>) {
          return fmt::format("Memory({})", e.error.debug_string());
        } else if constexpr (std::is_same_v<E, MaxIterationsExceeded>) {
          return fmt::format("MaxIterationsExceeded({})", e.limit);
        } else if constexpr (std::is_same_v<E, Cancelled>) {
          return "Cancelled";
        } else {
          // Three alternatives hold nothing but a text and share this branch, so only the name has
          // to be picked; an unlisted type would be named Internal.
          constexpr std::string_view name = std::is_same_v<E, Configuration>  ? "Configuration"
                                            : std::is_same_v<E, PolicyDenied> ? "PolicyDenied"
                                                                              : "Internal";
          // `{:?}` quotes and escapes the text, so a tab inside it comes out as a backslash and a
          // t.
          return fmt::format("{}({:?})", name, e.message);
        }
      },
      value);
}

}  // namespace zorvi::agent
