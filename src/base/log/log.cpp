/*
 * Carries events and spans from the code that logs to the outputs of the current dispatch. The
 * registry chooses that dispatch, the innermost scope or else the global default, and `publish`
 * copies its highest level and a new generation number into atomics, so that a refused call can
 * return early and cached callsite answers can be recognised as stale. A `Span` is a handle on a
 * shared `SpanRecord`; its parent is the task's current span when it is opened, and it closes when
 * the last reference goes. Exceptions thrown while an event is emitted or a span is opened or
 * closed are swallowed here.
 */
#include "base/log/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "base/log/dispatch.h"
#include "base/sync/task.h"
#include "base/sync/task_local.h"

namespace zorvi::base::log {

namespace detail {
// Zero until a dispatch is published, so the early level check refuses everything before that.
std::atomic<int> g_max_level{0};
std::atomic<std::uint32_t> g_generation{1};
}  // namespace detail

namespace {

// `mutex` guards `global` and `scopes`; `current` is atomic so that logging threads need not take
// the mutex. They load a shared pointer, which keeps the dispatch alive for the rest of the call
// even if its scope ends meanwhile.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const Dispatch> global;
  std::vector<std::shared_ptr<const Dispatch>> scopes;
  std::atomic<std::shared_ptr<const Dispatch>> current;
};

// Never destroyed: threads may log while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Called with the registry lock held. The dispatch is published before the generation moves, so
// a callsite that sees the new generation also sees the new dispatch.
void publish(Registry& r) {
  std::shared_ptr<const Dispatch> now = r.scopes.empty() ? r.global : r.scopes.back();
  const int max_level = now ? now->filter().max_level() : 0;
  r.current.store(std::move(now));
  detail::g_max_level.store(max_level, std::memory_order_relaxed);
  std::uint32_t next = detail::g_generation.load(std::memory_order_relaxed) + 1;
  // After 0x7fffffff comes 0x80000000, whose low 31 bits are zero, so the count restarts at 1.
  if ((next & 0x7fffffffu) == 0) next = 1;  // the cache keeps 31 bits; 0 means "not cached"
  // This release store pairs with the acquire load in `Callsite::refresh`.
  detail::g_generation.store(next & 0x7fffffffu, std::memory_order_release);
}

// Never freed, like the registry, so a thread that logs during exit still finds the slot.
const TaskLocal<Span>& current_span_slot() {
  static TaskLocal<Span>* slot = new TaskLocal<Span>;
  return *slot;
}

// Returns an owning pointer so that the record cannot close while the caller uses it; null outside
// any span.
std::shared_ptr<SpanRecord> current_span_record() {
  const Span* span = current_span_slot().get();
  return span ? span->record_ptr() : nullptr;
}

// Each thread has its own engine, seeded once, so no lock is needed. Zero is drawn again, which
// keeps trace and span ids from being all zero bytes.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  std::uint64_t v = 0;
  while (v == 0) v = engine();
  return v;
}

template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& bytes) {
  // A 16-byte id takes two draws, each stored low byte first; the test on `i + j` cuts the last
  // draw short when N is not a multiple of 8.
  for (std::size_t i = 0; i < N; i += 8) {
    const std::uint64_t v = random_u64();
    for (std::size_t j = 0; j < 8 && i + j < N; ++j)
      bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
}

// Starts at 1 because `Span::id` returns 0 for a disabled span.
std::atomic<std::uint64_t> g_next_span_id{1};
std::atomic<std::uint64_t> g_next_thread_number{1};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

// Only the two integer kinds convert: a bool, double or string gives nullopt, and so does an
// unsigned value above 9223372036854775807 rather than wrapping to a negative one.
std::optional<std::int64_t> Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::string Value::to_string() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
      char buf[32];
      // Without a precision, `to_chars` writes the shortest text that reads back as the same
      // double, such as "0.1"; that takes at most 24 characters, so the buffer is large enough.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v_);
}

bool Callsite::refresh() const noexcept {
  // The generation must be read before the dispatch. If a new dispatch is published in between,
  // the answer is stored under the old generation and is seen as stale; the other order could file
  // an old answer under the new number.
  const std::uint32_t generation = detail::g_generation.load(std::memory_order_acquire);
  auto dispatch = current_dispatch();
  const bool on = dispatch && dispatch->enabled(level_, target_);
  // The low bit is the answer and the rest the generation: generation 5 gives 11 when enabled and
  // 10 when not.
  interest_.store((generation << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
  return on;
}

bool enabled(Level level, std::string_view target) {
  // Refuses most disabled calls with one atomic load, before the shared pointer is touched.
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  auto dispatch = current_dispatch();
  return dispatch && dispatch->enabled(level, target);
}

namespace {

void emit_record(const Dispatch& dispatch, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields, const char* file,
                 int line) {
  // The record handed to the outputs holds only a raw pointer to the span, and this local keeps it
  // valid until the last output returns.
  auto span = current_span_record();
  EventRecord record{dispatch.now(),
                     level,
                     target,
                     message,
                     std::span<const Field>(fields.begin(), fields.size()),
                     span.get(),
                     current_thread(),
                     file,
                     line};
  for (const auto& output : dispatch.outputs()) output->on_event(record);
}

}  // namespace

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return;
  try {
    auto dispatch = current_dispatch();
    if (!dispatch || !dispatch->enabled(level, target)) return;
    emit_record(*dispatch, level, target, message, fields, nullptr, 0);
  } catch (...) {
    // Logging never fails the caller.
  }
}

namespace detail {

// Unlike `event`, this does not check level or target, so the caller must have decided that the
// site is enabled.
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
  try {
    auto dispatch = current_dispatch();
    if (!dispatch) return;
    emit_record(*dispatch, site.level(), site.target(), message, fields, site.file(), site.line());
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace detail

// ---- threads ----

ThreadInfo current_thread() {
  thread_local const std::uint64_t number = g_next_thread_number.fetch_add(1);
  // Threads that are not tasks report the default name "main"; only the process's main thread
  // really has it.
  thread_local const bool main_thread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  ThreadInfo info;
  info.name = this_task::name();
  info.number = number;
  info.named = !(info.name.empty() || (info.name == "main" && !main_thread));
  if (!info.named) info.name = {};
  return info;
}

// ---- spans ----

SpanRecord::SpanRecord(const Callsite& site, std::initializer_list<Field> fields,
                       std::shared_ptr<SpanRecord> parent, std::shared_ptr<const Dispatch> dispatch)
    : site_(site),
      id_(g_next_span_id.fetch_add(1)),
      parent_(std::move(parent)),
      dispatch_(std::move(dispatch)),
      start_(dispatch_->now()),
      last_change_(std::chrono::steady_clock::now()) {
  // A child takes over its parent's trace id, so a whole tree shares the one drawn at its root.
  // Holding `parent_` also means that a parent's record cannot close before its children's.
  if (parent_) {
    trace_id_ = parent_->trace_id_;
  } else {
    fill_random(trace_id_);
  }
  fill_random(span_id_);
  fields_.reserve(fields.size());
  for (const auto& f : fields) fields_.emplace_back(std::string(f.name), f.value);
}

// Uses the dispatch saved at opening, so the close reaches the same outputs as the open even if
// another dispatch is current by now. The timing is taken first, so that the work of closing is
// not counted in it. An exception leaving a destructor would end the process, hence the catch.
SpanRecord::~SpanRecord() {
  try {
    const SpanTiming timing = finish_timing();
    const auto now = dispatch_->now();
    const ThreadInfo thread = current_thread();
    for (const auto& output : dispatch_->outputs())
      output->on_span_close(*this, timing, now, thread);
  } catch (...) {
    // Closing a span never throws.
  }
}

std::vector<std::pair<std::string, Value>> SpanRecord::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

bool SpanRecord::has_field(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return f.first == name; });
}

Value SpanRecord::field(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& f : fields_) {
    if (f.first == name) return f.second;
  }
  return {};
}

bool SpanRecord::record(std::string_view name, Value value) {
  {
    // The lock covers only the change. It must be free again when the outputs are called, because
    // they may read this record's fields, which takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const auto& f) { return f.first == name; });
    if (it == fields_.end()) return false;
    it->second = value;
  }
  try {
    for (const auto& output : dispatch_->outputs()) output->on_span_record(*this, name, value);
  } catch (...) {
  }
  return true;
}

void SpanRecord::enter() {
  std::lock_guard lock(mutex_);
  // Nested entries, or entries from several threads, count as one busy stretch: only the first
  // ends the idle time, and only the last matching `exit` ends the busy time.
  if (entered_++ == 0) {
    const auto now = std::chrono::steady_clock::now();
    idle_ += now - last_change_;
    last_change_ = now;
  }
}

void SpanRecord::exit() {
  std::lock_guard lock(mutex_);
  if (--entered_ == 0) {
    const auto now = std::chrono::steady_clock::now();
    busy_ += now - last_change_;
    last_change_ = now;
  }
}

SpanTiming SpanRecord::finish_timing() {
  std::lock_guard lock(mutex_);
  // The stretch still running goes to idle or busy depending on whether the span is entered.
  // Opened at 0 ms, entered at 2, left at 5 and closed at 9, a span has 3 ms busy and 2 + 4 = 6 ms
  // idle.
  const auto now = std::chrono::steady_clock::now();
  (entered_ == 0 ? idle_ : busy_) += now - last_change_;
  last_change_ = now;
  return SpanTiming{busy_, idle_};
}

// Does not consult the filter; without a dispatch the handle is disabled. If an output throws, the
// new record is destroyed during unwinding, which reports its close, and the caller gets a
// disabled handle.
Span Span::open(const Callsite& site, std::initializer_list<Field> fields) {
  try {
    auto dispatch = current_dispatch();
    if (!dispatch) return {};
    auto record = std::make_shared<SpanRecord>(site, fields, current_span_record(), dispatch);
    for (const auto& output : dispatch->outputs()) output->on_span_open(*record);
    return Span(std::move(record));
  } catch (...) {
    return {};
  }
}

// The copy shares the record, so holding it keeps the span open.
Span Span::current() {
  const Span* span = current_span_slot().get();
  return span ? *span : Span();
}

bool Span::has_field(std::string_view name) const { return state_ && state_->has_field(name); }

void Span::record(std::string_view name, Value value) const {
  if (state_) state_->record(name, std::move(value));
}

Value Span::field(std::string_view name) const { return state_ ? state_->field(name) : Value(); }

std::uint64_t Span::id() const { return state_ ? state_->id() : 0; }

// Keeps its own reference so that `exit` has a record to work on whatever happens to the caller's
// handle. On destruction `exit` runs first, then `scope` ends, and `record` is released last,
// because members are destroyed in reverse order.
struct Span::Entered::Impl {
  explicit Impl(const Span& span) : record(span.record_ptr()), scope(current_span_slot(), span) {
    record->enter();
  }
  ~Impl() { record->exit(); }
  std::shared_ptr<SpanRecord> record;
  TaskLocal<Span>::Scope scope;
};

Span::Entered::Entered(const Span& span) {
  // `Impl` uses the record without a null check, so a disabled span gets none, and entering it
  // leaves the current span unchanged.
  if (!span.is_disabled()) impl_ = std::make_unique<Impl>(span);
}

Span::Entered::~Entered() = default;

// ---- dispatch ----

Dispatch::Dispatch(Filter filter, std::vector<std::shared_ptr<Output>> outputs, WallClock clock)
    : filter_(std::move(filter)), outputs_(std::move(outputs)), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point Dispatch::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::expected<void, std::string> set_global_default(std::shared_ptr<const Dispatch> dispatch) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.global) return std::unexpected("a global default trace dispatcher has already been set");
  r.global = std::move(dispatch);
  // While a scope is open it stays current, and the new default takes effect once the last scope
  // has ended.
  publish(r);
  return {};
}

DispatchScope::DispatchScope(std::shared_ptr<const Dispatch> dispatch)
    : dispatch_(std::move(dispatch)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.scopes.push_back(dispatch_);
  publish(r);
}

DispatchScope::~DispatchScope() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Searched from the back so that, if one dispatch is in several scopes, the newest entry goes.
  // `base()` points one element past its reverse iterator, so `std::next(it).base()` is the entry
  // itself.
  auto it = std::find(r.scopes.rbegin(), r.scopes.rend(), dispatch_);
  if (it != r.scopes.rend()) r.scopes.erase(std::next(it).base());
  publish(r);
}

std::shared_ptr<const Dispatch> current_dispatch() { return registry().current.load(); }

// Divides by 1000 until the number fits three digits: 1,234,567 ns becomes 1234.567 µs, then
// 1.234567 ms, written "1.23ms".
std::string format_duration(std::chrono::nanoseconds d) {
  static constexpr std::array<std::string_view, 4> kUnits{"ns", "µs", "ms", "s"};
  double t = static_cast<double>(d.count());
  for (std::string_view unit : kUnits) {
    int decimals = -1;
    // The limits sit where rounding would add a digit: 9.996 with two decimals would read "10.00",
    // so it takes one decimal and reads "10.0".
    if (t < 9.995) {
      decimals = 2;
    } else if (t < 99.95) {
      decimals = 1;
    } else if (t < 999.5) {
      decimals = 0;
    }
    if (decimals >= 0) {
      char buf[48];
      auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, decimals);
      return std::string(buf, r.ptr) + std::string(unit);
    }
    // Seconds are the last unit and are not divided, so 1500 s leaves the loop unchanged and is
    // written below as "1500s".
    if (unit != "s") t /= 1000.0;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr) + "s";
}

}  // namespace zorvi::base::log
