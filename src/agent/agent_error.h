// `AgentError`: the one failure type of the agent core. Runs, executors, middleware hooks, the
// approval check and sub-agents all fail with it.
//
// `message()` is the display text a person sees when a turn fails ("policy denied: …");
// `debug_string()` starts with the variant name, which gen-AI spans use as their error type
// ("PolicyDenied(\"stop\")", bare "Cancelled").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "agent/conversation_memory.h"
#include "agent/tools/agent_tool.h"
#include "model/provider.h"

namespace zorvi::agent {

struct AgentError {
  struct Provider {
    model::ProviderError error;
    bool operator==(const Provider&) const = default;
  };
  struct Tool {
    ToolError error;
    bool operator==(const Tool&) const = default;
  };
  struct Memory {
    MemoryError error;
    bool operator==(const Memory&) const = default;
  };
  struct Configuration {
    std::string message;
    bool operator==(const Configuration&) const = default;
  };
  struct MaxIterationsExceeded {
    std::uint64_t limit = 0;
    bool operator==(const MaxIterationsExceeded&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct PolicyDenied {
    std::string message;
    bool operator==(const PolicyDenied&) const = default;
  };
  struct Internal {
    std::string message;
    bool operator==(const Internal&) const = default;
  };
  using Value = std::variant<Provider, Tool, Memory, Configuration, MaxIterationsExceeded,
                             Cancelled, PolicyDenied, Internal>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  std::string message() const;
  std::string debug_string() const;
  bool operator==(const AgentError&) const = default;
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

}  // namespace zorvi::agent
