/*
 * Checks what `CodingAgentConfig::build` puts into the builder, and how the system prompt is
 * joined. Each test builds from a config and then looks inside the result: casts reveal the
 * concrete middleware, executor and tool types, and accessors give their settings. The model is
 * never called, so the scripted provider needs no replies. One test takes the defaults, the other
 * turns the options round and builds twice, once for each executor.
 */
#include "agent/coding_config.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/execution/native_tool_executor.h"
#include "agent/execution/react_executor.h"
#include "agent/middleware/call_limit.h"
#include "agent/middleware/context_summarizer.h"
#include "agent/middleware/goal_checklist.h"
#include "agent/tools/calculator.h"
#include "agent/tools/whoami.h"
#include "agent/trace/traced_tool.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

std::shared_ptr<model::ModelProvider> provider() {
  return std::make_shared<testkit::ScriptedProvider>();
}

// Pins the default values as well as the wiring, so changing a default in the header means
// changing it here.
TEST(CodingAgentConfig, DefaultsBuildTheReActAgent) {
  const CodingAgentConfig config;
  const auto model = provider();
  AgentBuilder builder = config.build(model, /*stable_instructions=*/true);

  const MiddlewareChain::List& middlewares = builder.middlewares();
  // The size is asserted because the three positions are read next. Order matters too: call limit,
  // goal checklist, summarizer.
  ASSERT_EQ(middlewares.size(), 3u);
  const auto* limit = dynamic_cast<const CallLimit*>(middlewares[0].get());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->run_token_budget(), 500000u);
  EXPECT_EQ(limit->model_call_limit(), 200u);
  EXPECT_EQ(limit->tool_call_limit(), 400u);
  EXPECT_NE(dynamic_cast<const GoalChecklistMiddleware*>(middlewares[1].get()), nullptr);
  const auto* summarizer = dynamic_cast<const ContextSummarizer*>(middlewares[2].get());
  ASSERT_NE(summarizer, nullptr);
  EXPECT_EQ(summarizer->max_chars(), 24000u);
  EXPECT_EQ(summarizer->keep_recent(), 6u);

  const auto* react = dynamic_cast<const ReActExecutor*>(builder.executor());
  ASSERT_NE(react, nullptr);
  // The lists compare by pointer, so this holds only if executor and builder share the very same
  // middleware objects.
  EXPECT_EQ(react->middlewares(), middlewares);
  EXPECT_TRUE(react->options().answer_first);
  EXPECT_FALSE(react->options().strict);
  ASSERT_TRUE(react->options().prompt);
  EXPECT_EQ(react->options().prompt->persona, kCodingPersona);
  EXPECT_TRUE(react->options().prompt->stable_instructions);
  // With no format configured, the prompt keeps the text that a fresh `ReActPrompt` has.
  EXPECT_EQ(react->options().prompt->response_format, ReActPrompt{}.response_format);
  ASSERT_TRUE(react->options().skills);
  EXPECT_TRUE(react->options().skills->empty());

  EXPECT_EQ(builder.description(), std::string(kCodingPersona));
  EXPECT_EQ(builder.provider(), model);
  EXPECT_EQ(builder.memory_token_limit(), 4096u);
  // Temperature and top_p are left unset on purpose: the comparison below also shows that `build`
  // did not fill them in.
  AgentConfig settings;
  settings.max_iterations = 30;
  settings.max_tokens = 1024;
  settings.further_limit = 30000;
  settings.delegation_depth = 0;
  EXPECT_EQ(builder.config(), settings);
  // `builtin_tools` is empty by default, so this "whoami" comes from `AgentBuilder` itself.
  EXPECT_EQ(builder.tools().names(), std::vector<std::string>{"whoami"});

  // Built as it is, the agent gets no task tools.
  auto agent = std::move(builder).build();
  // Building consumes the builder, so the checks on it stand above. The result is tested before it
  // is dereferenced below.
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->tools().names(), std::vector<std::string>{"whoami"});
}

TEST(CodingAgentConfig, OptionsShapeTheBuilder) {
  CodingAgentConfig config;
  // With the limit and the summary size reset and the checklist off, no middleware is left, which
  // the empty lists below confirm.
  config.call_limit.reset();
  config.goal_checklist = false;
  config.context_max_chars.reset();
  config.native_tool_use = true;
  config.temperature = 0.7;
  config.builtin_tools = {BuiltinTool::Calculator, BuiltinTool::Whoami};
  config.prompt.preamble = "Be brief.";
  config.prompt.examples = {"example one"};
  config.prompt.response_format = "Answer in JSON.";
  config.memory_token_limit = 10;
  config.further_limit = 12345;
  AgentBuilder builder = config.build(provider(), false);

  EXPECT_TRUE(builder.middlewares().empty());
  const auto* native = dynamic_cast<const NativeToolExecutor*>(builder.executor());
  ASSERT_NE(native, nullptr);
  EXPECT_TRUE(native->middlewares().empty());
  // The config holds a double, which `build` narrows to float, hence the float literal.
  EXPECT_EQ(builder.config().temperature, 0.7f);
  EXPECT_FALSE(builder.config().top_p);
  EXPECT_EQ(builder.config().further_limit, 12345u);
  EXPECT_EQ(builder.memory_token_limit(), 10u);
  // Two and not three: the "whoami" that the builder already has and the one inserted here share a
  // name.
  ASSERT_EQ(builder.tools().size(), 2u);
  // The cast succeeds only on the bare tool type, so it also shows that the tools are stored
  // unwrapped.
  EXPECT_NE(dynamic_cast<const CalculatorTool*>(builder.tools().find("calculator").get()), nullptr);
  EXPECT_NE(dynamic_cast<const WhoamiTool*>(builder.tools().find("whoami").get()), nullptr);

  // The native executor takes none of the prompt texts, so the same config is built again with the
  // ReAct one to see them arrive.
  config.native_tool_use = false;
  AgentBuilder react_builder = config.build(provider(), false);
  const auto* react = dynamic_cast<const ReActExecutor*>(react_builder.executor());
  ASSERT_NE(react, nullptr);
  EXPECT_EQ(react->options().prompt->preamble, "Be brief.");
  EXPECT_EQ(react->options().prompt->examples, std::vector<std::string>{"example one"});
  EXPECT_EQ(react->options().prompt->response_format, "Answer in JSON.");
  EXPECT_FALSE(react->options().prompt->stable_instructions);
}

TEST(PromptSettings, ComposeSystemPrompt) {
  PromptSettings prompt;
  // Pins the length of the rules text, so any edit to it has to update this number.
  EXPECT_EQ(prompt.work_rules.size(), 665u);
  EXPECT_EQ(prompt.compose_system_prompt("# Project\n\nX"),
            std::string(kCodingWorkRules) + "\n\n# Project\n\nX");
  // An empty extra part must not leave a trailing blank line.
  EXPECT_EQ(prompt.compose_system_prompt(""), kCodingWorkRules);
  prompt.work_rules.clear();
  EXPECT_EQ(prompt.compose_system_prompt("extra"), "extra");
  EXPECT_EQ(prompt.compose_system_prompt(""), "");
}

}  // namespace
}  // namespace zorvi::agent
