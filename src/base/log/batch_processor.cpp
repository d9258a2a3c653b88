/*
 * Moves finished spans from the threads that end them to an exporter, by way of a bounded channel
 * drained by one worker. `start` gives the channel's receiving end to the worker and keeps the
 * sending end; `on_end` only tries to send, `run` gathers batches and `export_batch` delivers
 * them. Closing the channel is the stop signal, after which the worker exports what it holds and
 * returns. The counters and the two shutdown flags are shared under `mutex_`, which is not held
 * while the exporter works.
 */
#include "base/log/batch_processor.h"

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvi::base::log::otlp {
namespace {

// The whole text must be one decimal number: "512" gives 512, while "512ms", "-1", "0" and a
// number beyond 64 bits give nullopt, so the caller keeps its default.
std::optional<std::uint64_t> positive_number(const EnvLookup& env, std::string_view name) {
  auto text = env(name);
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

BatchConfig BatchConfig::from_env(const EnvLookup& env) {
  BatchConfig config;
  // A value above these limits (86,400,000 ms, or 16,777,216 spans) is ignored, not cut down to
  // the limit.
  constexpr std::uint64_t kMaxMillis = 24ull * 3600 * 1000;
  constexpr std::uint64_t kMaxCount = 1u << 24;
  if (auto v = positive_number(env, "OTEL_BSP_MAX_QUEUE_SIZE"); v && *v <= kMaxCount) {
    config.max_queue_size = *v;
  }
  if (auto v = positive_number(env, "OTEL_BSP_SCHEDULE_DELAY"); v && *v <= kMaxMillis) {
    config.scheduled_delay = std::chrono::milliseconds(*v);
  }
  if (auto v = positive_number(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v <= kMaxCount) {
    config.max_export_batch_size = *v;
  }
  if (auto v = positive_number(env, "OTEL_BSP_EXPORT_TIMEOUT"); v && *v <= kMaxMillis) {
    config.export_timeout = std::chrono::milliseconds(*v);
  }
  // Comes last because either size may have changed: a queue of 100 with the default batch of 512
  // gives a batch of 100.
  config.max_export_batch_size = std::min(config.max_export_batch_size, config.max_queue_size);
  return config;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config)
    : exporter_(std::move(exporter)), config_(config) {
  // A config need not come from `from_env`, so the bounds are applied again. The queue size is
  // raised to 1 first, as `std::clamp` needs its lower bound to be no greater than its upper one.
  config_.max_queue_size = std::max<std::size_t>(1, config_.max_queue_size);
  config_.max_export_batch_size =
      std::clamp<std::size_t>(config_.max_export_batch_size, 1, config_.max_queue_size);
}

std::expected<std::shared_ptr<BatchSpanProcessor>, std::string> BatchSpanProcessor::start(
    std::shared_ptr<SpanExporter> exporter, BatchConfig config) {
  std::shared_ptr<BatchSpanProcessor> processor(
      new BatchSpanProcessor(std::move(exporter), config));
  auto [tx, rx] = make_channel<SpanData>(processor->config_.max_queue_size);
  processor->queue_ = std::move(tx);
  try {
    // The worker gets a plain pointer because a shared one would keep the processor alive, and the
    // destructor that closes the queue could not run while the worker waits on it.
    BatchSpanProcessor* self = processor.get();
    processor->worker_ = Task(std::string(kBatchProcessorThread),
                              [self, rx = std::move(rx)]() mutable { self->run(std::move(rx)); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the batch processor thread could not start: ") + e.what());
  }
  return processor;
}

BatchSpanProcessor::~BatchSpanProcessor() {
  queue_.close();
  worker_.cancel();
}

void BatchSpanProcessor::on_end(SpanData span) {
  if (!queue_.try_send(std::move(span))) {
    std::lock_guard lock(mutex_);
    ++stats_.dropped;
  }
}

void BatchSpanProcessor::run(Receiver<SpanData> queue) {
  // Setting the flag in a destructor covers an exception leaving `run` as well as a normal return;
  // otherwise `shutdown` would wait out its whole time-out.
  struct Done {
    BatchSpanProcessor* self;
    ~Done() {
      std::lock_guard lock(self->mutex_);
      self->worker_done_ = true;
      self->worker_done_cv_.notify_all();
    }
  } done{this};
  std::vector<SpanData> batch;
  auto deadline = std::chrono::steady_clock::now() + config_.scheduled_delay;
  while (true) {
    auto item = queue.recv_until(deadline);
    if (item) {
      batch.push_back(std::move(*item));
      // A batch that is not yet full leaves the deadline alone, so a slow trickle of spans cannot
      // keep postponing its export.
      if (batch.size() < config_.max_export_batch_size) continue;
    } else if (item.error() == RecvError::Closed) {
      export_batch(batch);
      return;
    }
    export_batch(batch);
    // Counted from the end of the export, so a slow exporter does not leave a deadline that has
    // already passed.
    deadline = std::chrono::steady_clock::now() + config_.scheduled_delay;
  }
}

void BatchSpanProcessor::export_batch(std::vector<SpanData>& batch) {
  if (batch.empty()) return;
  auto result = exporter_->export_spans(batch, config_.export_timeout);
  {
    std::lock_guard lock(mutex_);
    if (result) {
      stats_.exported += batch.size();
    } else {
      ++stats_.failed_batches;
    }
  }
  // Also emptied after a failure: the batch is not sent again, and shows up as one failed batch
  // rather than as a number of spans.
  batch.clear();
}

std::expected<void, ShutdownError> BatchSpanProcessor::shutdown(std::chrono::milliseconds timeout) {
  {
    // Testing and setting the flag under one lock lets a single caller through. The lock is
    // released before the wait because the worker needs it to count its last batch and to report
    // that it is done.
    std::lock_guard lock(mutex_);
    if (shut_down_) {
      return std::unexpected(ShutdownError{ShutdownError::Kind::AlreadyShutdown,
                                           "the trace exporter was already shut down"});
    }
    shut_down_ = true;
  }
  queue_.close();  // the worker exports what is queued, then ends
  bool finished;
  {
    std::unique_lock lock(mutex_);
    // The predicate also covers a worker that ended before this wait began, whose notification
    // would otherwise be missed.
    finished = worker_done_cv_.wait_for(lock, timeout, [&] { return worker_done_; });
  }
  worker_.cancel();  // aborts an export still in flight
  if (!finished) {
    return std::unexpected(ShutdownError{
        ShutdownError::Kind::Timeout,
        "the trace exporter shutdown timed out after " + std::to_string(timeout.count()) + " ms"});
  }
  return {};
}

BatchStats BatchSpanProcessor::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace zorvi::base::log::otlp
