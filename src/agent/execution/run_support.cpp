/*
 * Carries out the parts of a run around a model or tool call: it builds requests, lends the
 * conversation to the provider, turns hook decisions into going on, asking again or stopping, and
 * settles tool calls. The ExecutionContext passed through holds the shared state, namely the
 * messages and the call and retry counters. Hook errors go back to the caller as errors, while a
 * failed tool comes back as an ordinary outcome.
 */
#include "agent/execution/run_support.h"

#include "agent/approval/approval.h"
#include "agent/audit/audit_sink.h"
#include "agent/run_context.h"
#include "agent/trace/trace_text.h"

namespace zorvi::agent::execution {

// Leaves the messages empty, since call_model fills them in, and sets stop texts only when the
// agent has some.
model::ModelRequest prepare_request(const AgentConfig& config) {
  model::ModelRequest request;
  if (!config.stop.empty()) request.stop = config.stop;
  request.max_tokens = config.max_tokens;
  request.temperature = config.temperature;
  request.top_k = config.top_k;
  request.top_p = config.top_p;
  return request;
}

model::ProviderResult<model::ModelResponse> call_model(model::ModelProvider& provider,
                                                       model::ModelRequest& request,
                                                       ExecutionContext& context) {
  // Gives the list back however the call ends, cancellation included.
  struct Lend {
    model::ModelRequest& request;
    ExecutionContext& context;
    ~Lend() { context.messages = std::move(request.messages); }
  };
  request.messages = std::move(context.messages);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  context.messages.clear();
  if (context.model_override) request.model = *context.model_override;
  model::ProviderResult<model::ModelResponse> result;
  {
    // The inner scope hands the messages back before the counter changes. A failed call is counted
    // too, but one cut short by unwinding is not.
    Lend lend{request, context};
    result = provider.complete(request);
  }
  ++context.model_calls;
  return result;
}

// The count covers the whole run, not one step. With a limit of 2, two retries pass and the third
// is an error.
AgentResult<void> count_retry(ExecutionContext& context, std::uint64_t max_iterations) {
  if (context.retries >= max_iterations) {
    return std::unexpected(max_iterations_exceeded(max_iterations));
  }
  ++context.retries;
  return {};
}

// An empty result means the action calls for neither a retry nor a stop, so the caller goes on.
AgentResult<std::optional<ModelStep>> decided(const HookAction& action, ExecutionContext& context,
                                              std::uint64_t max_iterations) {
  if (action.is<HookAction::Retry>()) {
    if (AgentResult<void> counted = count_retry(context, max_iterations); !counted) {
      return std::unexpected(std::move(counted.error()));
    }
    return ModelStep{ModelStep::Again{}};
  }
  if (const auto* stop = action.get<HookAction::Stop>()) {
    return ModelStep{ModelStep::Stopped{stop->text}};
  }
  return std::nullopt;
}

// Returns the answer to end with, or nothing when a hook asked for a retry that is still within
// the limit.
AgentResult<std::optional<std::string>> finish_step(const MiddlewareChain& chain,
                                                    ExecutionContext& context,
                                                    std::uint64_t max_iterations,
                                                    std::string answer) {
  HookResult finishing = chain.on_finish(context, answer);
  if (!finishing) return std::unexpected(std::move(finishing.error()));
  if (finishing->is<HookAction::Retry>()) {
    if (AgentResult<void> counted = count_retry(context, max_iterations); !counted) {
      return std::unexpected(std::move(counted.error()));
    }
    return std::nullopt;
  }
  if (const auto* stop = finishing->get<HookAction::Stop>()) answer = stop->text;
  return answer;
}

AgentResult<ToolOutcome> settle_tool_call(const MiddlewareChain& chain, ExecutionContext& context,
                                          StepMemory& memory, model::ToolCall& call,
                                          const ToolRegistry& tools) {
  if (HookStatus status = chain.on_tool_call(context, call); !status) {
    return std::unexpected(std::move(status.error()));
  }

  std::optional<ToolOutcome> outcome;
  // The gate is asked before before_tool_call and the tool step, so a halted call reaches neither.
  ApprovalVerdict verdict = approval::check(call);
  if (auto* halt = verdict.get<ApprovalVerdict::Halt>()) {
    if (std::optional<std::string> agent_id = current_agent::id()) {
      copy_audit::record_outcome(std::move(*agent_id), copy_audit::kOutcomeHalted);
    }
    return std::unexpected(AgentError{AgentError::PolicyDenied{std::move(halt->message)}});
  }
  // A verdict that already holds an outcome settles the call without running the tool.
  if (auto* proceed = std::get_if<ApprovalVerdict::Proceed>(&verdict.value)) {
    outcome = std::move(proceed->outcome);
  }

  if (!outcome) {
    ToolCallResult action = chain.before_tool_call(context, call);
    if (!action) return std::unexpected(std::move(action.error()));
    if (auto* skip = std::get_if<ToolCallAction::Skip>(&action->value)) {
      outcome = std::move(skip->outcome);
    } else {
      outcome = tool_step(memory, call, tools);
    }
  }

  // Skipped calls are counted and shown to after_tool_call as well.
  ++context.tool_calls;
  if (HookStatus status = chain.after_tool_call(context, call, *outcome); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return std::move(*outcome);
}

void record_task(const base::log::Span& span, std::string_view task) {
  // Returns early so that no redaction work is done for a span nobody records.
  if (span.is_disabled()) return;
  const TraceTextSettings& settings = trace_text::settings();
  if (settings.capture_text()) {
    span.record("task", trace_text::redact_for_span(settings.redactor(), task));
  }
}

}  // namespace zorvi::agent::execution
