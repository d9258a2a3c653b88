/*
 * Builds the message list and the model request once, then loops over model_step and finish_step
 * until one of them yields an answer text or an error. The context and the request last for one
 * execute call and are shared by every pass, so messages left by one pass are what a retry sends
 * next.
 */
#include "agent/execution/simple_executor.h"

#include "agent/execution/run_support.h"
#include "agent/prompts.h"

namespace zorvi::agent {

AgentResult<RunOutput> SimpleExecutor::execute(std::string_view task, const RunInput& input,
                                               std::string_view role,
                                               model::ModelProvider& provider,
                                               const ToolRegistry& tools,
                                               const AgentConfig& config) const {
  using execution::ModelStep;
  ExecutionContext context;
  context.messages = simple_messages(task, input.history, input.context, role, tools);
  model::ModelRequest request = execution::prepare_request(config);
  const std::uint64_t max_iterations = config.max_iterations;
  // Steps stays 1 however many retries ran, since a Retry repeats the same step.
  const auto done = [](std::string answer) { return RunOutput{std::move(answer), {}, 1, true}; };

  while (true) {
    AgentResult<ModelStep> step = execution::model_step(chain_, context, max_iterations, [&] {
      return execution::call_model(provider, request, context);
    });
    if (!step) return std::unexpected(std::move(step.error()));
    if (std::holds_alternative<ModelStep::Again>(step->value)) continue;
    if (auto* stopped = std::get_if<ModelStep::Stopped>(&step->value)) {
      return done(std::move(stopped->text));
    }

    std::string answer = std::move(std::get<model::ModelResponse>(step->value).content);
    // This has to come before finish_step, which takes the answer by move: on_finish hooks then
    // find it in the context, and a retry shows the model its own last answer.
    if (!chain_.empty()) context.messages.push_back(model::ChatMessage::assistant(answer));
    AgentResult<std::optional<std::string>> finished =
        execution::finish_step(chain_, context, max_iterations, std::move(answer));
    if (!finished) return std::unexpected(std::move(finished.error()));
    if (*finished) return done(std::move(**finished));
  }
}

}  // namespace zorvi::agent
