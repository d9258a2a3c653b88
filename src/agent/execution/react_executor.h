// `ReActExecutor`: runs a task with a model that answers in the reasoning-and-acting text
// protocol (Thought / Action / Action Input / Final Answer). Each reply is parsed; an action is
// settled through the hooks, the approval gate and the tool step and answered with an
// "Observation:" message, until a final answer or a limit ends the run. With `answer_first` and at
// least one tool, the model is first asked whether it can answer at once (the direct-answer
// probe). Steps and middleware retries are each bounded by `max_iterations`; the third unreadable
// reply and a third request for a failing call end the run without an answer.
//
// The run is one "react.execute" span and every model call one "react.step" span (target
// agent::execution::react); the traced provider's and tools' spans fall inside them.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "agent/executor.h"
#include "agent/middleware/middleware.h"
#include "agent/prompts.h"

namespace zorvi::agent {

class ReActExecutor final : public Executor {
 public:
  // The stop text of every loop request; the agent's own stop texts go with the probe only.
  static constexpr std::string_view kObservationStop = "Observation:";
  static constexpr std::string_view kNoAnswer =
      "The model did not give an answer. Please ask again.";
  static constexpr std::string_view kCorrection =
      "No Action or Final Answer. Reply: Thought + Final Answer, or Thought + Action + Action "
      "Input.";

  struct Options {
    std::optional<ReActPrompt> prompt;  // none: the defaults
    std::shared_ptr<const std::vector<Skill>> skills;
    bool strict = false;  // the output parser's option
    bool answer_first = false;
  };

  ReActExecutor() = default;
  ReActExecutor(MiddlewareChain::List middlewares, Options options)
      : chain_(std::move(middlewares)), options_(std::move(options)) {}

  const MiddlewareChain::List& middlewares() const { return chain_.middlewares(); }
  const Options& options() const { return options_; }

  AgentResult<RunOutput> execute(std::string_view task, const RunInput& input,
                                 std::string_view role, model::ModelProvider& provider,
                                 const ToolRegistry& tools,
                                 const AgentConfig& config) const override;

 private:
  MiddlewareChain chain_;
  Options options_;
};

}  // namespace zorvi::agent
