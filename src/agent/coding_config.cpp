/*
 * Turns the coding agent's settings into a prepared `AgentBuilder`. `build` first makes the
 * middleware list, then an executor that gets a copy of it, then the model settings, and finally
 * moves everything into the builder and adds the built-in tools. `build` does not read
 * `work_rules`; `compose_system_prompt` joins them with further text for the caller.
 */
#include "agent/coding_config.h"

#include "agent/execution/native_tool_executor.h"
#include "agent/execution/react_executor.h"
#include "agent/middleware/call_limit.h"
#include "agent/middleware/context_summarizer.h"
#include "agent/middleware/goal_checklist.h"
#include "agent/tools/calculator.h"
#include "agent/tools/whoami.h"

namespace zorvi::agent {

// The blank line goes in only between two non-empty parts, so a lone part comes back unchanged and
// two empty ones give an empty string.
std::string PromptSettings::compose_system_prompt(std::string_view extra) const {
  if (work_rules.empty()) return std::string(extra);
  if (extra.empty()) return work_rules;
  return work_rules + "\n\n" + std::string(extra);
}

AgentBuilder CodingAgentConfig::build(std::shared_ptr<model::ModelProvider> provider,
                                      bool stable_instructions) const {
  MiddlewareChain::List middlewares;
  if (call_limit) {
    middlewares.push_back(std::make_shared<CallLimit>(
        call_limit->run_token_budget, call_limit->model_call_limit, call_limit->tool_call_limit));
  }
  if (goal_checklist) middlewares.push_back(std::make_shared<GoalChecklistMiddleware>());
  if (context_max_chars) {
    // `provider` is copied here and moved into the builder further down, so this step has to come
    // first.
    middlewares.push_back(
        std::make_shared<ContextSummarizer>(provider, *context_max_chars, context_keep_recent));
  }

  std::unique_ptr<const Executor> executor;
  if (native_tool_use) {
    // Passed as a copy, because the same list is moved into the builder later; both then share the
    // same middleware objects. Preamble, examples, response format, `answer_first` and
    // `stable_instructions` have no effect on this branch.
    executor = std::make_unique<NativeToolExecutor>(middlewares);
  } else {
    ReActPrompt react;
    react.preamble = prompt.preamble;
    react.persona = prompt.persona;
    // Appended, so any examples a default `ReActPrompt` holds would stay in front.
    react.examples.insert(react.examples.end(), prompt.examples.begin(), prompt.examples.end());
    if (prompt.response_format) react.response_format = *prompt.response_format;
    react.stable_instructions = stable_instructions;
    ReActExecutor::Options options;
    options.prompt = std::move(react);
    // An empty list rather than a null pointer.
    options.skills = std::make_shared<const std::vector<Skill>>();
    options.strict = false;
    options.answer_first = answer_first;
    executor = std::make_unique<ReActExecutor>(middlewares, std::move(options));
  }

  AgentConfig settings;
  // An unset value stays unset in the settings instead of becoming a number.
  if (temperature) settings.temperature = static_cast<float>(*temperature);
  if (top_p) settings.top_p = static_cast<float>(*top_p);
  settings.max_iterations = max_iterations;
  settings.max_tokens = max_tokens;
  settings.further_limit = further_limit;
  settings.delegation_depth = 0;

  AgentBuilder builder = AgentBuilder()
                             .description(prompt.persona)
                             .provider(std::move(provider))
                             .config(std::move(settings))
                             .memory_token_limit(memory_token_limit)
                             .middlewares(std::move(middlewares))
                             .executor(std::move(executor));
  for (BuiltinTool tool : builtin_tools) {
    // Any value other than `Calculator` takes the else branch, so a new enumerator needs a branch
    // of its own.
    if (tool == BuiltinTool::Calculator) {
      builder.tools().insert("calculator", std::make_shared<CalculatorTool>());
    } else {
      builder.tools().insert("whoami", std::make_shared<WhoamiTool>());
    }
  }
  return builder;
}

}  // namespace zorvi::agent
