// Tests of the serving provider against the fake HTTP server: the request it sends, the errors
// and retries of whole calls, time-outs per kind, and streamed answers.
#include "model/serving_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log/capture.h"
#include "base/sync/task.h"
#include "base/text/percent.h"
#include "model/current_run.h"
#include "testkit/dropping_server.h"
#include "testkit/fake_server.h"
#include "testkit/scoped_env.h"

namespace zorvi::model {
namespace {

using namespace std::chrono_literals;
using testkit::DroppingServer;
using testkit::FakeServer;
using testkit::KeptAliveEnd;
using testkit::Reply;

constexpr const char* kPath = "/api/v1/models/m1/predict";
constexpr const char* kOkBody = R"({"output":"hi","tokens_generated":2,"finish_reason":"length"})";

ModelRequest hello() {
  ModelRequest r;
  r.messages = {ChatMessage::system("S"), ChatMessage::user("Hello")};
  return r;
}

// Every item of a stream, until its end.
std::vector<TextDeltaStream::Item> drain_items(TextDeltaStream& stream) {
  std::vector<TextDeltaStream::Item> items;
  while (auto item = stream.next()) items.push_back(std::move(*item));
  return items;
}

std::string text_of(const std::vector<TextDeltaStream::Item>& items) {
  std::string out;
  for (const auto& item : items) {
    if (item) out += *item;
  }
  return out;
}

// Whether the call failed for want of an answer head within its time-out.
bool head_timed_out(const ProviderError& error) {
  const auto* t = error.get<ProviderError::Transport>();
  return t && t->message.starts_with("no reply within ");
}

// Runs `run(timeout)` with a short time-out, and again with twice the time-out while `run`
// answers false: on a loaded machine a short time-out can fire before the fake server's answer
// head arrives, and such a run shows nothing about what happens after it.
template <class Run>
void with_growing_timeout(Run run) {
  for (std::chrono::milliseconds t = 250ms; t <= 8s; t *= 2) {
    if (run(t)) return;
  }
  ADD_FAILURE() << "every run timed out before the answer head";
}

class ServingProviderTest : public ::testing::Test {
 protected:
  ServingProvider::Options options(std::string model = "m1") {
    ServingProvider::Options o;
    o.base_url = server_.url("/");
    o.model = std::move(model);
    o.token = "tok-123";
    o.timeouts.connect = 5s;
    o.timeouts.total = 10s;
    o.timeouts.read = 10s;
    o.retry.base_delay = 500ms;
    o.retry.max_delay = 30s;
    o.retry.max_elapsed = std::nullopt;
    o.retry.max_attempts = 3;
    o.retry_options.sleep = [this](std::chrono::nanoseconds d) { waits_.push_back(d); };
    o.retry_options.seed = kSeed;
    return o;
  }
  ServingProvider provider() { return ServingProvider(options()); }

  static constexpr std::uint64_t kSeed = 0x5eed;
  // The waits the retry loop draws with kSeed for these nominal delays, in order.
  static std::vector<std::chrono::nanoseconds> jittered(
      std::vector<std::chrono::nanoseconds> nominal) {
    std::vector<std::chrono::nanoseconds> out;
    std::uint64_t x = base::retry::nonzero_seed(kSeed);
    for (auto n : nominal) {
      x = base::retry::xorshift(x);
      out.push_back(base::retry::jittered(x, n));
    }
    return out;
  }

  FakeServer server_;
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(ServingProviderTest, WholeCallSendsTheRequestAndReadsTheReply) {
  server_.on("POST", kPath, testkit::reply_json(200, kOkBody));
  auto o = options();
  o.session_key = "conv-1";
  ServingProvider p(std::move(o));
  ModelRequest request = hello();
  request.temperature = 0.7f;
  request.model = "ignored";

  auto response = p.complete(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "hi");
  EXPECT_EQ(response->finish_reason, FinishReason::Length);
  EXPECT_EQ(response->usage, TokenUsage::of(0, 2));
  EXPECT_TRUE(response->tool_calls.empty());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, kPath);
  EXPECT_EQ(sent.body,
            R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"Hello"}],)"
            R"("parameters":{"temperature":0.699999988079071},"session":"conv-1"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(sent.header("User-Agent"), "zorvi-agent/10.0.0");
  EXPECT_FALSE(sent.has_header("Accept") && sent.header("Accept") == "text/event-stream");
}

TEST_F(ServingProviderTest, ModelNameIsOneEncodedPathSegment) {
  server_.on("POST", testkit::PathMatch::prefix("/api/v1/models/"),
             testkit::reply_json(200, kOkBody));
  ServingProvider p(options("team/llama 3?x=1#f"));
  ASSERT_TRUE(p.complete(hello()));
  EXPECT_EQ(server_.requests().at(0).target, "/api/v1/models/team%2Fllama%203%3Fx%3D1%23f/predict");
}

// An empty segment or a dot segment would send the call to a shorter path (curl removes dot
// segments): such a model name fails both kinds of call before anything is sent.
TEST_F(ServingProviderTest, AModelNameThatIsNoPathSegmentFailsTheCallUnsent) {
  server_.on("*", testkit::PathMatch::prefix("/"), testkit::reply_json(200, kOkBody));
  for (const std::string model : {"", ".", ".."}) {
    const ProviderError refused{
        ProviderError::Request{base::text::encode_path_segment(model).error()}};
    ServingProvider p(options(model));
    auto whole = p.complete(hello());
    ASSERT_FALSE(whole) << model;
    EXPECT_EQ(whole.error(), refused) << whole.error().debug_string();
    auto streamed = p.stream_with_usage(hello());
    ASSERT_FALSE(streamed) << model;
    EXPECT_EQ(streamed.error(), refused) << streamed.error().debug_string();
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ServingProviderTest, SessionTextCarriesTheCurrentRun) {
  auto o = options();
  EXPECT_EQ(ServingProvider(o).predict_session(), std::nullopt);
  o.session_key = "conv-1";
  ServingProvider p(o);
  EXPECT_EQ(p.predict_session(), "conv-1");
  auto run = current_run::scope("run-7");
  EXPECT_EQ(p.predict_session(), "conv-1:run-7");
}

TEST_F(ServingProviderTest, RetriesServerErrorsWithBackoffThenSucceeds) {
  base::log::Capture capture;
  server_.on_sequence("POST", kPath,
                      {testkit::reply(503, "busy"), testkit::reply(503, "busy"),
                       testkit::reply_json(200, kOkBody)});
  auto response = provider().complete(hello());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "hi");
  EXPECT_EQ(server_.request_count(), 3u);
  // Waits drawn from [0, 500 ms], then [0, 1 s].
  EXPECT_EQ(waits_, jittered({500ms, 1s}));

  const auto warnings = capture.events_with_message("provider call failed; may retry");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, "agent::providers::retry::retry_request");
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(warnings[0].field("label"), base::log::Value("zorvi-serving"));
  EXPECT_EQ(warnings[0].field("error"),
            base::log::Value("provider server error (status 503): 503 Service Unavailable: busy"));
}

TEST_F(ServingProviderTest, ThirdServerErrorIsReturnedAndLogged) {
  base::log::Capture capture;
  server_.on("POST", kPath, testkit::reply(503, "busy"));
  auto response = provider().complete(hello());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(),
            (ProviderError{ProviderError::ServerError{503, "503 Service Unavailable: busy"}}));
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(waits_.size(), 2u);
  EXPECT_EQ(capture.events_with_message("provider call failed; may retry").size(), 3u);
}

TEST_F(ServingProviderTest, ErrorsThatAreNotRetried) {
  struct Case {
    Reply reply;
    ProviderError error;
  };
  const std::string deadline = "the model did not answer before the server's deadline";
  std::vector<Case> cases;
  cases.push_back(
      {testkit::reply(401, "who?"), {ProviderError::Authentication{"Invalid API key"}}});
  cases.push_back({testkit::reply(404, "no such model"),
                   {ProviderError::Request{"404 Not Found: no such model"}}});
  cases.push_back({testkit::reply(400, "bad"), {ProviderError::Request{"400 Bad Request: bad"}}});
  cases.push_back({testkit::reply(302, "").header("Location", "https://elsewhere.example/"),
                   {ProviderError::Request{"302 Found: "}}});
  cases.push_back(
      {testkit::reply(499, "odd"), {ProviderError::Request{"499 <unknown status code>: odd"}}});
  cases.push_back({testkit::reply(408, " \n"), {ProviderError::ServerError{408, deadline}}});
  cases.push_back({testkit::reply(408, "late"),
                   {ProviderError::ServerError{408, "408 Request Timeout: late"}}});
  cases.push_back(
      {testkit::reply(504, "gw"), {ProviderError::ServerError{504, "504 Gateway Timeout: gw"}}});
  cases.push_back({testkit::reply(200, "not json"),
                   {ProviderError::InvalidResponse{"error decoding response body"}}});
  cases.push_back({testkit::reply_json(200, R"({"output":"x","tokens_prompt":null,)"
                                            R"("tokens_generated":1,"finish_reason":"stop"})"),
                   {ProviderError::InvalidResponse{"error decoding response body"}}});
  for (auto& c : cases) {
    server_.clear_requests();
    waits_.clear();
    server_.on("POST", kPath, c.reply);
    auto response = provider().complete(hello());
    ASSERT_FALSE(response) << c.reply.status();
    EXPECT_EQ(response.error(), c.error) << response.error().debug_string();
    EXPECT_EQ(server_.request_count(), 1u) << c.reply.status();
    EXPECT_TRUE(waits_.empty()) << c.reply.status();
  }
}

TEST_F(ServingProviderTest, ErrorBodyIsKeptUpTo64KiB) {
  server_.on("POST", kPath, testkit::reply(400, std::string(100 * 1024, 'x')));
  auto response = provider().complete(hello());
  ASSERT_FALSE(response);
  const auto* request = response.error().get<ProviderError::Request>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->message, "400 Bad Request: " + std::string(64 * 1024, 'x'));
}

TEST_F(ServingProviderTest, WholeBodyOverTheLimitIsAnInvalidResponse) {
  auto o = options();
  o.max_body_bytes = 1024;
  std::string big = R"({"output":")" + std::string(2048, 'a') +
                    R"(","tokens_generated":1,"finish_reason":"stop"})";
  server_.on("POST", kPath, testkit::reply_json(200, big));
  auto response = ServingProvider(o).complete(hello());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is<ProviderError::InvalidResponse>()) << response.error().message();
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ServingProviderTest, RetryAfterCountIsHonoured) {
  auto o = options();
  o.retry.base_delay = 1ms;
  o.retry.max_delay = 2h;
  server_.on_sequence(
      "POST", kPath,
      {testkit::reply(429, "slow down").header("Retry-After", "3600"),
       testkit::reply(429, "").header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
       testkit::reply_json(200, kOkBody)});
  auto response = ServingProvider(o).complete(hello());
  ASSERT_TRUE(response) << response.error().message();
  // The server's count names the first nominal wait; the date gives no count, so the second is
  // the back-off delay (doubled once: 2 ms).
  EXPECT_EQ(waits_, jittered({3600s, 2ms}));
}

TEST_F(ServingProviderTest, RetryAfterIsCappedByTheMaximumDelay) {
  server_.on("POST", kPath, testkit::reply(429, "").header("retry-after", "120"));
  auto response = provider().complete(hello());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "rate limit exceeded, retry after 120s");
  EXPECT_EQ(waits_, jittered({30s, 30s}));
}

TEST_F(ServingProviderTest, WholeCallTimeOutBeforeTheHeadIsNotRetried) {
  server_.on("POST", kPath, testkit::stall());
  auto o = options();
  o.timeouts.total = 300ms;
  auto response = ServingProvider(o).complete(hello());
  ASSERT_FALSE(response);
  const auto* t = response.error().get<ProviderError::Transport>();
  ASSERT_NE(t, nullptr) << response.error().debug_string();
  EXPECT_FALSE(t->retryable);
  EXPECT_TRUE(t->message.starts_with("no reply within 0 s (")) << t->message;
  EXPECT_TRUE(waits_.empty());  // no second attempt
}

TEST_F(ServingProviderTest, WholeCallTimeOutDuringTheBodyIsAnInvalidResponse) {
  server_.on("POST", kPath,
             Reply(200)
                 .content_type("application/json")
                 .piece(R"({"output":)")
                 .end(testkit::ReplyEnd::Hang));
  with_growing_timeout([&](std::chrono::milliseconds timeout) {
    auto o = options();
    o.timeouts.total = timeout;
    auto response = ServingProvider(o).complete(hello());
    EXPECT_FALSE(response);
    if (!response && head_timed_out(response.error())) return false;
    EXPECT_TRUE(!response && response.error().is<ProviderError::InvalidResponse>())
        << (response ? "success" : response.error().debug_string());
    EXPECT_TRUE(waits_.empty());
    return true;
  });
}

TEST_F(ServingProviderTest, RefusedConnectionIsRetried) {
  auto o = options();
  {
    FakeServer gone;
    o.base_url = gone.url();
  }
  auto response = ServingProvider(o).complete(hello());
  ASSERT_FALSE(response);
  const auto* t = response.error().get<ProviderError::Transport>();
  ASSERT_NE(t, nullptr) << response.error().debug_string();
  EXPECT_TRUE(t->retryable);
  EXPECT_EQ(waits_.size(), 2u);
}

// A connection that is reset before any answer is retried after the back-off; one the server
// closes in order without an answer is not.
TEST_F(ServingProviderTest, AResetBeforeTheAnswerIsRetriedAnOrderlyCloseIsNot) {
  struct Case {
    Reply reply;
    bool retryable;
    std::size_t attempts;
  };
  const Case cases[] = {{testkit::reset(), true, 3}, {testkit::drop(), false, 1}};
  for (const Case& c : cases) {
    server_.clear_requests();
    waits_.clear();
    server_.on("POST", kPath, c.reply);
    auto response = provider().complete(hello());
    ASSERT_FALSE(response);
    const auto* t = response.error().get<ProviderError::Transport>();
    ASSERT_NE(t, nullptr) << response.error().debug_string();
    EXPECT_EQ(t->retryable, c.retryable) << t->message;
    EXPECT_EQ(server_.request_count(), c.attempts) << t->message;
    EXPECT_EQ(waits_.size(), c.attempts - 1) << t->message;
  }
}

TEST_F(ServingProviderTest, StoppingTheTaskAbandonsTheCall) {
  server_.on("POST", kPath, testkit::stall());
  auto p = std::make_shared<ServingProvider>(options());
  base::Task task("call", [p] { (void)p->complete(hello()); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  task.cancel();  // returns once the call has unwound
  EXPECT_FALSE(task.crash());
}

TEST_F(ServingProviderTest, StreamedAnswerArrivesAsItIsWritten) {
  // The second event is held back until the server stops: the first must arrive without it.
  server_.on("POST", kPath,
             testkit::reply_sse({testkit::sse_event(R"({"delta":"He"})"),
                                 testkit::sse_event(R"({"delta":"llo"})")},
                                testkit::kForever));
  auto p = provider();
  auto started = p.stream_with_usage(hello());
  ASSERT_TRUE(started) << started.error().message();
  std::string text;
  while (text.empty()) {
    auto item = started->stream.next();
    ASSERT_TRUE(item && *item);
    text += **item;
  }
  EXPECT_EQ(text, "He");

  const auto sent = server_.requests().at(0);
  EXPECT_EQ(sent.header("Accept"), "text/event-stream");
  EXPECT_EQ(sent.body,
            R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"Hello"}],)"
            R"("parameters":{},"stream":true})");
}

TEST_F(ServingProviderTest, StreamedAnswerWithUsageAtTheEnd) {
  server_.on("POST", kPath,
             testkit::reply_sse(
                 {"data: {\"delta\":\"He\"}\n\ndata: {\"delta\":\"llo\"}\n\n", ": keep-alive\n\n",
                  "data: {\"done\":{\"tokens_generated\":12,\"tokens_prompt\":30}}\n\n",
                  "data: [DONE]\n\n", "data: {\"delta\":\"!\"}"}));
  auto p = provider();
  auto started = p.stream_with_usage(hello());
  ASSERT_TRUE(started) << started.error().message();
  const auto items = drain_items(started->stream);
  for (const auto& item : items) EXPECT_TRUE(item.has_value());
  EXPECT_EQ(text_of(items), "Hello!");
  EXPECT_EQ(started->usage->take(), TokenUsage::of(30, 12));
}

TEST_F(ServingProviderTest, StreamCutMidWayEndsWithAnError) {
  server_.on("POST", kPath,
             Reply(200)
                 .content_type("text/event-stream")
                 .piece(testkit::sse_event(R"({"delta":"partial"})"))
                 .piece("data: {\"del")
                 .end(testkit::ReplyEnd::Reset));
  auto p = provider();
  auto started = p.stream_with_usage(hello());
  ASSERT_TRUE(started) << started.error().message();
  const auto items = drain_items(started->stream);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(text_of(items), "partial");
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error(),
            ProviderError{ProviderError::Stream{"error decoding response body"}});
  EXPECT_EQ(started->usage->take(), std::nullopt);
}

TEST_F(ServingProviderTest, StreamWithoutHeadWithinTheReadTimeOut) {
  auto o = options();
  o.timeouts.read = 300ms;
  o.timeouts.total = 10ms;  // belongs to whole calls only
  server_.on("POST", kPath, testkit::stall());
  auto started = ServingProvider(o).stream_with_usage(hello());
  ASSERT_FALSE(started);
  const auto* t = started.error().get<ProviderError::Transport>();
  ASSERT_NE(t, nullptr) << started.error().debug_string();
  EXPECT_FALSE(t->retryable);
  EXPECT_TRUE(t->message.starts_with("no reply within 0 s (")) << t->message;
  EXPECT_LE(server_.request_count(), 1u);
}

TEST_F(ServingProviderTest, StreamThatGoesQuietEndsWithAnError) {
  server_.on("POST", kPath,
             Reply(200)
                 .content_type("text/event-stream")
                 .piece(testkit::sse_event(R"({"delta":"A"})"))
                 .end(testkit::ReplyEnd::Hang));
  with_growing_timeout([&](std::chrono::milliseconds timeout) {
    auto o = options();
    o.timeouts.read = timeout;
    o.timeouts.total = 10ms;  // belongs to whole calls only
    auto started = ServingProvider(o).stream_with_usage(hello());
    if (!started && head_timed_out(started.error())) return false;
    EXPECT_TRUE(started) << started.error().debug_string();
    if (!started) return true;
    // What arrived, then the error, then the end.
    const auto items = drain_items(started->stream);
    EXPECT_EQ(text_of(items), "A");
    EXPECT_FALSE(items.back().has_value());
    if (!items.back()) {
      EXPECT_EQ(items.back().error().message(), "stream error: error decoding response body");
    }
    return true;
  });
}

TEST_F(ServingProviderTest, StreamedCallFailuresAreNotRetried) {
  server_.on("POST", kPath, testkit::reply(401, ""));
  auto p = provider();
  auto started = p.stream_with_usage(hello());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), ProviderError{ProviderError::Authentication{"Invalid API key"}});
  server_.on("POST", kPath, testkit::reply(503, "busy"));
  EXPECT_FALSE(p.stream(hello()));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(waits_.empty());
}

// The answer of the dropping servers below: a streamed one when the call asks for a stream.
Reply predict_answer(const testkit::RecordedRequest& request) {
  if (request.body.find(R"("stream":true)") != std::string::npos) {
    return testkit::reply_sse({testkit::sse_event(R"({"delta":"streamed"})")});
  }
  return testkit::reply_json(200, kOkBody);
}

// Makes `calls` calls in a row, whole ones and (the second, fifth, …) streamed ones, and checks
// that each gets the whole answer of `predict_answer`.
void expect_calls_answered(ServingProvider& p, int calls) {
  for (int call = 0; call < calls; ++call) {
    if (call % 3 == 1) {
      auto started = p.stream_with_usage(hello());
      ASSERT_TRUE(started) << "call " << call << ": " << started.error().message();
      const auto items = drain_items(started->stream);
      for (const auto& item : items) {
        ASSERT_TRUE(item) << "call " << call;
      }
      EXPECT_EQ(text_of(items), "streamed") << "call " << call;
    } else {
      auto response = p.complete(hello());
      ASSERT_TRUE(response) << "call " << call << ": " << response.error().message();
      EXPECT_EQ(response->content, "hi") << "call " << call;
    }
  }
}

// Behind a server that ends kept-alive connections without a word (it reads a call that came on a
// reused connection and closes or resets it, or closes each connection 30 ms after its answer), a
// whole call, a streamed call and a turn's worth of calls in a row all get their answers, and at
// once: a call left unanswered goes again on a new connection without waiting out a back-off.
TEST_F(ServingProviderTest, CallsOutliveAServerThatDropsKeptAliveConnections) {
  // One server mode; its failures end only its own run.
  auto run = [&](KeptAliveEnd end) {
    SCOPED_TRACE(static_cast<int>(end));
    waits_.clear();
    DroppingServer server(end, predict_answer);
    auto o = options();
    o.base_url = server.url("/");
    ServingProvider p(std::move(o));
    constexpr int kCalls = 6;
    expect_calls_answered(p, kCalls);
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(server.requests().size() - server.unanswered(), std::size_t{kCalls});
    if (end != KeptAliveEnd::CloseAfterAnswer) {
      // Whole and streamed calls have a client each, and each client keeps its own connection:
      // every call but the first of each client went first on a kept one.
      EXPECT_EQ(server.unanswered(), kCalls - 2u);
    }
  };
  for (KeptAliveEnd end :
       {KeptAliveEnd::ReadThenClose, KeptAliveEnd::ReadThenReset, KeptAliveEnd::CloseAfterAnswer}) {
    run(end);
  }
}

// A server restarts under a call: it reads the call on a kept-alive connection, closes every
// connection and refuses connects for 0.2 s. The call goes again at once, is refused, and goes
// again after the back-off: a whole call and a run of them in a row all get their answers, one
// back-off each.
TEST_F(ServingProviderTest, WholeCallsOutliveAServerRestart) {
  DroppingServer server(KeptAliveEnd::Restart, predict_answer, 200ms);
  auto o = options();
  o.base_url = server.url("/");
  // A back-off lasts until the server accepts again, however long a loaded machine takes.
  o.retry_options.sleep = [&](std::chrono::nanoseconds wait) {
    waits_.push_back(wait);
    EXPECT_TRUE(server.wait_until_accepting(30s));
  };
  ServingProvider p(std::move(o));
  constexpr int kCalls = 4;
  for (int call = 0; call < kCalls; ++call) {
    auto response = p.complete(hello());
    ASSERT_TRUE(response) << "call " << call << ": " << response.error().message();
    EXPECT_EQ(response->content, "hi") << "call " << call;
  }
  // Every call after the first went first on the connection the one before it left open.
  EXPECT_EQ(server.restarts(), kCalls - 1u);
  EXPECT_EQ(waits_.size(), kCalls - 1u);
  EXPECT_EQ(server.requests().size() - server.unanswered(), std::size_t{kCalls});
}

// A restart that outlasts every attempt of a whole call ends it with the last attempt's error: a
// failure to connect, retryable, logged once per attempt. A streamed call makes one attempt and
// ends with the same error, for its caller to retry or not.
TEST_F(ServingProviderTest, ARestartLongerThanTheRetriesEndsTheCall) {
  DroppingServer server(KeptAliveEnd::Restart, predict_answer, 60s);
  auto o = options();
  o.base_url = server.url("/");
  ServingProvider p(std::move(o));
  ASSERT_TRUE(p.complete(hello()));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    waits_.clear();
    base::log::Capture log;
    std::optional<ProviderError> error;
    if (streamed) {
      auto started = p.stream_with_usage(hello());
      ASSERT_FALSE(started);
      error = started.error();
    } else {
      auto response = p.complete(hello());
      ASSERT_FALSE(response);
      error = response.error();
    }
    const auto* t = error->get<ProviderError::Transport>();
    ASSERT_NE(t, nullptr) << error->debug_string();
    EXPECT_TRUE(t->retryable) << t->message;
    EXPECT_TRUE(t->message.starts_with("Failed to connect to 127.0.0.1 port")) << t->message;
    EXPECT_EQ(waits_.size(), streamed ? 0u : 2u);
    EXPECT_EQ(log.events_with_message("provider call failed; may retry").size(),
              streamed ? 0u : 3u);
  }
}

TEST(RetryPolicyFromEnv, DefaultsAndSettings) {
  {
    testkit::ScopedEnv attempts("ZORVI_PROVIDER_MAX_ATTEMPTS", std::nullopt);
    testkit::ScopedEnv base("ZORVI_PROVIDER_RETRY_BASE_MS", std::nullopt);
    testkit::ScopedEnv max("ZORVI_PROVIDER_RETRY_MAX_MS", std::nullopt);
    const base::RetryPolicy p = retry_policy_from_env();
    EXPECT_EQ(p.max_attempts, 3u);
    EXPECT_EQ(p.base_delay, 500ms);
    EXPECT_EQ(p.max_delay, 30s);
    EXPECT_EQ(p.max_elapsed, std::nullopt);
  }
  testkit::ScopedEnv attempts("ZORVI_PROVIDER_MAX_ATTEMPTS", "+5");
  testkit::ScopedEnv base("ZORVI_PROVIDER_RETRY_BASE_MS", "20");
  testkit::ScopedEnv max("ZORVI_PROVIDER_RETRY_MAX_MS", "0");
  const base::RetryPolicy p = retry_policy_from_env();
  EXPECT_EQ(p.max_attempts, 5u);
  EXPECT_EQ(p.base_delay, 20ms);
  EXPECT_EQ(p.max_delay, 30s);
}

TEST_F(ServingProviderTest, NameAndCapabilities) {
  auto p = provider();
  EXPECT_EQ(p.name(), "zorvi-serving");
  const ProviderCapabilities c = p.capabilities();
  EXPECT_EQ(c.max_context_tokens, std::nullopt);
  EXPECT_TRUE(c.streaming);
  EXPECT_FALSE(c.native_tools);
  EXPECT_TRUE(c.system_messages);
}

// The stream over scripted body pieces: one item per piece, exactly.
class ScriptedBody {
 public:
  using Piece = base::http::HttpResult<std::optional<std::string>>;
  explicit ScriptedBody(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  BodyPieces puller() {
    return [this]() -> Piece {
      ++pulls_;
      if (next_ < pieces_.size()) return pieces_[next_++];
      return std::optional<std::string>();
    };
  }
  int pulls() const { return pulls_; }

 private:
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;
  int pulls_ = 0;
};

std::vector<TextDeltaStream::Item> items_of(ScriptedBody& body, std::shared_ptr<UsageCell> cell) {
  TextDeltaStream stream = serving_text_stream(body.puller(), std::move(cell));
  return drain_items(stream);
}

using Items = std::vector<TextDeltaStream::Item>;
TextDeltaStream::Item ok(std::string s) { return s; }
TextDeltaStream::Item stream_err(std::string s) {
  return std::unexpected(ProviderError{ProviderError::Stream{std::move(s)}});
}
ScriptedBody::Piece data(std::string s) { return std::optional<std::string>(std::move(s)); }

TEST(ServingTextStream, OneItemPerPieceAndOneAtTheEnd) {
  auto cell = std::make_shared<UsageCell>();
  ScriptedBody body(
      {data("data: {\"delta\":\"He\"}\n\ndata: {\"delta\":\"llo\"}\n\n"), data("data: {\"del"),
       data("ta\":\" w\"}\n\n: comment\n\n"),
       data("data: {\"done\":{\"tokens_generated\":12,\"tokens_prompt\":30}}\r\n\r\n"),
       data("data: [DONE]\n\n"), data("data: {\"delta\":\"!\"}")});
  // The last event has no blank line after it: the end of the body delivers it.
  EXPECT_EQ(items_of(body, cell),
            (Items{ok("Hello"), ok(""), ok(" w"), ok(""), ok(""), ok(""), ok("!")}));
  EXPECT_EQ(cell->take(), TokenUsage::of(30, 12));
}

TEST(ServingTextStream, ServerErrorEndsTheStreamAtTheNextPoll) {
  auto cell = std::make_shared<UsageCell>();
  ScriptedBody body({data("data: {\"delta\":\"a\"}\n\n"),
                     data("data: {\"delta\":\"b\"}\n\ndata: {\"error\":\"overloaded\"}\n\n"
                          "data: {\"error\":\"later\"}\n\n"),
                     data("data: {\"delta\":\"never\"}\n\n")});
  EXPECT_EQ(items_of(body, cell), (Items{ok("a"), stream_err("overloaded")}));
  EXPECT_EQ(body.pulls(), 2);
}

TEST(ServingTextStream, BodyFailureEndsTheStream) {
  auto cell = std::make_shared<UsageCell>();
  base::http::HttpError failure;
  failure.message = "connection reset";
  ScriptedBody body({data("data: {\"delta\":\"a\"}\n\n"), std::unexpected(failure),
                     data("data: {\"delta\":\"never\"}\n\n")});
  EXPECT_EQ(items_of(body, cell), (Items{ok("a"), stream_err("error decoding response body")}));
  EXPECT_EQ(body.pulls(), 2);
}

TEST(ServingTextStream, OversizedEventEndsTheStream) {
  auto cell = std::make_shared<UsageCell>();
  ScriptedBody body({data("data: {\"delta\":\"a\"}\n\ndata: " + std::string(8 * 1024 * 1024, 'x')),
                     data("\n\n")});
  EXPECT_EQ(items_of(body, cell),
            (Items{stream_err("SSE event exceeded 8388608 bytes without a boundary")}));
  EXPECT_EQ(body.pulls(), 1);
}

TEST(ServingTextStream, EmptyBodyEndsWithOneEmptyItem) {
  auto cell = std::make_shared<UsageCell>();
  ScriptedBody body({});
  EXPECT_EQ(items_of(body, cell), (Items{ok("")}));
  EXPECT_EQ(cell->take(), std::nullopt);
}

}  // namespace
}  // namespace zorvi::model
