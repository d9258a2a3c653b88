#include "agent/execution/native_tool_executor.h"

#include <fmt/format.h>

#include "agent/execution/run_support.h"
#include "agent/middleware/call_limit.h"
#include "agent/prompts.h"
#include "base/log/log.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using execution::count_retry;

constexpr std::string_view kTarget = "agent::execution::native_tools";

std::vector<model::ChatMessage> start_messages(std::string_view task, const RunInput& input,
                                               std::string_view role) {
  std::vector<model::ChatMessage> messages;
  messages.reserve(input.history.size() + 2);
  std::string system = fmt::format("You are {}.", role);
  if (input.context) system += "\n\nAdditional context:\n" + *input.context;
  messages.push_back(model::ChatMessage::system(std::move(system)));
  messages.insert(messages.end(), input.history.begin(), input.history.end());
  messages.push_back(model::ChatMessage::user(std::string(task)));
  return messages;
}

}  // namespace

AgentResult<RunOutput> NativeToolExecutor::execute(std::string_view task, const RunInput& input,
                                                   std::string_view role,
                                                   model::ModelProvider& provider,
                                                   const ToolRegistry& tools,
                                                   const AgentConfig& config) const {
  const std::uint64_t max_iterations = config.max_iterations;
  const log::Span span = ZORVI_SPAN(log::Level::Info, kTarget, "native_tools.execute",
                                    {"task", log::empty}, {"task_len", task.size()},
                                    {"role", role}, {"max_iterations", max_iterations},
                                    {"tools", tools.size()});
  execution::record_task(span, task);
  const auto entered = span.enter();

  model::ModelRequest request = execution::prepare_request(config);
  request.tools = tool_definitions(tools);
  ExecutionContext context;
  context.messages = start_messages(task, input, role);
  StepMemory memory;
  std::vector<model::ToolCall> settled;
  ZORVI_INFO(kTarget, "Starting native tool-use execution", {"task_len", task.size()});

  const auto finish = [&](std::string answer, std::uint64_t step, bool answered) {
    return RunOutput{std::move(answer), std::move(settled), step + 1, answered};
  };

  for (std::uint64_t step = 0;; ++step) {
    if (step >= max_iterations) {
      ZORVI_WARN(kTarget, "Hit max iterations", {"max", max_iterations});
      return std::unexpected(execution::max_iterations_exceeded(max_iterations));
    }
    context.step = step;
    ZORVI_DEBUG(kTarget, "Executing step", {"step", step});

    bool next_step = false;
    while (!next_step) {
      HookResult before = chain_.before_model_call(context);
      if (!before) return std::unexpected(std::move(before.error()));
      if (before->is<HookAction::Retry>()) {
        if (auto counted = count_retry(context, max_iterations); !counted) {
          return std::unexpected(std::move(counted.error()));
        }
        continue;
      }
      if (const auto* stop = before->get<HookAction::Stop>()) {
        record_limit_stop(stop->text);
        return finish(stop->text, step, true);
      }

      model::ProviderResult<model::ModelResponse> response =
          execution::call_model(provider, request, context);
      HookResult after;
      if (response) {
        context.add_usage(response->usage);
        after = chain_.after_model_call(context, *response);
      } else {
        after = chain_.on_model_error(context, response.error());
      }
      if (!after) return std::unexpected(std::move(after.error()));
      if (after->is<HookAction::Retry>()) {
        if (auto counted = count_retry(context, max_iterations); !counted) {
          return std::unexpected(std::move(counted.error()));
        }
        continue;
      }
      if (const auto* stop = after->get<HookAction::Stop>()) return finish(stop->text, step, true);
      if (!response) {
        return std::unexpected(execution::provider_failed(std::move(response.error())));
      }

      if (!response->tool_calls.empty()) {
        model::ChatMessage asked = model::ChatMessage::assistant(response->content);
        asked.tool_calls = response->tool_calls;
        context.messages.push_back(std::move(asked));
        for (const model::ToolCall& original : response->tool_calls) {
          model::ToolCall call = original;
          ZORVI_INFO(kTarget, "Executing tool", {"tool", call.name});
          AgentResult<ToolOutcome> outcome =
              execution::settle_tool_call(chain_, context, memory, call, tools);
          if (!outcome) return std::unexpected(std::move(outcome.error()));
          ZORVI_DEBUG(kTarget, "Tool result", {"tool", call.name}, {"success", outcome->success});
          model::ChatMessage answer = model::ChatMessage::user(
              fence_untrusted(outcome->untrusted, outcome->content));
          answer.tool_call_id = call.id;
          context.messages.push_back(std::move(answer));
          settled.push_back(std::move(call));
        }
        if (memory.repeats >= kRepeatedFailureStop) {
          return finish(repeated_failure_answer(memory), step, false);
        }
        next_step = true;
        continue;
      }

      std::string answer = std::move(response->content);
      ZORVI_INFO(kTarget, "Reached final answer", {"step", step});
      if (!chain_.empty()) context.messages.push_back(model::ChatMessage::assistant(answer));
      HookResult finishing = chain_.on_finish(context, answer);
      if (!finishing) return std::unexpected(std::move(finishing.error()));
      if (finishing->is<HookAction::Retry>()) {
        if (auto counted = count_retry(context, max_iterations); !counted) {
          return std::unexpected(std::move(counted.error()));
        }
        continue;
      }
      if (const auto* stop = finishing->get<HookAction::Stop>()) answer = stop->text;
      return finish(std::move(answer), step, true);
    }
  }
}

}  // namespace zorvi::agent
