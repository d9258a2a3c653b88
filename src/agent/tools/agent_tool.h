// What a tool is for the agent: the `AgentTool` interface every tool implements, the
// `ToolOutcome` a run of it yields and the `ToolError` it fails with.
//
// Tools are shared (std::shared_ptr) by the agent, its registry, the registries of sub-agents and
// running calls, and are called concurrently from several tasks: whatever state a tool keeps must
// be safe for that. `execute` blocks the calling task while the tool works and honours the task's
// stop token (a stopped task unwinds with base::Cancelled, which cancels the tool's work).
//
// Convention: a tool answers with a `ToolError` when it cannot run at all (bad arguments, a
// resource limit); with a `ToolOutcome` whose `success` is false when it ran and has something to
// say about the failure. A tool failure never ends a run: the tool step turns errors into
// outcomes the model reads.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvi::agent {

struct ToolOutcome {
  std::string content;                 // what the model is shown
  std::optional<nlohmann::json> data;  // the same result in machine-readable form, if any
  bool success = true;                 // false: the tool ran and reports a failure as text
  bool untrusted = false;  // the content may carry outside text; shown to the model fenced

  // A trusted outcome reporting success, with optional data.
  static ToolOutcome succeeded(std::string content, std::optional<nlohmann::json> data = {}) {
    return ToolOutcome{std::move(content), std::move(data), true, false};
  }
  // A trusted outcome reporting a failure, without data.
  static ToolOutcome failed(std::string content) {
    return ToolOutcome{std::move(content), std::nullopt, false, false};
  }

  bool operator==(const ToolOutcome&) const = default;
};

// Why a tool could not run. `message()` is the display text ("tool not found: grep");
// `debug_string()` starts with the variant name, which spans use as the error type.
struct ToolError {
  struct NotFound {
    std::string message;
    bool operator==(const NotFound&) const = default;
  };
  struct InvalidParameters {
    std::string message;
    bool operator==(const InvalidParameters&) const = default;
  };
  struct ExecutionFailed {
    std::string message;
    bool operator==(const ExecutionFailed&) const = default;
  };
  struct Timeout {
    std::uint64_t millis = 0;
    bool operator==(const Timeout&) const = default;
  };
  struct PermissionDenied {
    std::string message;
    bool operator==(const PermissionDenied&) const = default;
  };
  using Value =
      std::variant<NotFound, InvalidParameters, ExecutionFailed, Timeout, PermissionDenied>;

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
  bool operator==(const ToolError&) const = default;
};

using ToolResult = std::expected<ToolOutcome, ToolError>;

class AgentTool {
 public:
  virtual ~AgentTool() = default;

  // The name the model calls the tool by; the same text on every call.
  virtual std::string_view name() const = 0;
  // What the model reads about the tool; constant.
  virtual std::string_view description() const = 0;
  // The JSON schema of the arguments object, built afresh on every call.
  virtual nlohmann::json parameters() const = 0;
  // True when running the tool cannot change anything outside the agent.
  virtual bool is_read_only() const = 0;
  // Runs the tool once. `arguments` is the model's value, normally an object; a tool must not
  // assume it is one.
  virtual ToolResult execute(nlohmann::json arguments) const = 0;
};

// The built-in tools' error for a required argument that is absent or of the wrong type (or
// arguments that are not an object): `InvalidParameters` "Missing '{name}' parameter".
ToolError missing_parameter(std::string_view name);

// The string argument `name`, or missing_parameter(name).
std::expected<std::string, ToolError> required_string(const nlohmann::json& arguments,
                                                      std::string_view name);

}  // namespace zorvi::agent
