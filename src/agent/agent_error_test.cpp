/*
 * Holds one table of errors with both of their text forms, and checks each entry against
 * `message()` and `debug_string()`. The entries cover every alternative of AgentError, with Memory
 * in two variants.
 */
#include "agent/agent_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::agent {
namespace {

TEST(AgentError, DisplayAndDebugForms) {
  struct Case {
    AgentError error;
    std::string display;
    std::string debug;
  };
  // The expected display text below is built from this error's own message, so that case pins the
  // prefix and leaves the provider's wording to the provider.
  const model::ProviderError rate_limited{model::ProviderError::RateLimited{30}};
  const std::vector<Case> cases = {
      {{AgentError::Provider{rate_limited}},
       "provider error: " + rate_limited.message(),
       "Provider(RateLimited { retry_after_secs: Some(30) })"},
      {{AgentError::Tool{ToolError{ToolError::Timeout{1500}}}},
       "tool error: tool timed out after 1500ms",
       "Tool(Timeout(1500))"},
      {{AgentError::Memory{MemoryError{MemoryError::Storage{"disk full"}}}},
       "memory error: storage error: disk full",
       "Memory(Storage(\"disk full\"))"},
      {{AgentError::Memory{MemoryError{MemoryError::Serialization{"bad"}}}},
       "memory error: serialization error: bad",
       "Memory(Serialization(\"bad\"))"},
      {{AgentError::Configuration{"Provider is required"}},
       "configuration error: Provider is required",
       "Configuration(\"Provider is required\")"},
      {{AgentError::MaxIterationsExceeded{10}},
       "max iterations exceeded: 10",
       "MaxIterationsExceeded(10)"},
      {{AgentError::Cancelled{}}, "agent execution cancelled", "Cancelled"},
      {{AgentError::PolicyDenied{"stop"}}, "policy denied: stop", "PolicyDenied(\"stop\")"},
      {{AgentError::Internal{"tab\there"}},
       "internal error: tab\there",
       "Internal(\"tab\\there\")"},
  };
  // The last entry shows how the forms differ: the display keeps the real tab, the debug form
  // spells it as an escape inside quotes.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // The rate-limit message carries its 30 seconds.
  EXPECT_NE(rate_limited.message().find("30"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::agent
