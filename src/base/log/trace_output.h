// The output that turns closed spans and their events into OpenTelemetry spans for the batch
// processor.
//
// A span becomes one exported span: its name is the field `otel.name` when recorded (else the
// span's name), its kind `otel.kind` ("client", "server", "producer", "consumer", "internal"),
// its status `otel.status_code` ("ok" or "error") with `otel.status_description` as the error
// text; its other recorded fields become attributes, with the source location (`code.filepath`,
// `code.namespace`, `code.lineno`), the opening thread (`thread.id`, `thread.name`) and the
// busy and idle time in nanoseconds (`busy_ns`, `idle_ns`). Events inside a span become its span
// events (name = message; attributes = fields, `level`, `target` and the source location), at
// most 128 per span; events outside any span are not exported.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/log/batch_processor.h"
#include "base/log/dispatch.h"

namespace zorvi::base::log::otlp {

class TraceOutput : public Output {
 public:
  explicit TraceOutput(std::shared_ptr<BatchSpanProcessor> processor);

  void on_event(const EventRecord& event) override;
  void on_span_open(const SpanRecord& span) override;
  void on_span_close(const SpanRecord& span, const SpanTiming& timing,
                     std::chrono::system_clock::time_point time, const ThreadInfo& thread) override;

 private:
  struct Pending {
    std::uint64_t thread_number = 0;
    std::string thread_name;
    std::vector<SpanEvent> events;
    std::uint32_t dropped_events = 0;
  };

  std::shared_ptr<BatchSpanProcessor> processor_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Pending> pending_;
};

// Path of a source file from its "src/" folder on ("src/base/log/log.cpp"), as it is exported.
std::string_view source_path(const char* file);

}  // namespace zorvi::base::log::otlp
