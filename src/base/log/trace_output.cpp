/*
 * Collects the events of each open span and hands the finished span to the batch processor when it
 * closes. Opening a span creates an entry in a map keyed by span id, events are added to that
 * entry, and closing removes it and combines it with the span's own fields and timing. One mutex
 * guards the map and is held only for the map work; building attributes and calling the processor
 * happen outside it.
 */
#include "base/log/trace_output.h"

#include <algorithm>
#include <cstring>

#include "base/text/ascii.h"

namespace zorvi::base::log::otlp {
namespace {

constexpr std::size_t kMaxEventsPerSpan = 128;

// Case does not matter, so "CLIENT" gives Client. An unknown kind falls back to Internal.
SpanKind parse_kind(std::string_view kind) {
  static constexpr std::pair<std::string_view, SpanKind> kKinds[] = {
      {"client", SpanKind::Client},     {"server", SpanKind::Server},
      {"producer", SpanKind::Producer}, {"consumer", SpanKind::Consumer},
      {"internal", SpanKind::Internal},
  };
  for (const auto& [name, value] : kKinds) {
    if (text::equals_ignore_ascii_case(kind, name)) return value;
  }
  return SpanKind::Internal;
}

// Adds what the output itself knows about a span or event, unless a recorded field already took
// the key: OTLP wants each key once, and the recorded field wins.
void add_unless_recorded(std::vector<KeyValue>& attributes, std::string_view key, Value value) {
  // Only attributes already in the list are compared, so recorded fields must be added before the
  // output's own keys.
  for (const KeyValue& kv : attributes) {
    if (kv.key == key && !kv.value.is_empty()) return;
  }
  attributes.push_back({std::string(key), std::move(value)});
}

void add_location(std::vector<KeyValue>& attributes, const char* file, int line,
                  std::string_view target) {
  // Without a file there is no meaningful line number either, so both keys are left out and only
  // the namespace is added.
  if (file != nullptr) {
    add_unless_recorded(attributes, "code.filepath", std::string(source_path(file)));
  }
  add_unless_recorded(attributes, "code.namespace", std::string(target));
  if (file != nullptr)
    add_unless_recorded(attributes, "code.lineno", static_cast<std::int64_t>(line));
}

}  // namespace

std::string_view source_path(const char* file) {
  std::string_view path(file);
  // The last "/src/" counts: "/home/src/app/src/base/a.cpp" gives "src/base/a.cpp". A path without
  // it is returned whole. The result points into file, which must not be null.
  const std::size_t src = path.rfind("/src/");
  if (src != std::string_view::npos) return path.substr(src + 1);
  return path;
}

TraceOutput::TraceOutput(std::shared_ptr<BatchSpanProcessor> processor)
    : processor_(std::move(processor)) {}

void TraceOutput::on_span_open(const SpanRecord& span) {
  // The thread is noted at opening because the span may close on another one; on_span_close
  // ignores the thread it is given.
  const ThreadInfo thread = current_thread();
  Pending pending;
  pending.thread_number = thread.number;
  pending.thread_name = std::string(thread.name);
  std::lock_guard lock(mutex_);
  pending_[span.id()] = std::move(pending);
}

void TraceOutput::on_event(const EventRecord& event) {
  if (event.span == nullptr) return;
  // The event is copied in full before the lock is taken, which keeps the locked part short.
  SpanEvent span_event;
  span_event.time = event.time;
  span_event.name = std::string(event.message);
  for (const auto& field : event.fields) {
    span_event.attributes.push_back({std::string(field.name), field.value});
  }
  add_unless_recorded(span_event.attributes, "level", std::string(level_name(event.level)));
  add_unless_recorded(span_event.attributes, "target", std::string(event.target));
  add_location(span_event.attributes, event.file, event.line, event.target);
  std::lock_guard lock(mutex_);
  auto it = pending_.find(event.span->id());
  // An event whose span has no entry, for instance because it has already closed, is dropped
  // without being counted.
  if (it == pending_.end()) return;
  // The first 128 events are kept. The 129th and later ones only raise the counter, which is
  // exported with the span.
  if (it->second.events.size() >= kMaxEventsPerSpan) {
    ++it->second.dropped_events;
    return;
  }
  it->second.events.push_back(std::move(span_event));
}

void TraceOutput::on_span_close(const SpanRecord& span, const SpanTiming& timing,
                                std::chrono::system_clock::time_point time, const ThreadInfo&) {
  Pending pending;
  {
    // Moving the entry out and erasing it under one lock means a span is exported at most once per
    // opening: a second close finds nothing and returns.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(span.id());
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  SpanData data;
  data.trace_id = span.trace_id();
  data.span_id = span.span_id();
  // A root span leaves the parent id at its default.
  if (span.parent() != nullptr) data.parent_span_id = span.parent()->span_id();
  data.name = std::string(span.name());
  data.start = span.start_time();
  data.end = time;
  // Fields can come in any order, so the description waits here until the loop has settled the
  // status. It is used only with Error.
  std::string status_description;
  for (auto& [name, value] : span.fields()) {
    if (value.is_empty()) continue;
    if (name == "otel.name") {
      data.name = value.to_string();
    } else if (name == "otel.kind") {
      data.kind = parse_kind(value.to_string());
    } else if (name == "otel.status_code") {
      const std::string code = value.to_string();
      // Any code other than "error" or "ok", in either case, leaves the status at its default.
      if (text::equals_ignore_ascii_case(code, "error")) {
        data.status = StatusCode::Error;
      } else if (text::equals_ignore_ascii_case(code, "ok")) {
        data.status = StatusCode::Ok;
      }
    } else if (name == "otel.status_description") {
      status_description = value.to_string();
    } else {
      data.attributes.push_back({std::move(name), std::move(value)});
    }
  }
  if (data.status == StatusCode::Error) data.status_message = std::move(status_description);
  // The recorded fields come first; what the output adds itself goes after, under keys no
  // recorded field took.
  add_location(data.attributes, span.site().file(), span.site().line(), span.target());
  add_unless_recorded(data.attributes, "thread.id",
                      static_cast<std::int64_t>(pending.thread_number));
  // An unnamed thread is exported with its number alone.
  if (!pending.thread_name.empty()) {
    add_unless_recorded(data.attributes, "thread.name", pending.thread_name);
  }
  add_unless_recorded(data.attributes, "busy_ns", static_cast<std::int64_t>(timing.busy.count()));
  add_unless_recorded(data.attributes, "idle_ns", static_cast<std::int64_t>(timing.idle.count()));
  data.events = std::move(pending.events);
  data.dropped_events = pending.dropped_events;
  // The lock was released above, so a slow processor does not hold up threads that are opening
  // spans or adding events.
  processor_->on_end(std::move(data));
}

}  // namespace zorvi::base::log::otlp
