// Structured events and spans: the logging facade every module uses.
//
// Usage:
//
//   #include "base/log/log.h"
//   namespace zorvi::agent {
//   namespace log = base::log;   // inside a namespace: a global alias would clash with ::log
//
//   // An event: level, a fixed target (a string literal), a message and optional fields. The
//   // arguments are evaluated only when the level is enabled for the target.
//   ZORVI_INFO("agent::execution::react", "step finished", {"step", 3}, {"tool", name});
//   ZORVI_DEBUG("agent::execution::react", fmt::format("parsed {} calls", n));
//
//   // A span: opened by the macro, entered with an RAII guard, closed when its last copy dies.
//   // Fields are declared when it opens; `log::empty` declares one to be recorded later. A span
//   // opened while another is current (entered on this task) becomes its child.
//   log::Span span = ZORVI_SPAN(log::Level::Info, "agent::gen_ai_trace::chat_spans", "chat",
//                               {"otel.name", "chat " + model}, {"otel.kind", "client"},
//                               {"error.type", log::empty}, {"otel.status_code", log::empty});
//   {
//     auto entered = span.enter();        // now the task's current span
//     ...                                 // events and spans here fall inside it
//   }                                     // exits
//   if (span.has_field("error.type")) span.record("error.type", "Timeout");
//   // A disabled span (level off for its target) is a no-op: enter/record do nothing.
//
//   // Carrying the current span into a spawned task (a new task starts with none):
//   log::Span parent = log::Span::current();
//   base::Task task("worker", [parent] { auto in = parent.enter(); ... });
//   }  // namespace zorvi::agent
//
// Where the records go is decided by the installed dispatch (telemetry.h installs the program's
// pipeline; capture.h gives tests an in-memory one: `log::Capture capture;` then
// `capture.span("chat")->field("otel.name")`, `capture.events()`, …). Before anything is
// installed, everything is disabled and costs one relaxed atomic load. All of this is
// thread-safe.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvi::base::log {

// Numerically ordered from the least to the most verbose, so `level <= allowed` passes.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// Declares a span field that gets its value later (see Span::record).
struct Empty {};
inline constexpr Empty empty{};

// The value of a field: empty (declared, not recorded), a boolean, a signed or unsigned 64-bit
// integer, a double or a text.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

  Value() = default;
  Value(Empty) {}           // NOLINT(google-explicit-constructor): fields read as {"name", value}
  Value(bool b) : v_(b) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT

  bool is_empty() const { return std::holds_alternative<std::monostate>(v_); }
  // The text, or null when the value is not a text.
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  // The integer when the value is an integer that fits in int64.
  std::optional<std::int64_t> as_int() const;
  const Storage& storage() const { return v_; }

  // Texts as they are, numbers and booleans as JSON writes them, empty as "".
  std::string to_string() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// A named value of an event or span. The name must outlive the call it is passed to (a string
// literal in practice); spans copy it.
struct Field {
  std::string_view name;
  Value value;
};

class Dispatch;
class SpanRecord;

namespace detail {
// Most verbose level any directive of the current dispatch allows (0: nothing installed).
extern std::atomic<int> g_max_level;
// Bumped whenever the current dispatch changes; callsites compare it with their cached answer.
extern std::atomic<std::uint32_t> g_generation;
}  // namespace detail

// One place in the code that logs or opens a span. Built by the macros as a function-local
// static; caches whether its level and target are enabled until the dispatch changes.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target, std::string_view name, const char* file,
                     int line)
      : level_(level), target_(target), name_(name), file_(file), line_(line) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  bool enabled() const noexcept {
    if (static_cast<int>(level_) > detail::g_max_level.load(std::memory_order_relaxed)) {
      return false;
    }
    const std::uint32_t cached = interest_.load(std::memory_order_relaxed);
    if ((cached >> 1) == detail::g_generation.load(std::memory_order_relaxed)) return cached & 1;
    return refresh();
  }

  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  // The span name (empty for events).
  std::string_view name() const { return name_; }
  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  bool refresh() const noexcept;

  Level level_;
  std::string_view target_;
  std::string_view name_;
  const char* file_;
  int line_;
  mutable std::atomic<std::uint32_t> interest_{0};
};

// True when an event of `level` for `target` would be recorded (for dynamic targets; the macros
// are cheaper).
bool enabled(Level level, std::string_view target);

// Records an event with a target that is not a literal. Prefer the macros.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

namespace detail {
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields = {});
}  // namespace detail

// A handle on an open span (copies share it); the span closes when the last handle is gone. A
// default-constructed span is disabled and every operation on it does nothing.
class Span {
 public:
  Span() = default;

  // Opens a span for `site` with its declared fields; its parent is the current span of this
  // task. Use ZORVI_SPAN, which checks the level first.
  static Span open(const Callsite& site, std::initializer_list<Field> fields = {});
  // The span this task is inside (disabled when none).
  static Span current();

  bool is_disabled() const { return state_ == nullptr; }
  // Whether the span declared `name` (recorded or not). False for a disabled span.
  bool has_field(std::string_view name) const;
  // Sets a declared field; a name the span did not declare, or a disabled span, is ignored.
  void record(std::string_view name, Value value) const;
  // The field's current value (empty when unrecorded, undeclared or disabled).
  Value field(std::string_view name) const;
  // Process-unique id (0 for a disabled span).
  std::uint64_t id() const;

  // Makes the span the task's current span until destroyed (on the same thread), and counts the
  // time inside it as busy. Entering a disabled span changes nothing.
  class [[nodiscard]] Entered {
   public:
    explicit Entered(const Span& span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  Entered enter() const { return Entered(*this); }

  // Runs `f` with the span entered.
  template <class F>
  decltype(auto) in_scope(F&& f) const {
    Entered entered(*this);
    return std::forward<F>(f)();
  }

  const std::shared_ptr<SpanRecord>& record_ptr() const { return state_; }

 private:
  explicit Span(std::shared_ptr<SpanRecord> state) : state_(std::move(state)) {}
  std::shared_ptr<SpanRecord> state_;
};

}  // namespace zorvi::base::log

// ZORVI_EVENT(level, target, message, fields...): records an event when `level` is enabled for
// `target`; otherwise neither the message nor the fields are evaluated.
#define ZORVI_EVENT(lvl, target, message, ...)                                                    \
  do {                                                                                            \
    static ::zorvi::base::log::Callsite zorvi_log_site_((lvl), (target), {}, __FILE__, __LINE__); \
    if (zorvi_log_site_.enabled()) {                                                              \
      ::zorvi::base::log::detail::emit(zorvi_log_site_, (message)__VA_OPT__(, {__VA_ARGS__}));    \
    }                                                                                             \
  } while (0)

#define ZORVI_TRACE(target, message, ...) \
  ZORVI_EVENT(::zorvi::base::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORVI_DEBUG(target, message, ...) \
  ZORVI_EVENT(::zorvi::base::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORVI_INFO(target, message, ...) \
  ZORVI_EVENT(::zorvi::base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORVI_WARN(target, message, ...) \
  ZORVI_EVENT(::zorvi::base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZORVI_ERROR(target, message, ...) \
  ZORVI_EVENT(::zorvi::base::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

// ZORVI_SPAN(level, target, name, fields...): a new span (a `log::Span`), disabled when `level` is
// off for `target`, in which case the fields are not evaluated. `name` must be a literal.
#define ZORVI_SPAN(lvl, target, name, ...)                                                 \
  ([&]() -> ::zorvi::base::log::Span {                                                     \
    static ::zorvi::base::log::Callsite zorvi_log_site_((lvl), (target), (name), __FILE__, \
                                                        __LINE__);                         \
    if (!zorvi_log_site_.enabled()) return {};                                             \
    return ::zorvi::base::log::Span::open(zorvi_log_site_ __VA_OPT__(, {__VA_ARGS__}));    \
  }())
