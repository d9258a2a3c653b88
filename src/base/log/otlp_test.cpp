/*
 * Tests the way of a span from the logging macros to a collector, plus the configuration, resource
 * and encoding steps on their own. The pipeline tests run the real dispatcher, trace output, batch
 * processor and HTTP exporter against a fake collector, which decodes what arrives so that the
 * tests compare fields and not bytes. Export happens on a worker, so a test first waits for the
 * collector or shuts the processor down, and only then looks at the spans. The remaining tests
 * call the configuration functions, the exporter or the encoders directly, with variables taken
 * from a map.
 */
#include "base/log/otlp.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log/batch_processor.h"
#include "base/log/dispatch.h"
#include "base/log/otlp_exporter.h"
#include "base/log/trace_output.h"
#include "base/sync/task.h"
#include "testkit/fake_otlp_collector.h"

namespace zorvi::base::log::otlp {
namespace {

using namespace std::chrono_literals;
using testkit::FakeOtlpCollector;

// The returned function owns the map, so it may outlive the caller's variables. A name not in the
// map gives nullopt, which keeps the tests independent of the real environment.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// A trace pipeline exporting to the collector, current for the test's lifetime.
struct Pipeline {
  // Builds the chain from its far end: the exporter, the processor that feeds it, then the
  // dispatcher that feeds the processor. The `trace` filter is there so that spans of every level
  // reach the output.
  Pipeline(const FakeOtlpCollector& collector, BatchConfig batch,
           std::map<std::string, std::string> env = {}, std::string path = "/v1/traces") {
    auto lookup = env_of(std::move(env));
    // The same lookup serves the exporter and the resource, so variables passed by a test affect
    // both.
    auto config = exporter_config_from_env(collector.url(path), lookup);
    EXPECT_TRUE(config) << config.error();
    auto exporter = std::make_shared<HttpSpanExporter>(
        *config, build_resource("zorvi", "2.5.2", lookup), "zorvi");
    processor = *BatchSpanProcessor::start(exporter, batch);
    scope.emplace(std::make_shared<Dispatch>(
        *Filter::parse("trace"),
        std::vector<std::shared_ptr<Output>>{std::make_shared<TraceOutput>(processor)}));
  }
  std::shared_ptr<BatchSpanProcessor> processor;
  // Declared after `processor` and therefore destroyed first: the dispatcher stops being current
  // before this struct gives up its reference to the processor.
  std::optional<DispatchScope> scope;
};

// A large `size` such as 512 holds everything back until shutdown, while a small one makes full
// batches leave during the test.
BatchConfig batches_of(std::size_t size, std::size_t queue = 2048) {
  BatchConfig config;
  config.max_export_batch_size = size;
  config.max_queue_size = queue;
  config.scheduled_delay = std::chrono::hours(1);  // only full batches and shutdown export
  return config;
}

void emit_spans(int count) {
  for (int i = 0; i < count; ++i) {
    // The span is never entered and closes at the end of each pass, so the spans are not nested
    // and are queued one after another.
    Span span = ZORVI_SPAN(Level::Info, "agent", "unit", {"i", i});
  }
}

TEST(OtlpExport, SpansCarryNamesKindsParentsStatusAndEvents) {
  FakeOtlpCollector collector;
  Pipeline pipeline(collector, batches_of(512));
  // The name has 29 characters, more than the 15 Linux keeps for a thread, so the `thread.name`
  // check below shows that the full name is sent.
  Task turn("session-turn-with-a-long-name", [] {
    // The `otel.` fields steer the span's own name, kind and status. A field given as `empty` is
    // only declared, so that a later record can fill it.
    Span turn_span = ZORVI_SPAN(Level::Info, "agent::gen_ai_trace::turn", "invoke_agent",
                                {"otel.name", "invoke_agent coder"}, {"otel.kind", "internal"},
                                {"gen_ai.agent.name", "coder"}, {"user.id", empty});
    // Entering makes the turn the current span, which is how `chat` gets it as parent without
    // naming it.
    auto in_turn = turn_span.enter();
    ZORVI_INFO("agent", "outside the chat span but inside the turn");
    // Created after the turn in the same scope, so it is destroyed first and reaches the collector
    // as the first span.
    Span chat = ZORVI_SPAN(Level::Info, "agent::gen_ai_trace::chat_spans", "chat",
                           {"otel.name", "chat m1"}, {"otel.kind", "client"},
                           {"gen_ai.request.model", "m1"}, {"gen_ai.usage.input_tokens", empty},
                           {"error.type", empty}, {"otel.status_code", empty},
                           {"otel.status_description", empty}, {"huge", empty});
    {
      // The event belongs to `chat` only while this guard lives; the event before it went to the
      // turn.
      auto in_chat = chat.enter();
      ZORVI_WARN("agent::providers::retry::retry_request", "attempt failed", {"attempt", 1});
    }
    // The span is no longer entered here but still open, so its declared fields can still be
    // filled.
    chat.record("gen_ai.usage.input_tokens", std::int64_t{12});
    chat.record("error.type", "Timeout");
    chat.record("otel.status_code", "error");
    chat.record("otel.status_description", "the model did not answer");
    // The largest unsigned 64-bit number does not fit the signed integers of the data model, so it
    // is expected as a decimal string.
    chat.record("huge", std::uint64_t{18446744073709551615u});
  });
  // Both spans close when the task's function returns, so the join must come before the shutdown
  // that flushes them.
  turn.join();
  ZORVI_INFO("agent", "outside any span: not exported");
  ASSERT_TRUE(pipeline.processor->shutdown(5s));

  const auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 2u);
  const auto& chat = spans[0];  // closes first
  const auto& turn_span = spans[1];
  EXPECT_EQ(chat.name, "chat m1");
  EXPECT_EQ(chat.kind, 3);  // client
  EXPECT_EQ(chat.status_code, 2);
  EXPECT_EQ(chat.status_message, "the model did not answer");
  // Same trace and a matching parent id: the two spans form one tree.
  EXPECT_EQ(chat.parent_span_id, turn_span.span_id);
  EXPECT_EQ(chat.trace_id, turn_span.trace_id);
  EXPECT_EQ(chat.scope, "zorvi");
  EXPECT_EQ(chat.attribute("gen_ai.request.model"), Value("m1"));
  EXPECT_EQ(chat.attribute("gen_ai.usage.input_tokens"), Value(12));
  EXPECT_EQ(chat.attribute("error.type"), Value("Timeout"));
  EXPECT_EQ(chat.attribute("huge"), Value("18446744073709551615"));
  // These fields were used up for the span's name, kind and status and must not appear again as
  // attributes.
  for (const char* special :
       {"otel.name", "otel.kind", "otel.status_code", "otel.status_description"}) {
    EXPECT_TRUE(chat.attribute(special).is_empty()) << special;
  }
  // Besides the recorded fields, the trace output adds the task, the timings and the source
  // location.
  EXPECT_EQ(chat.attribute("thread.name"), Value("session-turn-with-a-long-name"));
  EXPECT_TRUE(chat.attribute("thread.id").as_int());
  EXPECT_TRUE(chat.attribute("busy_ns").as_int());
  EXPECT_TRUE(chat.attribute("idle_ns").as_int());
  EXPECT_EQ(chat.attribute("code.namespace"), Value("agent::gen_ai_trace::chat_spans"));
  EXPECT_EQ(chat.attribute("code.filepath"), Value("src/base/log/otlp_test.cpp"));
  EXPECT_LE(chat.start_unix_nano, chat.end_unix_nano);
  ASSERT_EQ(chat.events.size(), 1u);
  EXPECT_EQ(chat.events[0].name, "attempt failed");
  EXPECT_EQ(chat.events[0].attribute("attempt"), Value(1));
  // An event carries its level and target as attributes next to its own fields.
  EXPECT_EQ(chat.events[0].attribute("level"), Value("WARN"));
  EXPECT_EQ(chat.events[0].attribute("target"), Value("agent::providers::retry::retry_request"));

  EXPECT_EQ(turn_span.name, "invoke_agent coder");
  EXPECT_EQ(turn_span.kind, 1);
  // No status was recorded on the turn, so it stays 0, and the error of its child does not spread
  // to it.
  EXPECT_EQ(turn_span.status_code, 0);
  // The turn was opened with no span around it, so it is a root without a parent id.
  EXPECT_TRUE(turn_span.parent_span_id.empty());
  EXPECT_TRUE(turn_span.attribute("user.id").is_empty());  // declared, never recorded
  // Only the event logged directly in the turn: the retry warning belongs to `chat`, and the one
  // after the join had no span.
  ASSERT_EQ(turn_span.events.size(), 1u);
  EXPECT_EQ(turn_span.resource_attribute("service.name"), Value("zorvi"));
  EXPECT_EQ(turn_span.resource_attribute("service.version"), Value("2.5.2"));
}

TEST(OtlpExport, FullBatchesGoAtOnceAndTheRestAtShutdown) {
  FakeOtlpCollector collector;
  Pipeline pipeline(collector, batches_of(2));
  // Five spans in batches of two make requests of 2, 2 and 1; the last needs the shutdown, since
  // the scheduled delay is an hour.
  emit_spans(5);
  ASSERT_TRUE(collector.wait_for_requests(2));
  EXPECT_EQ(collector.requests().size(), 2u);  // the fifth waits for its batch
  ASSERT_TRUE(pipeline.processor->shutdown(5s));
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].spans.size(), 2u);
  EXPECT_EQ(requests[1].spans.size(), 2u);
  EXPECT_EQ(requests[2].spans.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/traces");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-protobuf");
  EXPECT_EQ(pipeline.processor->stats().exported, 5u);
}

TEST(OtlpExport, ScheduledDelaySendsAPartialBatch) {
  FakeOtlpCollector collector;
  // One span never fills a batch of 512, so only the short delay can send it.
  BatchConfig config = batches_of(512);
  config.scheduled_delay = 20ms;
  Pipeline pipeline(collector, config);
  emit_spans(1);
  // The wait must come before the shutdown, which would flush the span itself and hide a delay
  // that does not work.
  ASSERT_TRUE(collector.wait_for_requests(1));
  EXPECT_EQ(collector.spans().size(), 1u);
  ASSERT_TRUE(pipeline.processor->shutdown(5s));
}

TEST(OtlpExport, DropsSpansWhenTheQueueIsFull) {
  FakeOtlpCollector collector;
  // Stalled before any span exists, so the first export is certain to hang.
  collector.stall();
  Pipeline pipeline(collector, batches_of(2, /*queue=*/2));
  emit_spans(2);  // one full batch: the worker takes it and hangs in the export
  // Needed for an exact count: until the worker has taken the first two spans, they still occupy
  // the queue and more than three of the next five could be dropped.
  ASSERT_TRUE(collector.wait_for_arrivals(1));
  emit_spans(5);  // two fit in the queue, three are dropped
  EXPECT_EQ(pipeline.processor->stats().dropped, 3u);
  collector.release();
  ASSERT_TRUE(pipeline.processor->shutdown(5s));
  // The two spans in the hanging export and the two in the queue arrive after the release: 7
  // emitted, 3 dropped, 4 sent.
  EXPECT_EQ(collector.spans().size(), 4u);
  EXPECT_EQ(pipeline.processor->stats().exported, 4u);
}

TEST(OtlpExport, ShutdownGivesUpAfterItsTimeOut) {
  FakeOtlpCollector collector;
  collector.stall();
  Pipeline pipeline(collector, batches_of(512));
  emit_spans(1);
  // The collector never answers, so flushing the one span cannot finish within 50 ms.
  auto first = pipeline.processor->shutdown(50ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ShutdownError::Kind::Timeout);
  // A shutdown that timed out still counts as done: the next call fails at once with another kind,
  // however long its time-out.
  auto second = pipeline.processor->shutdown(5s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ShutdownError::Kind::AlreadyShutdown);
  emit_spans(1);  // after shutdown: dropped, no crash
  // Only the late span counts as dropped; the one caught in the hanging export does not.
  EXPECT_EQ(pipeline.processor->stats().dropped, 1u);
}

TEST(OtlpExport, GzipHeadersAndTheEndpointUnchanged) {
  FakeOtlpCollector collector;
  // The list holds one entry for each rule: a name given again below, an escaped space with blanks
  // around the entry, a name that is not a token, a value that decodes to a line break, and an
  // entry without `=`.
  const std::map<std::string, std::string> env = {
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
      {"OTEL_EXPORTER_OTLP_HEADERS",
       "x-api-key=general, authorization=Bearer%20s3cret ,bad header=x,x-crlf=a%0D%0Ab,novalue"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-Api-Key=traces"},
  };
  auto config = exporter_config_from_env(collector.url("/custom/path"), env_of(env));
  ASSERT_TRUE(config);
  // Used without a processor, so the result of each export comes straight back to the test.
  HttpSpanExporter exporter(*config, build_resource("zorvi", "2.5.2", env_of({})), "zorvi");
  SpanData span;
  span.name = "unit";
  span.attributes = {{"text", "x"}};
  ASSERT_TRUE(exporter.export_spans(std::vector<SpanData>{span}, 5s));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/custom/path");
  EXPECT_TRUE(requests[0].gzip);
  // The traces list spells the name in another case and still replaces the general entry.
  EXPECT_EQ(requests[0].header("x-api-key"), "traces");
  // Blanks around the entry are trimmed before decoding, so the escaped space survives inside the
  // value.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[0].header("x-crlf"), "");  // a value with CR/LF is never sent
  ASSERT_EQ(requests[0].spans.size(), 1u);
  EXPECT_EQ(requests[0].spans[0].name, "unit");

  collector.set_status(500);
  // The same exporter is used again, and the error text must hold the status alone, without any
  // header value.
  auto failed = exporter.export_spans(std::vector<SpanData>{span}, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "OTLP export failed: the collector answered HTTP 500");
}

TEST(OtlpExport, JsonProtocol) {
  FakeOtlpCollector collector;
  Pipeline pipeline(collector, batches_of(512),
                    {{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/json"}});
  {
    Span parent = ZORVI_SPAN(Level::Info, "agent", "parent", {"flag", true}, {"ratio", 0.5},
                             {"count", -7}, {"otel.status_code", "ok"});
    // Entered so that `child` gets `parent` as its parent. Being declared later, `child` also
    // closes first and comes first in the request.
    auto in = parent.enter();
    Span child = ZORVI_SPAN(Level::Info, "agent", "child", {"text", "a\"b"});
  }
  ASSERT_TRUE(pipeline.processor->shutdown(5s));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  ASSERT_EQ(requests[0].spans.size(), 2u) << requests[0].error;
  const auto& child = requests[0].spans[0];
  const auto& parent = requests[0].spans[1];
  EXPECT_EQ(child.parent_span_id, parent.span_id);
  // The JSON form writes the 16 bytes of the id as hex, two characters each.
  EXPECT_EQ(child.trace_id.size(), 32u);
  // A quotation mark inside a value must be escaped in the body to come back unchanged.
  EXPECT_EQ(child.attribute("text"), Value("a\"b"));
  EXPECT_EQ(parent.attribute("flag"), Value(true));
  EXPECT_EQ(parent.attribute("ratio"), Value(0.5));
  EXPECT_EQ(parent.attribute("count"), Value(-7));
  // The recorded text `ok` becomes the number of StatusCode::Ok.
  EXPECT_EQ(parent.status_code, 1);
  EXPECT_EQ(parent.resource_attribute("service.name"), Value("zorvi"));
}

// Records the task each batch is exported on.
class NameRecordingExporter : public SpanExporter {
 public:
  std::expected<void, std::string> export_spans(std::span<const SpanData> spans,
                                                std::chrono::milliseconds) override {
    // Called on the worker's task, so the lock guards the lists; the test reads them only after
    // the shutdown has succeeded.
    std::lock_guard lock(mutex);
    names.emplace_back(this_task::name());
    count += spans.size();
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> names;
  std::size_t count = 0;
};

TEST(OtlpExport, WorkerTaskKeepsItsFullName) {
  auto exporter = std::make_shared<NameRecordingExporter>();
  auto processor = *BatchSpanProcessor::start(exporter, batches_of(512));
  // Handed straight to the processor, without dispatcher or macros. The batch is not full, so the
  // shutdown triggers the export.
  processor->on_end(SpanData{});
  ASSERT_TRUE(processor->shutdown(5s));
  ASSERT_EQ(exporter->names.size(), 1u);
  // At 35 characters the name is also beyond the 15 that Linux keeps for a thread.
  EXPECT_EQ(exporter->names[0], "OpenTelemetry.Traces.BatchProcessor");
  EXPECT_EQ(exporter->count, 1u);
}

TEST(OtlpConfig, RejectsWhatItCannotExport) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The second endpoint fails for its missing scheme. The third is a valid URL, so it gets past
  // the parser and fails at the scheme check. In the last case the specific `br` beats a general
  // value that would have been accepted.
  const Case cases[] = {
      {"not a url", {}, "the endpoint is not a valid URL"},
      {"127.0.0.1:4318/v1/traces", {}, "the endpoint is not a valid URL"},
      {"ftp://127.0.0.1/v1/traces", {}, "unsupported URL scheme `ftp` (only http and https)"},
      {"http://127.0.0.1:4318",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
       "unsupported protocol `grpc`"},
      {"http://127.0.0.1:4318",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", "none"},
        {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "br"}},
       "unsupported compression algorithm `br`"},
  };
  for (const auto& c : cases) {
    auto config = exporter_config_from_env(c.endpoint, env_of(c.env));
    ASSERT_FALSE(config) << c.endpoint;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(OtlpConfig, VariablesAndDefaults) {
  auto defaults = exporter_config_from_env("https://collector.example/v1/traces", env_of({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->protocol, Protocol::HttpProtobuf);
  EXPECT_EQ(defaults->compression, Compression::None);
  EXPECT_EQ(defaults->timeout, 10s);
  EXPECT_TRUE(defaults->headers.empty());

  // The specific time-out of 700 beats the general 2500, while the empty specific protocol gives
  // way to the general one.
  auto set = exporter_config_from_env("http://127.0.0.1:1/x",
                                      env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                              {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"},
                                              {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", ""},
                                              {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->timeout, 700ms);
  EXPECT_EQ(set->protocol, Protocol::HttpJson);  // an empty specific variable counts as unset
  // Text that is not a number is no error for the time-out: the configuration succeeds and keeps
  // the default.
  EXPECT_EQ(exporter_config_from_env("http://h/x", env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}))
                ->timeout,
            10s);

  // A batch size of 512 is cut to the queue's 100. A delay of 0 is treated like unreadable text,
  // so both the delay and the export time-out fall back to their defaults.
  BatchConfig batch = BatchConfig::from_env(env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                                    {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "512"},
                                                    {"OTEL_BSP_SCHEDULE_DELAY", "0"},
                                                    {"OTEL_BSP_EXPORT_TIMEOUT", "x"}}));
  EXPECT_EQ(batch.max_queue_size, 100u);
  EXPECT_EQ(batch.max_export_batch_size, 100u);  // never more than the queue holds
  EXPECT_EQ(batch.scheduled_delay, 5000ms);
  EXPECT_EQ(batch.export_timeout, 30000ms);
}

TEST(OtlpResource, ConfiguredServiceWinsOverTheEnvironment) {
  // The service name is given three ways and the argument must win over both variables. The other
  // attribute of the list is kept, with its `%20` decoded to a space.
  Resource resource = build_resource(
      "zorvi", "2.5.2",
      env_of({{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=dev%20box,service.name=other"},
              {"OTEL_SERVICE_NAME", "also-other"}}));
  EXPECT_EQ(*resource.get("service.name"), Value("zorvi"));
  EXPECT_EQ(*resource.get("service.version"), Value("2.5.2"));
  EXPECT_EQ(*resource.get("deployment.environment"), Value("dev box"));
  EXPECT_EQ(*resource.get("telemetry.sdk.language"), Value("cpp"));
}

TEST(OtlpProtobuf, DecodesBackWhatItEncodes) {
  SpanData span;
  span.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  span.span_id = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11};
  span.parent_span_id = SpanId{1, 1, 1, 1, 1, 1, 1, 1};
  span.name = "chat m1";
  span.kind = SpanKind::Client;
  // Building the time from nanoseconds needs a system clock that counts them; with a coarser clock
  // this line does not compile. The last digits show that no precision is lost on the way.
  span.start =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1710058500123456789LL));
  span.end = span.start + 5ms;
  // The negative number and the `false` are the delicate values: `false` is a protobuf default and
  // must still be written to differ from a missing value. The empty value is left out, so 4 of the
  // 5 attributes arrive.
  span.attributes = {{"i", -1}, {"d", 2.5}, {"b", false}, {"s", "é"}, {"skipped", Value()}};
  span.events.push_back({span.start, "e", {{"k", "v"}}});
  span.dropped_events = 3;
  // Needed for the message as well, which is only sent with an error status.
  span.status = StatusCode::Error;
  span.status_message = "boom";
  Resource resource;
  resource.set("service.name", "zorvi");
  std::vector<testkit::CollectedSpan> decoded;
  std::string error;
  ASSERT_TRUE(
      testkit::decode_otlp_protobuf(encode_protobuf(resource, "zorvi", {&span, 1}), decoded, error))
      << error;
  ASSERT_EQ(decoded.size(), 1u);
  const auto& d = decoded[0];
  EXPECT_EQ(d.trace_id, "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(d.span_id, "aabbccddeeff0011");
  EXPECT_EQ(d.parent_span_id, "0101010101010101");
  EXPECT_EQ(d.kind, 3);
  EXPECT_EQ(d.start_unix_nano, 1710058500123456789ULL);
  // The 5 ms between start and end are 5000000 ns.
  EXPECT_EQ(d.end_unix_nano - d.start_unix_nano, 5000000u);
  ASSERT_EQ(d.attributes.size(), 4u);
  EXPECT_EQ(d.attribute("i"), Value(-1));
  EXPECT_EQ(d.attribute("d"), Value(2.5));
  EXPECT_EQ(d.attribute("b"), Value(false));
  EXPECT_EQ(d.attribute("s"), Value("é"));
  EXPECT_EQ(d.events.at(0).attribute("k"), Value("v"));
  EXPECT_EQ(d.dropped_events, 3u);
  EXPECT_EQ(d.status_code, 2);
  EXPECT_EQ(d.status_message, "boom");
  EXPECT_EQ(d.resource_attribute("service.name"), Value("zorvi"));
}

// Every string a strict collector reads as a proto3 string is valid UTF-8: ill-formed bytes in a
// span name, an attribute key or value, an event name or field, or the status message become
// U+FFFD, in the protobuf body as in the JSON one.
TEST(OtlpProtobuf, InvalidUtf8IsReplacedAsInTheJsonBody) {
  SpanData span;
  span.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  span.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  // 0xff can never occur in UTF-8, so this one byte becomes one U+FFFD.
  span.name = "bad \xff name";
  // Both the key and the value end in the middle of a character. Such a cut-off sequence becomes a
  // single U+FFFD, even where two of its three bytes are there.
  span.attributes = {{"k\xc3", "v\xe2\x82"}, {"ok", "fine"}};
  // The three bytes in the event name spell a surrogate, which UTF-8 forbids. None of them begins
  // a valid sequence, so each is replaced and three U+FFFD are expected. The field holds a lone
  // continuation byte.
  span.events.push_back({span.start, "event \xed\xa0\x80", {{"field", "x\x80y"}}});
  span.status = StatusCode::Error;
  span.status_message = "boom \xf0\x9f";
  Resource resource;
  resource.set("service.name", "zorvi\xff");
  // Both encoders must meet the same expectations; the flag is printed with a failure to tell
  // which one missed them.
  for (const bool protobuf : {true, false}) {
    std::vector<testkit::CollectedSpan> decoded;
    std::string error;
    const bool read = protobuf ? testkit::decode_otlp_protobuf(
                                     encode_protobuf(resource, "zorvi", {&span, 1}), decoded, error)
                               : testkit::decode_otlp_json(
                                     encode_json(resource, "zorvi", {&span, 1}), decoded, error);
    ASSERT_TRUE(read) << error;
    ASSERT_EQ(decoded.size(), 1u);
    const auto& d = decoded[0];
    EXPECT_EQ(d.name, "bad \uFFFD name") << protobuf;
    EXPECT_EQ(d.attribute("k\uFFFD"), Value("v\uFFFD")) << protobuf;
    EXPECT_EQ(d.attribute("ok"), Value("fine"));
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].name, "event \uFFFD\uFFFD\uFFFD") << protobuf;
    EXPECT_EQ(d.events[0].attribute("field"), Value("x\uFFFDy")) << protobuf;
    EXPECT_EQ(d.status_message, "boom \uFFFD") << protobuf;
    EXPECT_EQ(d.resource_attribute("service.name"), Value("zorvi\uFFFD")) << protobuf;
  }
}

// A recorded field named like one the trace output adds itself is sent once, with the recorded
// value; the encoder never sends a key twice.
TEST(OtlpExport, EachAttributeKeyIsSentOnceAndTheRecordedFieldWins) {
  FakeOtlpCollector collector;
  Pipeline pipeline(collector, batches_of(512));
  {
    // These fields have the names of attributes that the trace output adds itself, so each would
    // appear twice if both were kept.
    Span span = ZORVI_SPAN(Level::Info, "agent", "unit", {"thread.id", "mine"},
                           {"busy_ns", "recorded"}, {"code.namespace", "named"});
    auto in_span = span.enter();
    ZORVI_INFO("agent", "event", {"level", "custom"}, {"target", "mine"}, {"code.lineno", 7});
  }
  ASSERT_TRUE(pipeline.processor->shutdown(5s));
  const auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 1u);
  // Looking a key up shows one value only, so the entries are counted to notice a second one.
  const auto count = [](const testkit::Attributes& attributes, std::string_view key) {
    return std::count_if(attributes.begin(), attributes.end(),
                         [&](const auto& kv) { return kv.first == key; });
  };
  // The last two keys were not recorded, which checks that the output's own attributes are still
  // there, once each.
  for (const char* key : {"thread.id", "busy_ns", "code.namespace", "idle_ns", "code.filepath"}) {
    EXPECT_EQ(count(spans[0].attributes, key), 1) << key;
  }
  EXPECT_EQ(spans[0].attribute("thread.id"), Value("mine"));
  EXPECT_EQ(spans[0].attribute("busy_ns"), Value("recorded"));
  EXPECT_EQ(spans[0].attribute("code.namespace"), Value("named"));
  ASSERT_EQ(spans[0].events.size(), 1u);
  const auto& event = spans[0].events[0];
  // `code.namespace` is not a field of this event, so it must come from the trace output.
  for (const char* key : {"level", "target", "code.lineno", "code.namespace"}) {
    EXPECT_EQ(count(event.attributes, key), 1) << key;
  }
  EXPECT_EQ(event.attribute("level"), Value("custom"));
  EXPECT_EQ(event.attribute("target"), Value("mine"));
  EXPECT_EQ(event.attribute("code.lineno"), Value(7));

  // Straight to the encoder, a list with a key twice: the first one goes.
  SpanData data;
  data.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  data.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  // Going past the trace output shows that the encoder drops duplicates on its own: two entries go
  // in, one comes out, and its value is `first`.
  data.attributes = {{"k", "first"}, {"k", "second"}};
  std::vector<testkit::CollectedSpan> decoded;
  std::string error;
  ASSERT_TRUE(testkit::decode_otlp_protobuf(encode_protobuf(Resource{}, "zorvi", {&data, 1}),
                                            decoded, error));
  ASSERT_EQ(decoded.at(0).attributes.size(), 1u);
  EXPECT_EQ(decoded[0].attribute("k"), Value("first"));
}

}  // namespace
}  // namespace zorvi::base::log::otlp
