/*
 * Checks that a wrapped tool behaves like the tool inside it while an "execute_tool" span
 * describes the run. Tests that execute a tool install a log capture and force text recording on
 * or off before the call, then read the span back. Between them they cover redaction, the size
 * cap, both ways a tool can fail, and what stays in the span when text is withheld.
 */
#include "agent/trace/traced_tool.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/trace/trace_text.h"
#include "base/log/capture.h"
#include "testkit/fake_tool.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using nlohmann::json;

TEST(TracedTool, ForwardsTheToolsDescription) {
  // The values are distinctive, so a wrapper that answered with defaults of its own would not
  // pass.
  auto inner = std::make_shared<testkit::FakeTool>("calculator", nullptr, true, "Adds things.",
                                                   json{{"type", "object"}});
  TracedTool traced(inner);
  EXPECT_EQ(traced.name(), "calculator");
  EXPECT_EQ(traced.description(), "Adds things.");
  EXPECT_EQ(traced.parameters(), (json{{"type", "object"}}));
  EXPECT_TRUE(traced.is_read_only());
}

TEST(TracedTool, SpanNamesTheToolAndRecordsRedactedText) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  auto inner = std::make_shared<testkit::FakeTool>("calculator");
  TracedTool traced(inner);
  // The query holds a bearer token for the redactor to find; `n` shows that other values stay as
  // they are.
  const json arguments = {{"query", "Bearer abcdefgh123"}, {"n", 2}};
  auto result = traced.execute(arguments);
  ASSERT_TRUE(result);
  EXPECT_EQ(inner->calls().at(0), arguments);  // the tool sees the text untouched

  const auto span = capture.span("execute_tool");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "agent::gen_ai_trace::tool_spans");
  EXPECT_EQ(span->field("otel.name"), log::Value("execute_tool calculator"));
  EXPECT_EQ(span->field("otel.kind"), log::Value("internal"));
  EXPECT_EQ(span->field("gen_ai.operation.name"), log::Value("execute_tool"));
  EXPECT_EQ(span->field("gen_ai.tool.name"), log::Value("calculator"));
  EXPECT_EQ(span->field("gen_ai.tool.type"), log::Value("function"));
  // Only the text after "Bearer " is replaced. Keys come out sorted, so "n" precedes "query"
  // although the literal above lists them the other way round.
  EXPECT_EQ(span->field("gen_ai.tool.call.arguments"),
            log::Value(R"({"n":2,"query":"Bearer [REDACTED]"})"));
  // The fake echoes its arguments: the result is redacted too.
  EXPECT_EQ(span->field("gen_ai.tool.call.result"),
            log::Value(R"({"n":2,"query":"Bearer [REDACTED]"})"));
  EXPECT_FALSE(span->recorded("error.type"));
  EXPECT_TRUE(span->closed);
}

TEST(TracedTool, LongArgumentsAreCapped) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  TracedTool traced(testkit::FakeTool::answering("t", ToolOutcome::succeeded("ok")));
  // Dumped as {"text":"aaa…"} this makes 70011 bytes: 70000 letters, 9 bytes before them and 2
  // after. It has to stay longer than kMaxRecordedBytes, or the unsigned subtraction below would
  // wrap.
  const json arguments = {{"text", std::string(70000, 'a')}};
  ASSERT_TRUE(traced.execute(arguments));
  const std::string dumped = arguments.dump();
  // Kept in a local because `recorded` points to the string obtained from it.
  const log::Value value = capture.span("execute_tool")->field("gen_ai.tool.call.arguments");
  const std::string* recorded = value.as_string();
  ASSERT_NE(recorded, nullptr);
  // The cap applies to the kept prefix; the ellipsis and the note come on top of it. The note
  // counts the bytes left out of the dumped JSON, not of the original text.
  EXPECT_EQ(*recorded, dumped.substr(0, trace_text::kMaxRecordedBytes) + "\u2026 [" +
                           std::to_string(dumped.size() - trace_text::kMaxRecordedBytes) +
                           " more bytes not recorded]");
}

TEST(TracedTool, FailuresMarkTheSpan) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  TracedTool ok(testkit::FakeTool::answering("ok", ToolOutcome::succeeded("fine")));
  TracedTool failed(testkit::FakeTool::answering("failed", ToolOutcome::failed("it broke")));
  TracedTool timeout(testkit::FakeTool::failing("slow", ToolError{ToolError::Timeout{1500}}));
  ASSERT_TRUE(ok.execute(json::object()));
  // A failure the tool reports itself is still a result, read with ->, whereas the timeout arrives
  // as an error.
  EXPECT_EQ(failed.execute(json::object())->content, "it broke");
  EXPECT_EQ(timeout.execute(json::object()).error(), ToolError{ToolError::Timeout{1500}});

  // Spans are listed in call order: ok, failed, slow.
  const auto spans = capture.spans_named("execute_tool");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_FALSE(spans[0].recorded("error.type"));
  EXPECT_EQ(spans[1].field("error.type"), log::Value("tool_failed"));
  EXPECT_EQ(spans[1].field("otel.status_code"), log::Value("error"));
  // The reported failure's text appears twice, as the status description and as the call's result.
  EXPECT_EQ(spans[1].field("otel.status_description"), log::Value("it broke"));
  EXPECT_EQ(spans[1].field("gen_ai.tool.call.result"), log::Value("it broke"));
  EXPECT_EQ(spans[2].field("error.type"), log::Value("Timeout"));
  EXPECT_EQ(spans[2].field("otel.status_description"), log::Value("tool timed out after 1500ms"));
  // A ToolError carries no result content, so that field stays without a value.
  EXPECT_FALSE(spans[2].recorded("gen_ai.tool.call.result"));
}

TEST(TracedTool, CaptureOffRecordsNoText) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting off(false);
  // Both tools fail, one by its result and one by a ToolError, because each way has its own path
  // to the status description.
  TracedTool failed(testkit::FakeTool::answering("failed", ToolOutcome::failed("it broke")));
  TracedTool errs(testkit::FakeTool::failing("e", ToolError{ToolError::ExecutionFailed{"x"}}));
  ASSERT_TRUE(failed.execute(json{{"a", "secret words"}}));
  ASSERT_FALSE(errs.execute(json{{"a", "secret words"}}));
  for (const auto& span : capture.spans_named("execute_tool")) {
    EXPECT_FALSE(span.recorded("gen_ai.tool.call.arguments"));
    EXPECT_FALSE(span.recorded("gen_ai.tool.call.result"));
    EXPECT_FALSE(span.recorded("otel.status_description"));
    // The status is not text from the tool, so it is set even with capture off.
    EXPECT_EQ(span.field("otel.status_code"), log::Value("error"));
  }
  // The second span names the error's variant, which does not reveal its message "x".
  EXPECT_EQ(capture.spans_named("execute_tool")[1].field("error.type"),
            log::Value("ExecutionFailed"));
}

}  // namespace
}  // namespace zorvi::agent
