#include "agent/execution/simple_executor.h"

#include "agent/execution/run_support.h"
#include "agent/middleware/call_limit.h"
#include "agent/prompts.h"

namespace zorvi::agent {

using execution::count_retry;

AgentResult<RunOutput> SimpleExecutor::execute(std::string_view task, const RunInput& input,
                                               std::string_view role,
                                               model::ModelProvider& provider,
                                               const ToolRegistry& tools,
                                               const AgentConfig& config) const {
  ExecutionContext context;
  context.messages = simple_messages(task, input.history, input.context, role, tools);
  model::ModelRequest request = execution::prepare_request(config);
  const std::uint64_t max_iterations = config.max_iterations;
  const auto done = [](std::string answer) {
    return RunOutput{std::move(answer), {}, 1, true};
  };

  while (true) {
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
      return done(stop->text);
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
    if (const auto* stop = after->get<HookAction::Stop>()) return done(stop->text);
    if (!response) return std::unexpected(execution::provider_failed(std::move(response.error())));

    std::string answer = std::move(response->content);
    if (!chain_.empty()) context.messages.push_back(model::ChatMessage::assistant(answer));
    HookResult finish = chain_.on_finish(context, answer);
    if (!finish) return std::unexpected(std::move(finish.error()));
    if (finish->is<HookAction::Retry>()) {
      if (auto counted = count_retry(context, max_iterations); !counted) {
        return std::unexpected(std::move(counted.error()));
      }
      continue;
    }
    if (const auto* stop = finish->get<HookAction::Stop>()) answer = stop->text;
    return done(std::move(answer));
  }
}

}  // namespace zorvi::agent
