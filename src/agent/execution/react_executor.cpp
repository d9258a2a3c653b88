/*
 * Drives one task through a text conversation with a model: it builds the messages, may first ask
 * for a direct answer, then asks, parses and runs tools until an answer, a stop or an error ends
 * the run. ReActExecutor::execute opens the run's span and hands its arguments to a Run that lives
 * for that one call. Run::execute must fill context_ and request_ before probe() or loop() uses
 * them. Both phases share context_, but the probe swaps in its own messages and then puts the
 * loop's back. Settled calls gather in settled_, which finish() moves into the result.
 */
#include "agent/execution/react_executor.h"

#include "agent/execution/run_support.h"
#include "agent/middleware/call_limit.h"
#include "agent/output_parser.h"
#include "agent/run_context.h"
#include "agent/trace/trace_text.h"
#include "base/log/log.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using execution::ModelStep;

constexpr std::string_view kReactTarget = "agent::execution::react";

// One model call inside its "react.step" span.
model::ProviderResult<model::ModelResponse> step_call(model::ModelProvider& provider,
                                                      model::ModelRequest& request,
                                                      ExecutionContext& context) {
  // The message count has to be read here, because call_model moves the list into the request for
  // the length of the call.
  const log::Span span =
      ZORVI_SPAN(log::Level::Info, kReactTarget, "react.step",
                 {"messages", context.messages.size()}, {"provider", provider.name()});
  const auto entered = span.enter();
  return execution::call_model(provider, request, context);
}

// The per-run state of one ReAct run.
class Run {
 public:
  Run(const MiddlewareChain& chain, const ReActExecutor::Options& options, std::string_view task,
      const RunInput& input, std::string_view role, model::ModelProvider& provider,
      const ToolRegistry& tools, const AgentConfig& config)
      : chain_(chain),
        options_(options),
        task_(task),
        input_(input),
        role_(role),
        provider_(provider),
        tools_(tools),
        config_(config) {}

  AgentResult<RunOutput> execute() {
    ReActPrompt prompt = options_.prompt.value_or(ReActPrompt{});
    // The role, the registry's tools and the skills option replace whatever the configured prompt
    // holds in those fields. The two identity fields change only when there is a current agent.
    prompt.persona = std::string(role_);
    prompt.tools = tool_definitions(tools_);
    prompt.skills = options_.skills ? *options_.skills : std::vector<Skill>{};
    if (std::optional<AgentIdentity> identity = current_agent::identity()) {
      prompt.agent_id = identity->id;
      prompt.agent_name = identity->name;
    }

    request_ = execution::prepare_request(config_);
    // Replaces the agent's own stop texts, which prepare_request has just copied. The model halts
    // before writing an observation itself, so that text comes from the tool's outcome.
    request_.stop = std::vector<std::string>{std::string(ReActExecutor::kObservationStop)};

    std::vector<model::ChatMessage>& messages = context_.messages;
    // Three slots beyond the history: the system message, the optional context and the task.
    messages.reserve(input_.history.size() + 3);
    messages.push_back(react_system_message(prompt));
    messages.insert(messages.end(), input_.history.begin(), input_.history.end());
    if (input_.context) {
      messages.push_back(model::ChatMessage::system("Additional context:\n" + *input_.context));
    }
    messages.push_back(react_task_message(prompt, task_));
    ZORVI_INFO(kReactTarget, "Starting ReAct execution", {"task_len", task_.size()});

    if (options_.answer_first && !tools_.empty()) {
      // An empty result means the probe settled nothing, and context_.messages again holds the
      // conversation built above.
      if (std::optional<AgentResult<RunOutput>> ended = probe()) return std::move(*ended);
    }
    return loop();
  }

 private:
  // Moves settled_ out, so it may be called only once, as the last act of a run. `steps` is a
  // count, which is why the loop passes its zero-based index plus one.
  RunOutput finish(std::string answer, std::uint64_t steps, bool answered) {
    return RunOutput{std::move(answer), std::move(settled_), steps, answered};
  }

  // The direct-answer probe; none when the run goes on to the tool loop.
  std::optional<AgentResult<RunOutput>> probe() {
    // Declared before `restore`, so it is still alive when that destructor moves it back.
    std::vector<model::ChatMessage> loop_messages = std::move(context_.messages);
    context_.messages = answer_probe_messages(role_, task_, input_.history, input_.context);
    // Puts the loop's messages back however the probe ends; the probe's are not kept.
    struct Restore {
      ExecutionContext& context;
      std::vector<model::ChatMessage>& messages;
      ~Restore() { context.messages = std::move(messages); }
    } restore{context_, loop_messages};

    // The probe calls the hooks itself. An error ends the run, a Stop text becomes the answer, and
    // a Retry just opens the loop without going through count_retry.
    HookResult before = chain_.before_model_call(context_);
    if (!before) return std::unexpected(std::move(before.error()));
    if (const auto* stop = before->get<HookAction::Stop>()) {
      record_limit_stop(stop->text);
      return finish(stop->text, 1, true);
    }
    if (before->is<HookAction::Retry>()) return std::nullopt;

    // A separate request keeps the agent's own stop texts and leaves request_ untouched for the
    // loop.
    model::ModelRequest probe_request = execution::prepare_request(config_);
    model::ProviderResult<model::ModelResponse> response =
        step_call(provider_, probe_request, context_);
    // A provider failure is logged, with its text redacted, and does not end the run.
    if (!response) {
      const AgentError error = execution::provider_failed(std::move(response.error()));
      ZORVI_WARN(kReactTarget, "First call failed; going to the tool loop",
                 {"error",
                  trace_text::redact_for_span(trace_text::settings().redactor(), error.message())});
      return std::nullopt;
    }
    // Added before the reply is judged, so a probe that merely opens the loop still counts toward
    // the run's usage.
    context_.add_usage(response->usage);
    std::optional<std::string> answer = is_direct_answer(response->content);
    if (!answer) return std::nullopt;

    ZORVI_INFO(kReactTarget, "Answered without tools");
    HookResult finishing = chain_.on_finish(context_, *answer);
    if (!finishing) return std::unexpected(std::move(finishing.error()));
    if (const auto* stop = finishing->get<HookAction::Stop>()) *answer = stop->text;
    return finish(std::move(*answer), 1, true);
  }

  AgentResult<RunOutput> loop() {
    const std::uint64_t max_iterations = config_.max_iterations;
    // Counts unreadable replies over the whole run; a readable one in between does not reset it.
    std::uint64_t unparsed = 0;
    for (std::uint64_t step = 0;; ++step) {
      // With a limit of 2, steps 0 and 1 ask the model and step 2 ends here. With 0 the loop asks
      // nothing.
      if (step >= max_iterations) {
        ZORVI_WARN(kReactTarget, "Hit max iterations", {"max", max_iterations});
        return std::unexpected(execution::max_iterations_exceeded(max_iterations));
      }
      context_.step = step;
      ZORVI_DEBUG(kReactTarget, "Executing step", {"step", step});

      // Each pass asks the model once; a Retry answer comes back here within the same step.
      while (true) {
        AgentResult<ModelStep> asked = execution::model_step(chain_, context_, max_iterations, [&] {
          model::ProviderResult<model::ModelResponse> response =
              step_call(provider_, request_, context_);
          if (response) response->tool_calls.clear();  // a reply is its text alone
          return response;
        });
        if (!asked) return std::unexpected(std::move(asked.error()));
        if (std::holds_alternative<ModelStep::Again>(asked->value)) continue;
        if (auto* stopped = std::get_if<ModelStep::Stopped>(&asked->value)) {
          return finish(std::move(stopped->text), step + 1, true);
        }

        std::string reply = std::move(std::get<model::ModelResponse>(asked->value).content);
        ZORVI_DEBUG(kReactTarget, "LLM response", {"response_len", reply.size()});
        ReactOutput parsed = parse_react_output(options_.strict, reply);
        // Appended before the reply is acted on, so an observation, a correction or a retried
        // answer follows it in the conversation.
        context_.messages.push_back(model::ChatMessage::assistant(std::move(reply)));

        std::string answer;
        bool answered = true;
        if (auto* action = parsed.get<ReactOutput::Action>()) {
          model::ToolCall call{std::move(action->input_text), std::move(action->tool),
                               std::move(action->input)};
          ZORVI_INFO(kReactTarget, "Executing tool", {"tool", call.name});
          AgentResult<ToolOutcome> outcome =
              execution::settle_tool_call(chain_, context_, memory_, call, tools_);
          // An error ends the run, as a halted call does. A tool that merely failed comes back as
          // an outcome and is shown to the model.
          if (!outcome) return std::unexpected(std::move(outcome.error()));
          ZORVI_DEBUG(kReactTarget, "Tool result", {"tool", call.name},
                      {"success", outcome->success}, {"output_len", outcome->content.size()});
          // Recorded before the repeat check, so the call that ends the run is listed too.
          settled_.push_back(std::move(call));
          if (memory_.repeats >= kRepeatedFailureStop) {
            return finish(repeated_failure_answer(memory_), step + 1, false);
          }
          context_.messages.push_back(react_observation_message(*outcome));
          break;
        }
        if (auto* final_answer = parsed.get<ReactOutput::FinalAnswer>()) {
          ZORVI_INFO(kReactTarget, "Reached final answer", {"step", step});
          answer = std::move(final_answer->answer);
        } else {
          const auto& error = std::get<ReactOutput::ParseError>(parsed.value);
          ZORVI_WARN(kReactTarget, "Failed to parse output", {"error", error.message},
                     {"raw_len", error.raw.size()});
          // Each of the first two corrections uses up a step, since the break leads to the next
          // one.
          if (unparsed < 2) {
            ++unparsed;
            context_.messages.push_back(
                model::ChatMessage::user(std::string(ReActExecutor::kCorrection)));
            break;
          }
          answer = std::string(ReActExecutor::kNoAnswer);
          answered = false;
        }

        // The no-answer text passes through on_finish too, so a hook can replace it or ask again.
        // An empty result is a retry: the inner loop repeats with `step` unchanged.
        AgentResult<std::optional<std::string>> finished =
            execution::finish_step(chain_, context_, max_iterations, std::move(answer));
        if (!finished) return std::unexpected(std::move(finished.error()));
        if (*finished) return finish(std::move(**finished), step + 1, answered);
      }
    }
  }

  // References and views into the caller's arguments, which must outlive this object.
  const MiddlewareChain& chain_;
  const ReActExecutor::Options& options_;
  std::string_view task_;
  const RunInput& input_;
  std::string_view role_;
  model::ModelProvider& provider_;
  const ToolRegistry& tools_;
  const AgentConfig& config_;

  ExecutionContext context_;
  // Reused by the loop's calls; call_model lends it the messages and takes them back.
  model::ModelRequest request_;
  StepMemory memory_;
  std::vector<model::ToolCall> settled_;
};

}  // namespace

AgentResult<RunOutput> ReActExecutor::execute(std::string_view task, const RunInput& input,
                                              std::string_view role, model::ModelProvider& provider,
                                              const ToolRegistry& tools,
                                              const AgentConfig& config) const {
  // `task` is declared empty and filled by record_task only when text capture is on.
  const log::Span span = ZORVI_SPAN(log::Level::Info, kReactTarget, "react.execute",
                                    {"task", log::empty}, {"task_len", task.size()}, {"role", role},
                                    {"max_iterations", config.max_iterations});
  execution::record_task(span, task);
  const auto entered = span.enter();
  return Run(chain_, options_, task, input, role, provider, tools, config).execute();
}

}  // namespace zorvi::agent
