// The batch span processor: finished spans are queued without blocking and exported in batches
// by one worker task, "OpenTelemetry.Traces.BatchProcessor".
//
// A batch is exported when it holds `max_export_batch_size` spans or `scheduled_delay` after the
// last export, whichever comes first. The queue holds at most `max_queue_size` spans: a span
// that finds it full is dropped (and counted). `shutdown` exports what is still queued, waiting
// at most its time-out, then stops the worker (an export in flight is aborted); a second
// shutdown answers AlreadyShutdown. Spans handed in after shutdown are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/otlp.h"
#include "base/log/otlp_exporter.h"
#include "base/sync/channel.h"
#include "base/sync/task.h"

namespace zorvi::base::log::otlp {

inline constexpr std::string_view kBatchProcessorThread = "OpenTelemetry.Traces.BatchProcessor";

struct BatchConfig {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds scheduled_delay{5000};
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};

  // Defaults overridden by OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY,
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE and OTEL_BSP_EXPORT_TIMEOUT (invalid or zero values keep the
  // default); the batch size never exceeds the queue size.
  static BatchConfig from_env(const EnvLookup& env);
};

struct ShutdownError {
  enum class Kind { AlreadyShutdown, Timeout };
  Kind kind;
  std::string message;  // "the trace exporter was already shut down" / "… timed out after {n} ms"
};

struct BatchStats {
  std::uint64_t dropped = 0;         // spans refused because the queue was full or shut down
  std::uint64_t exported = 0;        // spans in batches the exporter accepted
  std::uint64_t failed_batches = 0;  // batches the exporter failed
};

class BatchSpanProcessor {
 public:
  // Starts the worker; fails with the reason when its thread cannot be started.
  static std::expected<std::shared_ptr<BatchSpanProcessor>, std::string> start(
      std::shared_ptr<SpanExporter> exporter, BatchConfig config);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues a finished span; never blocks.
  void on_end(SpanData span);
  std::expected<void, ShutdownError> shutdown(std::chrono::milliseconds timeout);
  BatchStats stats() const;

 private:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config);
  void run(Receiver<SpanData> queue);
  void export_batch(std::vector<SpanData>& batch);

  std::shared_ptr<SpanExporter> exporter_;
  BatchConfig config_;
  Sender<SpanData> queue_;
  Task worker_;

  mutable std::mutex mutex_;
  std::condition_variable worker_done_cv_;
  bool worker_done_ = false;
  bool shut_down_ = false;
  BatchStats stats_;
};

}  // namespace zorvi::base::log::otlp
