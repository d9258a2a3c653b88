/*
 * Checks that a provider wrapped for tracing answers just as the inner provider does, while one
 * "chat" span describes the call. Each test first installs a log capture, then scripts the inner
 * provider, calls through the wrapper and reads the finished span back from the capture. The
 * TracedProvider tests cover whole replies, where the span ends with the call. The TracedStream
 * tests cover streamed replies, whose span stays open until the stream ends, is dropped or fails
 * to start. Tests that depend on message text being recorded or withheld force that setting for
 * their own scope.
 */
#include "agent/trace/traced_provider.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "agent/trace/trace_text.h"
#include "base/log/capture.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using model::ModelRequest;
using model::ProviderError;

// The test keeps its own pointer to the inner provider, so it can script replies and inspect calls
// after the wrapper is built. `inner` has to stay declared before `traced`, because members are
// initialized in declaration order and `traced` is built from it.
struct TraceFixture {
  std::shared_ptr<testkit::ScriptedProvider> inner =
      std::make_shared<testkit::ScriptedProvider>("zorvi-serving");
  TracedProvider traced{inner, "model-a"};
};

// Leaves the request's model unset, so a call made with it shows the wrapper's fallback,
// "model-a".
ModelRequest asking(std::string text) {
  ModelRequest request;
  request.messages.push_back(model::ChatMessage::user(std::move(text)));
  return request;
}

// One call names its model and the other does not: the request's own model wins, and the wrapper's
// default fills in when there is none.
TEST(TracedProvider, NamesTheModelAndProvider) {
  log::Capture capture;
  TraceFixture f;
  f.inner->reply("one").reply("two");
  ModelRequest named = asking("hi");
  named.model = "model-b";
  ASSERT_TRUE(f.traced.complete(named));
  ASSERT_TRUE(f.traced.complete(asking("hi")));

  const auto chats = capture.spans_named("chat");
  // The entries are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].target, chat_spans::kTarget);
  EXPECT_EQ(chats[0].field("otel.name"), log::Value("chat model-b"));
  EXPECT_EQ(chats[0].field("gen_ai.request.model"), log::Value("model-b"));
  EXPECT_EQ(chats[1].field("otel.name"), log::Value("chat model-a"));
  EXPECT_EQ(chats[1].field("otel.kind"), log::Value("client"));
  EXPECT_EQ(chats[1].field("gen_ai.operation.name"), log::Value("chat"));
  EXPECT_EQ(chats[1].field("gen_ai.provider.name"), log::Value("zorvi-serving"));
  EXPECT_EQ(f.traced.name(), "zorvi-serving");
  EXPECT_EQ(f.traced.capabilities(), f.inner->capabilities());
  // The inner provider got the request unchanged.
  EXPECT_EQ(f.inner->calls()[0].request.model, "model-b");
  EXPECT_TRUE(chats[0].closed);

  // The captured fields include those that got no value, such as error.type on this successful
  // call. The comparison covers order too, so adding, removing or moving a span field means
  // changing this list.
  std::vector<std::string> names;
  for (const auto& [name, value] : chats[0].fields) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "otel.name", "otel.kind", "gen_ai.operation.name", "gen_ai.provider.name",
                "gen_ai.request.model", "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
                "gen_ai.input.messages", "gen_ai.output.messages", "error.type", "otel.status_code",
                "otel.status_description"}));
}

TEST(TracedProvider, RecordsUsageAndMessagesWithCaptureOn) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  TraceFixture f;
  // The first reply reports 7 input and 3 output tokens; the second carries no usage at all.
  f.inner->reply("answer", model::FinishReason::Length, model::TokenUsage::of(7, 3))
      .reply(model::ModelResponse::text("no usage"));
  ASSERT_TRUE(f.traced.complete(asking("question")));
  ASSERT_TRUE(f.traced.complete(asking("again")));

  const auto chats = capture.spans_named("chat");
  EXPECT_EQ(chats[0].field("gen_ai.usage.input_tokens"), log::Value(std::int64_t{7}));
  EXPECT_EQ(chats[0].field("gen_ai.usage.output_tokens"), log::Value(std::int64_t{3}));
  // The whole JSON text is compared, so key order matters: keys come out sorted, "content" before
  // "type" and "parts" before "role".
  EXPECT_EQ(chats[0].field("gen_ai.input.messages"),
            log::Value(R"([{"parts":[{"content":"question","type":"text"}],"role":"user"}])"));
  // FinishReason::Length shows up as "length" inside the message. The two raw literals join into
  // one string.
  EXPECT_EQ(chats[0].field("gen_ai.output.messages"),
            log::Value(R"([{"finish_reason":"length","parts":[{"content":"answer",)"
                       R"("type":"text"}],"role":"assistant"}])"));
  EXPECT_FALSE(chats[0].recorded("error.type"));
  // Missing usage leaves the fields without a value, which keeps "not reported" distinct from a
  // count of zero.
  EXPECT_FALSE(chats[1].recorded("gen_ai.usage.input_tokens"));
  EXPECT_FALSE(chats[1].recorded("gen_ai.usage.output_tokens"));
}

// The caller gets the error exactly as the inner provider gave it, key included, while the span's
// copy of the message is redacted.
TEST(TracedProvider, FailedCallMarksTheSpan) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  TraceFixture f;
  const ProviderError error{ProviderError::Authentication{"bad key sk-abcdefghijklmnop1234"}};
  f.inner->fail(error);
  EXPECT_EQ(f.traced.complete(asking("hi")).error(), error);
  const auto chat = capture.span("chat");
  EXPECT_EQ(chat->field("error.type"), log::Value("Authentication"));
  EXPECT_EQ(chat->field("otel.status_code"), log::Value("error"));
  // as_string() hands out a pointer, so the value it reads from is held in a local that lives as
  // long.
  const log::Value recorded = chat->field("otel.status_description");
  const std::string* description = recorded.as_string();
  ASSERT_NE(description, nullptr);
  // Both checks are needed: the key would also be absent if the whole message had been lost, and
  // the marker shows that it was replaced.
  EXPECT_NE(description->find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(description->find("sk-abcdefghijklmnop1234"), std::string::npos);
  EXPECT_FALSE(chat->recorded("gen_ai.output.messages"));
}

TEST(TracedProvider, CaptureOffRecordsNoText) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting off(false);
  TraceFixture f;
  // Scripted outcomes are used in order, so the first call succeeds and the second fails; the loop
  // below then covers both kinds of span.
  f.inner->reply("answer").fail(ProviderError{ProviderError::Request{"boom"}});
  ASSERT_TRUE(f.traced.complete(asking("question")));
  ASSERT_FALSE(f.traced.complete(asking("question")));
  for (const auto& chat : capture.spans_named("chat")) {
    EXPECT_FALSE(chat.recorded("gen_ai.input.messages"));
    EXPECT_FALSE(chat.recorded("gen_ai.output.messages"));
    EXPECT_FALSE(chat.recorded("otel.status_description"));
  }
  const auto chats = capture.spans_named("chat");
  // Token counts, the error type and the status are not message text, so they are recorded with
  // capture off as well. The short reply() form supplies the usage seen here.
  EXPECT_TRUE(chats[0].recorded("gen_ai.usage.input_tokens"));
  EXPECT_EQ(chats[1].field("error.type"), log::Value("Request"));
  EXPECT_EQ(chats[1].field("otel.status_code"), log::Value("error"));
}

TEST(TracedProvider, TokenCountsAreCappedAtInt64Max) {
  log::Capture capture;
  TraceFixture f;
  // 2^64 - 1 does not fit the signed field. The span must show 9223372036854775807, where a plain
  // cast would give -1.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  f.inner->reply("x", model::FinishReason::Stop, model::TokenUsage{huge, 5, huge});
  ASSERT_TRUE(f.traced.complete(asking("hi")));
  EXPECT_EQ(capture.span("chat")->field("gen_ai.usage.input_tokens"),
            log::Value(std::numeric_limits<std::int64_t>::max()));
}

TEST(TracedProvider, InnerCallRunsInsideTheSpan) {
  log::Capture capture;
  TraceFixture f;
  // The handler runs in the middle of the inner call, so the event it logs belongs to whichever
  // span is entered at that moment.
  f.inner->respond([](const ModelRequest&) -> model::ProviderResult<model::ModelResponse> {
    ZORVI_INFO("test", "inside");
    return model::ModelResponse::text("x");
  });
  ASSERT_TRUE(f.traced.complete(asking("hi")));
  // Matching ids show that the chat span was the current one during the call. at(0) throws if the
  // event was not captured.
  EXPECT_EQ(capture.events_with_message("inside").at(0).span, capture.span("chat")->id);
}

TEST(TracedStream, ReadToTheEndRecordsUsageOnceAndLeavesItInTheCell) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  TraceFixture f;
  f.inner->reply_stream({"he", "llo"}, model::TokenUsage::of(4, 2));
  auto streamed = f.traced.stream_with_usage(asking("hi"));
  ASSERT_TRUE(streamed);
  // next() gives an empty optional at the end of the stream; value() would throw if an item held
  // an error.
  std::string text;
  while (auto item = streamed->stream.next()) text += item->value();
  EXPECT_EQ(text, "hello");
  // The wrapper has read the usage for its span by now, yet the caller must still find it in the
  // cell.
  EXPECT_EQ(streamed->usage->take(), model::TokenUsage::of(4, 2));
  // A different count is planted after the end: if reading on or dropping the stream recorded
  // usage again, the span would show 99 and not 4.
  streamed->usage->set(model::TokenUsage::of(99, 99));
  EXPECT_FALSE(streamed->stream.next());        // the end again records nothing
  streamed->stream = model::TextDeltaStream();  // drop it

  const auto chat = capture.span("chat");
  EXPECT_TRUE(chat->closed);
  EXPECT_EQ(chat->field("gen_ai.usage.input_tokens"), log::Value(std::int64_t{4}));
  // The pieces "he" and "llo" are recorded as one message, which has no finish_reason, unlike the
  // message of a whole reply.
  EXPECT_EQ(chat->field("gen_ai.output.messages"),
            log::Value(R"([{"parts":[{"content":"hello","type":"text"}],"role":"assistant"}])"));
  EXPECT_FALSE(chat->recorded("error.type"));
}

TEST(TracedStream, DroppedBeforeItsEndIsCancelled) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting on(true);
  TraceFixture f;
  f.inner->reply_stream({"a", "b", "c"});
  {
    // The stream is destroyed at the end of this block with "c" still unread, and that destruction
    // is what ends the span.
    auto streamed = f.traced.stream(asking("hi"));  // the usage-less form is traced too
    ASSERT_TRUE(streamed);
    ASSERT_TRUE(streamed->next());
    ASSERT_TRUE(streamed->next());
    // Two of three pieces are read, so the span must still be open.
    EXPECT_FALSE(capture.span("chat")->closed);
  }
  const auto chat = capture.span("chat");
  EXPECT_TRUE(chat->closed);
  EXPECT_EQ(chat->field("error.type"), log::Value("cancelled"));
  EXPECT_EQ(chat->field("otel.status_code"), log::Value("error"));
  EXPECT_EQ(chat->field("otel.status_description"),
            log::Value("the reply was dropped before it ended"));
  // The partial text "ab" is not recorded as an answer.
  EXPECT_FALSE(chat->recorded("gen_ai.output.messages"));
}

TEST(TracedStream, ErrorItemIsRecordedOnce) {
  log::Capture capture;
  TraceFixture f;
  // The script is filled by hand because one of its items is an error, not a piece of text.
  testkit::ScriptedProvider::StreamScript script;
  script.items.emplace_back("a");
  script.items.emplace_back(std::unexpected(ProviderError{ProviderError::Stream{"cut"}}));
  f.inner->reply_stream(std::move(script));
  {
    auto streamed = f.traced.stream_with_usage(asking("hi"));
    ASSERT_TRUE(streamed);
    // The error is itself an item, so the loop goes round once more and stops at the empty result
    // after it. Dropping the stream then must not replace "Stream" with "cancelled".
    while (streamed->stream.next()) {
    }
  }
  const auto chat = capture.span("chat");
  EXPECT_EQ(chat->field("error.type"), log::Value("Stream"));
  EXPECT_FALSE(chat->recorded("gen_ai.output.messages"));
  EXPECT_FALSE(chat->recorded("gen_ai.usage.input_tokens"));
}

TEST(TracedStream, FailedStartClosesTheSpan) {
  log::Capture capture;
  TraceFixture f;
  f.inner->fail(ProviderError{ProviderError::RateLimited{30}});
  // No stream comes back that could end the span later, so it has to be closed by the time this
  // call returns.
  EXPECT_FALSE(f.traced.stream_with_usage(asking("hi")));
  const auto chat = capture.span("chat");
  EXPECT_TRUE(chat->closed);
  EXPECT_EQ(chat->field("error.type"), log::Value("RateLimited"));
}

TEST(TracedProvider, DisabledSpanStillCalls) {
  // At "warn" the chat span is filtered out; the call must still reach the inner provider and
  // return its answer.
  log::Capture capture("warn");
  TraceFixture f;
  f.inner->reply("x");
  EXPECT_EQ(f.traced.complete(asking("hi"))->content, "x");
  EXPECT_TRUE(capture.spans().empty());
}

}  // namespace
}  // namespace zorvi::agent
