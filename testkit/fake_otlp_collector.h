// A fake OTLP/HTTP trace collector on 127.0.0.1 (any free port) for tests of the trace exporter.
//
// It accepts POSTs on every path, decodes ExportTraceServiceRequest bodies (protobuf or OTLP/JSON,
// gzip or plain) and keeps what it received. It can answer an error status, or stall requests
// until released (to test time-outs and full queues):
//
//   testkit::FakeOtlpCollector collector;
//   … export to collector.url() …
//   ASSERT_TRUE(collector.wait_for_requests(1));
//   auto spans = collector.spans();
//   EXPECT_EQ(spans[0].name, "chat m1");
//   EXPECT_EQ(spans[0].attribute("gen_ai.request.model"), log::Value("m1"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "testkit/fake_server.h"

namespace zorvi::testkit {

using Attributes = std::vector<std::pair<std::string, base::log::Value>>;

struct CollectedEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  Attributes attributes;
  base::log::Value attribute(std::string_view key) const;
};

struct CollectedSpan {
  std::string trace_id;        // lower-case hex
  std::string span_id;         // lower-case hex
  std::string parent_span_id;  // empty for a root span
  std::string name;
  int kind = 0;  // OTLP numbers: 1 internal, 2 server, 3 client, 4 producer, 5 consumer
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<CollectedEvent> events;
  std::uint32_t dropped_events = 0;
  int status_code = 0;  // 0 unset, 1 ok, 2 error
  std::string status_message;
  std::string scope;
  Attributes resource;

  // Empty when absent.
  base::log::Value attribute(std::string_view key) const;
  base::log::Value resource_attribute(std::string_view key) const;
};

struct CollectedRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  bool gzip = false;                           // the body arrived gzip-compressed
  std::string error;                           // set when the body could not be decoded
  std::vector<CollectedSpan> spans;
  std::string header(std::string_view lower_name) const;
};

class FakeOtlpCollector {
 public:
  FakeOtlpCollector();
  ~FakeOtlpCollector();
  FakeOtlpCollector(const FakeOtlpCollector&) = delete;
  FakeOtlpCollector& operator=(const FakeOtlpCollector&) = delete;

  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "/v1/traces") const { return server_.url(path); }

  // Status of later answers (200 by default).
  void set_status(int status);
  // Later requests wait (after being counted as arrived) until release() or destruction.
  void stall();
  void release();

  // Wait until so many requests arrived / were fully handled; false on time-out.
  bool wait_for_arrivals(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<CollectedRequest> requests() const;
  // The spans of every handled request, in arrival order.
  std::vector<CollectedSpan> spans() const;

 private:
  Reply handle(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  int status_ = 200;
  bool stalled_ = false;
  std::size_t arrivals_ = 0;
  std::vector<CollectedRequest> requests_;
  FakeServer server_;  // last: destroyed first, while the handler's state is still alive
};

// Decodes an ExportTraceServiceRequest (protobuf). Fails with a short reason.
bool decode_otlp_protobuf(std::string_view body, std::vector<CollectedSpan>& spans,
                          std::string& error);
// Decodes the OTLP/JSON form of the same request.
bool decode_otlp_json(std::string_view body, std::vector<CollectedSpan>& spans, std::string& error);

}  // namespace zorvi::testkit
