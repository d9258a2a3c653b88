/*
 * Runs the ask, settle and ask-again loop for a model that returns tool calls. The request holds
 * settings and tool definitions and is prepared once, while the conversation grows in the
 * execution context handed to every model call. An outer loop counts steps, and an inner one
 * repeats the model call when a middleware wants another try. Tool calls end the step and lead to
 * the next; an answer without them goes to the middlewares, which may accept it or send it back.
 */
#include "agent/execution/native_tool_executor.h"

#include <fmt/format.h>

#include "agent/execution/run_support.h"
#include "agent/prompts.h"
#include "base/log/log.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using execution::ModelStep;

constexpr std::string_view kNativeToolsTarget = "agent::execution::native_tools";

// The conversation opens with one system message, then the history, then the task as the last user
// message. The two extra reserved places are for the first and the last.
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
  const log::Span span = ZORVI_SPAN(log::Level::Info, kNativeToolsTarget, "native_tools.execute",
                                    {"task", log::empty}, {"task_len", task.size()}, {"role", role},
                                    {"max_iterations", max_iterations}, {"tools", tools.size()});
  execution::record_task(span, task);
  const auto entered = span.enter();

  model::ModelRequest request = execution::prepare_request(config);
  request.tools = tool_definitions(tools);
  ExecutionContext context;
  context.messages = start_messages(task, input, role);
  StepMemory memory;
  std::vector<model::ToolCall> settled;
  ZORVI_INFO(kNativeToolsTarget, "Starting native tool-use execution", {"task_len", task.size()});

  // Moves the settled calls out, so it may run once only, and each use returns at once. Steps
  // count from 0, hence the added 1: an answer in the first step reports 1.
  const auto finish = [&](std::string answer, std::uint64_t step, bool answered) {
    return RunOutput{std::move(answer), std::move(settled), step + 1, answered};
  };

  for (std::uint64_t step = 0;; ++step) {
    // Tested before the model is asked: a limit of 2 allows steps 0 and 1, and a limit of 0 fails
    // without any model call.
    if (step >= max_iterations) {
      ZORVI_WARN(kNativeToolsTarget, "Hit max iterations", {"max", max_iterations});
      return std::unexpected(execution::max_iterations_exceeded(max_iterations));
    }
    context.step = step;
    ZORVI_DEBUG(kNativeToolsTarget, "Executing step", {"step", step});

    // Each pass asks the model once; a Retry answer comes back here within the same step.
    while (true) {
      AgentResult<ModelStep> asked = execution::model_step(chain_, context, max_iterations, [&] {
        return execution::call_model(provider, request, context);
      });
      if (!asked) return std::unexpected(std::move(asked.error()));
      // `continue` stays in the inner loop, so the step number does not rise.
      if (std::holds_alternative<ModelStep::Again>(asked->value)) continue;
      if (auto* stopped = std::get_if<ModelStep::Stopped>(&asked->value)) {
        return finish(std::move(stopped->text), step, true);
      }
      model::ModelResponse& response = std::get<model::ModelResponse>(asked->value);

      if (!response.tool_calls.empty()) {
        // The asking message must come before the answers that refer to its call ids. It keeps the
        // calls as the model wrote them.
        model::ChatMessage asking = model::ChatMessage::assistant(response.content);
        asking.tool_calls = response.tool_calls;
        context.messages.push_back(std::move(asking));
        for (const model::ToolCall& original : response.tool_calls) {
          // Settling works on a copy, because approval may rewrite the arguments. The output then
          // reports the call as settled, while the conversation still shows the original.
          model::ToolCall call = original;
          ZORVI_INFO(kNativeToolsTarget, "Executing tool", {"tool", call.name});
          AgentResult<ToolOutcome> outcome =
              execution::settle_tool_call(chain_, context, memory, call, tools);
          // An error here ends the whole run, and the remaining calls of this answer are not
          // settled.
          if (!outcome) return std::unexpected(std::move(outcome.error()));
          ZORVI_DEBUG(kNativeToolsTarget, "Tool result", {"tool", call.name},
                      {"success", outcome->success});
          model::ChatMessage answer =
              model::ChatMessage::user(fence_untrusted(outcome->untrusted, outcome->content));
          // The id has to be copied before the call is moved into `settled` below.
          answer.tool_call_id = call.id;
          context.messages.push_back(std::move(answer));
          settled.push_back(std::move(call));
        }
        // Looked at after the whole batch, so each call of the answer has been settled and
        // recorded before the run stops.
        if (memory.repeats >= kRepeatedFailureStop) {
          return finish(repeated_failure_answer(memory), step, false);
        }
        break;
      }

      ZORVI_INFO(kNativeToolsTarget, "Reached final answer", {"step", step});
      // The content is copied here before the call below moves it away; without middlewares the
      // copy is skipped.
      if (!chain_.empty()) {
        context.messages.push_back(model::ChatMessage::assistant(response.content));
      }
      AgentResult<std::optional<std::string>> finished =
          execution::finish_step(chain_, context, max_iterations, std::move(response.content));
      if (!finished) return std::unexpected(std::move(finished.error()));
      // An empty optional means the answer was not accepted, and the inner loop asks the model
      // again.
      if (*finished) return finish(std::move(**finished), step, true);
    }
  }
}

}  // namespace zorvi::agent
