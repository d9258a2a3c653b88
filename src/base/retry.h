// Retrying an operation that may fail for passing reasons, with jittered exponential back-off.
//
// `retry_with_backoff` calls the operation; on an error it asks the caller's `classify` for a
// verdict (stop, back off, or wait a duration the caller names, such as a server's retry-after
// count), waits a random time between 0 and the nominal delay (full jitter), and tries again,
// within `max_attempts` and, when set, `max_elapsed`. The nominal delay starts at
// min(base_delay, max_delay) and doubles after every wait up to `max_delay`. The loop knows nothing
// of the errors it handles and logs nothing itself: a caller that wants a warning per failed
// attempt passes `on_error`, which sees every failure (the last one too) before any decision.
//
// Waiting goes through `RetryOptions::sleep` (default: base::sleep_for, which throws Cancelled
// when the task is stopped); tests inject a sleeper, a clock and a seed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

namespace zorvi::base {

struct RetryPolicy {
  std::chrono::nanoseconds base_delay{0};
  std::chrono::nanoseconds max_delay{0};
  // No retry is started whose wait would end at or after this time from the loop's start.
  std::optional<std::chrono::nanoseconds> max_elapsed;
  // Attempts in all, the first included; 0 counts as 1.
  std::uint32_t max_attempts = 1;
};

// The caller's answer for one error.
struct RetryVerdict {
  enum class Kind { Stop, Backoff, After };
  Kind kind = Kind::Stop;
  std::chrono::nanoseconds after{0};  // for After; capped at max_delay

  static RetryVerdict stop() { return {Kind::Stop, {}}; }
  static RetryVerdict backoff() { return {Kind::Backoff, {}}; }
  static RetryVerdict wait(std::chrono::nanoseconds d) { return {Kind::After, d}; }
};

struct RetryOptions {
  // Waits the given time. Default: base::sleep_for on the current task.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // The monotonic clock. Default: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The generator's seed (0 is replaced as by `retry::nonzero_seed`). Default: retry::jitter_seed.
  std::optional<std::uint64_t> seed;
};

namespace retry {

// A fresh seed that is never 0 and differs between loops, threads and processes.
std::uint64_t jitter_seed();
// `seed`, or the 64-bit golden-ratio constant 0x9e3779b97f4a7c15 in place of 0.
std::uint64_t nonzero_seed(std::uint64_t seed);
// One step of the xorshift generator (shifts 13, 7, 17).
std::uint64_t xorshift(std::uint64_t x);
// The actual wait for the generator value `x` and nominal delay `nominal`: x mod (n + 1) ns.
std::chrono::nanoseconds jittered(std::uint64_t x, std::chrono::nanoseconds nominal);
// The next nominal delay: max(min(2 * current, max), min(base, max)); doubling saturates at the
// largest and the smallest duration. A negative delay waits nothing.
std::chrono::nanoseconds next_delay(std::chrono::nanoseconds current, const RetryPolicy& policy);

void default_sleep(std::chrono::nanoseconds d);

}  // namespace retry

// The default `on_error`: ignores failures.
struct IgnoreRetryErrors {
  template <class E>
  void operator()(const E&, std::uint32_t) const {}
};

// Runs `operation` (returning std::expected<T, E>) until it succeeds, `classify(const E&)` answers
// Stop, the attempts are used up or the next wait would pass `max_elapsed`; yields the success or
// the error of the last attempt. `on_error(const E&, attempt)` is called for every failed attempt
// before anything is decided.
template <class Operation, class Classify, class OnError = IgnoreRetryErrors>
auto retry_with_backoff(const RetryPolicy& policy, Operation&& operation, Classify&& classify,
                        const RetryOptions& options = {}, OnError&& on_error = {})
    -> decltype(operation()) {
  using Clock = std::chrono::steady_clock;
  const auto now = [&] { return options.now ? options.now() : Clock::now(); };
  const std::uint32_t allowed = std::max<std::uint32_t>(policy.max_attempts, 1);
  const Clock::time_point start = now();
  std::chrono::nanoseconds current = std::min(policy.base_delay, policy.max_delay);
  std::uint64_t x = retry::nonzero_seed(options.seed ? *options.seed : retry::jitter_seed());

  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = operation();
    if (result) return result;
    on_error(result.error(), attempt);
    if (attempt >= allowed) return result;
    const RetryVerdict verdict = classify(result.error());
    std::chrono::nanoseconds nominal;
    switch (verdict.kind) {
      case RetryVerdict::Kind::Stop:
        return result;
      case RetryVerdict::Kind::Backoff:
        nominal = current;
        break;
      case RetryVerdict::Kind::After:
        nominal = std::min(verdict.after, policy.max_delay);
        break;
    }
    x = retry::xorshift(x);
    const std::chrono::nanoseconds wait = retry::jittered(x, nominal);
    if (policy.max_elapsed) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::max(now() - start, Clock::duration::zero()));
      // Compared as "wait >= what is left" so that a huge wait or limit cannot overflow the sum.
      if (elapsed >= *policy.max_elapsed || wait >= *policy.max_elapsed - elapsed) {
        return result;
      }
    }
    if (options.sleep) {
      options.sleep(wait);
    } else {
      retry::default_sleep(wait);
    }
    current = retry::next_delay(current, policy);
  }
}

}  // namespace zorvi::base
