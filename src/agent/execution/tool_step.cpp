/*
 * Runs one tool call and turns whatever comes of it into a ToolOutcome. A call is first looked up
 * among the run's failures; only a new one passes the copy audit's check, the registry, the audit
 * event and the copy audit's record, in that order. The StepMemory handed in ties the steps of a
 * run together, so a failure stored at the end of one step decides how a later step begins.
 */
#include "agent/execution/tool_step.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "agent/audit/audit_sink.h"
#include "agent/run_context.h"
#include "base/json/value.h"

namespace zorvi::agent {
namespace {

const FailedCall* earlier_failure(const StepMemory& memory, const model::ToolCall& call) {
  for (const FailedCall& failed : memory.failed_calls) {
    // The call id is left out, because the model gives a repeated request a new id.
    if (failed.call.name == call.name &&
        base::json::equal(failed.call.parameters, call.parameters)) {
      return &failed;
    }
  }
  return nullptr;
}

ToolOutcome from_error(const ToolError& error, const ToolRegistry& tools) {
  std::string content = error.message();
  if (error.is<ToolError::NotFound>()) {
    std::vector<std::string> names = tools.names();
    // Sorting makes the text independent of the order in which the registry returns the names.
    std::sort(names.begin(), names.end());
    content += fmt::format("; the tools are: {}", fmt::join(names, ", "));
  }
  return ToolOutcome{std::move(content), std::nullopt, false, true};
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::string repeated_failure_answer(const StepMemory& memory) {
  return fmt::format("Stopped: the model kept asking for a step that fails: {}.",
                     memory.repeated_step.value_or(""));
}

ToolOutcome tool_step(StepMemory& memory, const model::ToolCall& call, const ToolRegistry& tools) {
  if (const FailedCall* failed = earlier_failure(memory, call)) {
    ++memory.repeats;
    // `failed` points into failed_calls, so this path must not add to that vector before the
    // answer below is built.
    memory.repeated_step = fmt::format("{} ({})", call.name, failed->failure);
    return ToolOutcome{
        fmt::format("Already tried; it failed: {}. Do something else, or give the Final Answer.",
                    failed->failure),
        std::nullopt, false, true};
  }

  external_text::check(memory.copy_audit, call, tools);
  const auto start = std::chrono::steady_clock::now();
  // The tool gets its own copy to consume, since `call` is still needed whole for the audit
  // records and for FailedCall.
  nlohmann::json arguments = call.parameters;
  ToolResult result;
  if (std::shared_ptr<const AgentTool> tool = tools.find(call.name)) {
    result = tool->execute(std::move(arguments));
  } else {
    result = std::unexpected(ToolError{ToolError::NotFound{call.name}});
  }
  ToolOutcome outcome = result ? std::move(*result) : from_error(result.error(), tools);
  const std::uint64_t elapsed_ms = elapsed_millis(start);

  if (std::optional<std::string> agent_id = current_agent::id()) {
    copy_audit::emit(AuditEvent{AuditEvent::ToolCall{std::move(*agent_id), call.name, elapsed_ms,
                                                     unix_time_millis(), outcome.success}});
  }
  external_text::record(memory.copy_audit, call, outcome);
  // Stored last and with the original parameters, which later calls are compared against.
  if (!outcome.success) memory.failed_calls.push_back(FailedCall{call, outcome.content});
  return outcome;
}

}  // namespace zorvi::agent
