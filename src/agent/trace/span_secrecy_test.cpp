// Whatever passes between the agent, its model and its tools, no span attribute and no event
// inside a span (exported as a span event, whatever the capture setting) carries a secret in the
// clear, and with trace-text capture off no span attribute carries message text at all.
#include <gtest/gtest.h>

#include <memory>

#include "agent/agent.h"
#include "agent/execution/native_tool_executor.h"
#include "agent/execution/react_executor.h"
#include "agent/middleware/context_summarizer.h"
#include "agent/trace/trace_text.h"
#include "agent/trace/traced_provider.h"
#include "base/log/capture.h"
#include "testkit/fake_tool.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using nlohmann::json;

constexpr std::string_view kSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123";
// A word that only ever appears inside message text.
constexpr std::string_view kWord = "zebrafish";

std::string with_secret(std::string_view what) {
  return std::string(what) + " " + std::string(kWord) + " key " + std::string(kSecret);
}

// Runs both tool-loop executors through a traced provider and traced tools, with the secret and
// the word in the task, the history, the context, the model's replies, tool arguments, tool
// results and error texts.
void run_everything() {
  auto provider = std::make_shared<testkit::ScriptedProvider>();
  auto lookup = std::make_shared<testkit::FakeTool>(
      "lookup", [](const json&) -> ToolResult { return ToolOutcome::succeeded(with_secret("r")); });
  auto broken = std::make_shared<testkit::FakeTool>("broken", [](const json&) -> ToolResult {
    return std::unexpected(ToolError{ToolError::ExecutionFailed{with_secret("failed")}});
  });
  const std::string action = "Thought: " + with_secret("t") +
                             "\nAction: lookup\nAction Input: {\"q\": \"" + with_secret("q") +
                             "\"}";
  provider->fail(model::ProviderError{model::ProviderError::Authentication{with_secret("probe")}})
      .reply(action)
      .reply("Action: broken\nAction Input: {\"token\": \"" + std::string(kSecret) + "\"}")
      .reply("Final Answer: " + with_secret("done"));
  model::ModelResponse native = model::ModelResponse::text(with_secret("calling"));
  native.tool_calls.push_back({"n1", "lookup", json{{"q", with_secret("q")}}});
  provider->reply(native).reply(with_secret("native done"));

  // A context summariser whose every model call fails with the secret in the error text.
  auto summarizer_provider = std::make_shared<testkit::ScriptedProvider>();
  for (int i = 0; i < 20; ++i) {
    summarizer_provider->fail(
        model::ProviderError{model::ProviderError::ServerError{500, with_secret("summary")}});
  }
  auto summarizer = std::make_shared<ContextSummarizer>(summarizer_provider, 1, 1);

  const RunInput input{{model::ChatMessage::user(with_secret("history"))}, with_secret("ctx")};
  AgentConfig config;
  config.delegation_depth = 0;
  for (bool react : {true, false}) {
    std::unique_ptr<const Executor> executor;
    if (react) {
      ReActExecutor::Options options;
      options.answer_first = true;
      executor =
          std::make_unique<ReActExecutor>(MiddlewareChain::List{summarizer}, std::move(options));
    } else {
      executor = std::make_unique<NativeToolExecutor>();
    }
    auto agent = AgentBuilder()
                     .provider(std::make_shared<TracedProvider>(provider, "model-a"))
                     .config(config)
                     .executor(std::move(executor))
                     .tool(lookup)
                     .tool(broken)
                     .build()
                     .value();
    ASSERT_TRUE(agent->run(with_secret("task"), input));
  }
  ASSERT_EQ(provider->remaining(), 0u);
  ASSERT_LT(summarizer_provider->remaining(), 20u);  // the summariser did run and fail
}

std::vector<std::string> recorded_texts(const log::Capture& capture) {
  std::vector<std::string> texts;
  for (const auto& span : capture.spans()) {
    for (const auto& [name, value] : span.fields) {
      if (const std::string* text = value.as_string())
        texts.push_back(span.name + "." + name + "=" + *text);
    }
  }
  return texts;
}

// The text fields of the events that happened inside a span.
std::vector<std::string> span_event_texts(const log::Capture& capture) {
  std::vector<std::string> texts;
  for (const auto& event : capture.events()) {
    if (event.span == 0) continue;
    for (const auto& [name, value] : event.fields) {
      if (const std::string* text = value.as_string()) {
        texts.push_back(event.message + "." + name + "=" + *text);
      }
    }
  }
  return texts;
}

TEST(SpanSecrecy, SpanEventsNeverCarryASecret) {
  for (bool capture_text : {true, false}) {
    log::Capture capture;
    trace_text::ScopedCaptureForTesting scoped(capture_text);
    run_everything();
    const std::vector<std::string> texts = span_event_texts(capture);
    bool summarizer_warned = false;
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      summarizer_warned = summarizer_warned || text.starts_with("context summarization failed");
    }
    EXPECT_TRUE(summarizer_warned) << "capture " << capture_text;
  }
}

TEST(SpanSecrecy, CaptureOnRecordsOnlyRedactedText) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  run_everything();
  const std::vector<std::string> texts = recorded_texts(capture);
  bool redacted = false;
  bool word = false;
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    redacted = redacted || text.find("[REDACTED]") != std::string::npos;
    word = word || text.find(kWord) != std::string::npos;
  }
  EXPECT_TRUE(redacted);
  EXPECT_TRUE(word);  // capture on does record message text, redacted
  EXPECT_TRUE(capture.span("react.execute")->recorded("task"));
  EXPECT_TRUE(capture.span("native_tools.execute")->recorded("task"));
}

TEST(SpanSecrecy, CaptureOffRecordsNoMessageText) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting off(false);
  run_everything();
  for (const std::string& text : recorded_texts(capture)) {
    EXPECT_EQ(text.find(kWord), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  EXPECT_FALSE(capture.span("react.execute")->recorded("task"));
  EXPECT_TRUE(capture.span("react.execute")->recorded("task_len"));
}

}  // namespace
}  // namespace zorvi::agent
