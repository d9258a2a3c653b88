// Where events and spans go: a dispatch is a filter plus a list of outputs.
//
// One dispatch is current for the whole process: the global default (installed once, by
// telemetry::init_once) unless a `DispatchScope` overrides it (tests, through log::Capture).
// Outputs are called on the thread that logs, possibly from many threads at once, so they must be
// thread-safe; they must not log themselves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/filter.h"
#include "base/log/log.h"

namespace zorvi::base::log {

// The logging thread: its name (absent for an unnamed thread) and a process-unique number
// (1, 2, … in order of first use; written "ThreadId(n)").
struct ThreadInfo {
  std::string_view name;
  bool named = false;
  std::uint64_t number = 0;
};
ThreadInfo current_thread();

// Time spent inside a span (entered) and open but not entered.
struct SpanTiming {
  std::chrono::nanoseconds busy{0};
  std::chrono::nanoseconds idle{0};
};

// The shared state of one open span, as outputs see it. Name, target, level, ids and parent are
// fixed; fields change through Span::record and are read under the record's own lock.
class SpanRecord {
 public:
  using TraceId = std::array<std::uint8_t, 16>;
  using SpanId = std::array<std::uint8_t, 8>;

  SpanRecord(const Callsite& site, std::initializer_list<Field> fields,
             std::shared_ptr<SpanRecord> parent, std::shared_ptr<const Dispatch> dispatch);
  ~SpanRecord();  // closes the span: outputs see on_span_close
  SpanRecord(const SpanRecord&) = delete;
  SpanRecord& operator=(const SpanRecord&) = delete;

  std::uint64_t id() const { return id_; }
  const SpanRecord* parent() const { return parent_.get(); }
  std::string_view name() const { return site_.name(); }
  std::string_view target() const { return site_.target(); }
  Level level() const { return site_.level(); }
  const Callsite& site() const { return site_; }
  const TraceId& trace_id() const { return trace_id_; }
  const SpanId& span_id() const { return span_id_; }
  std::chrono::system_clock::time_point start_time() const { return start_; }

  // Declared fields in declaration order; unrecorded ones hold an empty Value.
  std::vector<std::pair<std::string, Value>> fields() const;
  bool has_field(std::string_view name) const;
  Value field(std::string_view name) const;
  // False when `name` is not declared.
  bool record(std::string_view name, Value value);

  void enter();
  void exit();

 private:
  SpanTiming finish_timing();

  const Callsite& site_;
  std::uint64_t id_;
  std::shared_ptr<SpanRecord> parent_;
  std::shared_ptr<const Dispatch> dispatch_;
  TraceId trace_id_{};
  SpanId span_id_{};
  std::chrono::system_clock::time_point start_;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> fields_;
  int entered_ = 0;
  std::chrono::steady_clock::time_point last_change_;
  std::chrono::nanoseconds busy_{0};
  std::chrono::nanoseconds idle_{0};
};

// One event as outputs see it; valid only during the call.
struct EventRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanRecord* span = nullptr;  // the current span, if any
  ThreadInfo thread;
  const char* file = nullptr;  // source location, when known
  int line = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void on_event(const EventRecord& event) = 0;
  virtual void on_span_open(const SpanRecord& /*span*/) {}
  virtual void on_span_record(const SpanRecord& /*span*/, std::string_view /*field*/,
                              const Value& /*value*/) {}
  // Called once, when the last handle is gone. `time` is the closing time; the thread is the one
  // that dropped the last handle.
  virtual void on_span_close(const SpanRecord& /*span*/, const SpanTiming& /*timing*/,
                             std::chrono::system_clock::time_point /*time*/,
                             const ThreadInfo& /*thread*/) {}
};

// Writes one finished line of text (with its line break) somewhere.
using LineSink = std::function<void(std::string_view line)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Dispatch {
 public:
  Dispatch(Filter filter, std::vector<std::shared_ptr<Output>> outputs, WallClock clock = {});

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  const Filter& filter() const { return filter_; }
  std::chrono::system_clock::time_point now() const;
  const std::vector<std::shared_ptr<Output>>& outputs() const { return outputs_; }

 private:
  Filter filter_;
  std::vector<std::shared_ptr<Output>> outputs_;
  WallClock clock_;
};

// Installs `dispatch` as the process's default, once. Fails with "a global default trace
// dispatcher has already been set" when one is installed.
std::expected<void, std::string> set_global_default(std::shared_ptr<const Dispatch> dispatch);

// Makes `dispatch` current for the whole process while alive (scopes nest; the innermost wins).
// For tests: create and destroy on one thread, not concurrently with other scopes.
class [[nodiscard]] DispatchScope {
 public:
  explicit DispatchScope(std::shared_ptr<const Dispatch> dispatch);
  ~DispatchScope();
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  std::shared_ptr<const Dispatch> dispatch_;
};

// The current dispatch (null when nothing is installed).
std::shared_ptr<const Dispatch> current_dispatch();

// "1.23ms"-style text of a duration (three significant digits), as in the close event.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace zorvi::base::log
