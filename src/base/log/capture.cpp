/*
 * Keeps events and spans in memory so that tests can query them. A `Capture` installs a dispatch
 * whose one output is a `Recorder`, which copies each record into strings of its own as it
 * arrives. Logging threads write while the test reads, so both lists sit behind the recorder's
 * mutex. Queries work on snapshots: their results outlive `clear`, but do not show fields recorded
 * or spans closed afterwards.
 */
#include "base/log/capture.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace zorvi::base::log {
namespace {

Value find_field(const std::vector<std::pair<std::string, Value>>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  return {};
}

}  // namespace

Value CapturedSpan::field(std::string_view name) const { return find_field(fields, name); }

// Tells a declared field without a value from an undeclared one; `field` returns an empty Value
// for both.
bool CapturedSpan::has_field(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

Value CapturedEvent::field(std::string_view name) const { return find_field(fields, name); }

// The views in an EventRecord are valid only during the call, hence the copies. They are built
// before the lock is taken, so logging threads hold each other up only for the `push_back`.
class Capture::Recorder : public Output {
 public:
  void on_event(const EventRecord& e) override {
    CapturedEvent event;
    event.level = e.level;
    event.target = std::string(e.target);
    event.message = std::string(e.message);
    for (const auto& f : e.fields) event.fields.emplace_back(std::string(f.name), f.value);
    event.span = e.span ? e.span->id() : 0;
    event.thread_name = std::string(e.thread.name);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  void on_span_open(const SpanRecord& s) override {
    CapturedSpan span;
    span.id = s.id();
    span.parent = s.parent() ? s.parent()->id() : 0;
    span.name = std::string(s.name());
    span.target = std::string(s.target());
    span.level = s.level();
    span.fields = s.fields();
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(span));
  }

  void on_span_record(const SpanRecord& s, std::string_view field, const Value& value) override {
    std::lock_guard lock(mutex_);
    // A span removed by `clear` while still open is no longer found, and its later values and its
    // closing are ignored.
    if (CapturedSpan* span = find(s.id())) {
      for (auto& f : span->fields) {
        if (f.first == field) f.second = value;
      }
    }
  }

  void on_span_close(const SpanRecord& s, const SpanTiming&, std::chrono::system_clock::time_point,
                     const ThreadInfo&) override {
    std::lock_guard lock(mutex_);
    if (CapturedSpan* span = find(s.id())) span->closed = true;
  }

  // The plain `auto` return type drops references, so a callback that returns one of the lists
  // yields a copy made while the lock is held.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(events_, spans_);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    spans_.clear();
  }

 private:
  // Call with `mutex_` held, and use the pointer only until it is released: another `push_back`
  // may move the spans. The search runs backwards because a span being updated tends to be a
  // recent one.
  CapturedSpan* find(std::uint64_t id) {
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpan> spans_;
};

Capture::Capture(std::string_view directives) : recorder_(std::make_shared<Recorder>()) {
  auto filter = Filter::parse(directives);
  // Thrown before anything is installed, so a bad directive leaves the current dispatch as it was.
  if (!filter) throw std::invalid_argument(filter.error());
  auto dispatch = std::make_shared<Dispatch>(std::move(*filter),
                                             std::vector<std::shared_ptr<Output>>{recorder_});
  scope_ = std::make_unique<DispatchScope>(std::move(dispatch));
}

// Members go in reverse order, so `scope_` puts the previous dispatch back before `recorder_` is
// released. A span still open holds its dispatch, and through it the recorder, so its close still
// has somewhere to go.
Capture::~Capture() = default;

std::vector<CapturedEvent> Capture::events() const {
  return recorder_->read([](const auto& events, const auto&) { return events; });
}

std::vector<CapturedEvent> Capture::events_with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  // The loop runs over a temporary copy, so moving elements out does not touch the recorder.
  for (auto& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

std::vector<CapturedSpan> Capture::spans() const {
  return recorder_->read([](const auto&, const auto& spans) { return spans; });
}

std::vector<CapturedSpan> Capture::spans_named(std::string_view name) const {
  std::vector<CapturedSpan> out;
  for (auto& s : spans()) {
    if (s.name == name) out.push_back(std::move(s));
  }
  return out;
}

std::optional<CapturedSpan> Capture::span(std::string_view name) const {
  auto named = spans_named(name);
  if (named.empty()) return std::nullopt;
  return std::move(named.front());
}

std::optional<CapturedSpan> Capture::span_by_id(std::uint64_t id) const {
  // Zero means "no parent", so looking up a root's parent ends here.
  if (id == 0) return std::nullopt;
  for (auto& s : spans()) {
    if (s.id == id) return std::move(s);
  }
  return std::nullopt;
}

std::optional<CapturedSpan> Capture::parent_of(const CapturedSpan& span) const {
  return span_by_id(span.parent);
}

std::vector<std::string> Capture::ancestry(const CapturedSpan& span) const {
  std::vector<std::string> names{span.name};
  // With "chat" (parent 2) and "react.step" (id 2, parent 0) the result is "chat", "react.step". A
  // parent that was not captured ends the walk too.
  for (auto p = parent_of(span); p; p = parent_of(*p)) names.push_back(p->name);
  return names;
}

void Capture::clear() { recorder_->clear(); }

}  // namespace zorvi::base::log
