#include "base/retry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Result = std::expected<int, std::string>;

// Records the waits and lets a fake clock move with them.
struct Harness {
  std::vector<nanoseconds> waits;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> failures;
  int calls = 0;

  RetryOptions options(std::uint64_t seed = 42) {
    RetryOptions o;
    o.sleep = [this](nanoseconds d) {
      waits.push_back(d);
      clock += d;
    };
    o.now = [this] { return clock; };
    o.seed = seed;
    return o;
  }
  // An operation that fails `failures_first` times, then answers 7.
  auto failing(int failures_first) {
    return [this, failures_first]() -> Result {
      ++calls;
      if (calls <= failures_first) return std::unexpected("err" + std::to_string(calls));
      return 7;
    };
  }
  auto observer() {
    return [this](const std::string& e, std::uint32_t attempt) {
      failures.push_back(e + "@" + std::to_string(attempt));
    };
  }
};

RetryPolicy policy(nanoseconds base, nanoseconds max, std::uint32_t attempts) {
  return RetryPolicy{base, max, std::nullopt, attempts};
}

// The waits the loop must draw for `seed` and the nominal delays, step by step.
std::vector<nanoseconds> expected_waits(std::uint64_t seed, std::vector<nanoseconds> nominal) {
  std::vector<nanoseconds> out;
  std::uint64_t x = retry::nonzero_seed(seed);
  for (auto n : nominal) {
    x = retry::xorshift(x);
    out.push_back(
        nanoseconds(static_cast<std::int64_t>(x % (static_cast<std::uint64_t>(n.count()) + 1))));
  }
  return out;
}

TEST(Retry, SucceedsOnTheThirdAttemptWithDoublingJitteredWaits) {
  Harness h;
  auto backoff = [](const std::string&) { return RetryVerdict::backoff(); };
  Result r =
      retry_with_backoff(policy(500ms, 30s, 5), h.failing(2), backoff, h.options(), h.observer());
  EXPECT_EQ(r, 7);
  EXPECT_EQ(h.calls, 3);
  EXPECT_EQ(h.failures, (std::vector<std::string>{"err1@1", "err2@2"}));
  EXPECT_EQ(h.waits, expected_waits(42, {500ms, 1s}));
  for (std::size_t i = 0; i < h.waits.size(); ++i)
    EXPECT_LE(h.waits[i], nanoseconds(500ms) * (1 << i));
}

TEST(Retry, YieldsTheLastErrorWhenAttemptsRunOut) {
  Harness h;
  auto backoff = [](const std::string&) { return RetryVerdict::backoff(); };
  Result r =
      retry_with_backoff(policy(500ms, 30s, 3), h.failing(10), backoff, h.options(), h.observer());
  EXPECT_EQ(r, std::unexpected(std::string("err3")));
  EXPECT_EQ(h.waits.size(), 2u);
  EXPECT_EQ(h.failures.size(), 3u);  // the last attempt is reported too
}

TEST(Retry, OneAttemptOrZeroAttemptsAskNoVerdict) {
  for (std::uint32_t attempts : {0u, 1u}) {
    Harness h;
    int asked = 0;
    auto classify = [&](const std::string&) {
      ++asked;
      return RetryVerdict::backoff();
    };
    Result r =
        retry_with_backoff(policy(500ms, 30s, attempts), h.failing(10), classify, h.options());
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(h.waits.empty());
  }
}

TEST(Retry, StopEndsAtOnce) {
  Harness h;
  auto stop = [](const std::string&) { return RetryVerdict::stop(); };
  Result r = retry_with_backoff(policy(500ms, 30s, 5), h.failing(10), stop, h.options());
  EXPECT_EQ(r, std::unexpected(std::string("err1")));
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.waits.empty());
}

TEST(Retry, NamedWaitsAreCappedAndStillDoubleTheDelay) {
  Harness h;
  std::vector<RetryVerdict> verdicts = {RetryVerdict::wait(120s), RetryVerdict::wait(0s),
                                        RetryVerdict::backoff()};
  std::size_t i = 0;
  auto classify = [&](const std::string&) { return verdicts[i++]; };
  retry_with_backoff(policy(500ms, 30s, 4), h.failing(10), classify, h.options(7));
  // 120 s is capped at 30 s; 0 s waits 0; the back-off after two waits is 2 s.
  EXPECT_EQ(h.waits, expected_waits(7, {30s, 0s, 2s}));
  EXPECT_EQ(h.waits[1], 0ns);
}

TEST(Retry, MaxDelayBelowBaseDelayCapsEveryWait) {
  // The first nominal delay is min(base, max) as well.
  Harness h;
  auto backoff = [](const std::string&) { return RetryVerdict::backoff(); };
  retry_with_backoff(policy(10s, 1s, 4), h.failing(10), backoff, h.options(99));
  EXPECT_EQ(h.waits, expected_waits(99, {1s, 1s, 1s}));
}

TEST(Retry, MaxElapsedGivesUpWithoutSleeping) {
  Harness h;
  RetryPolicy p = policy(30s, 30s, 10);
  p.max_elapsed = 1s;
  auto op = [&]() -> Result {
    h.clock += 1ms;
    return std::unexpected("slow");
  };
  auto wait_2s = [](const std::string&) { return RetryVerdict::wait(2s); };
  // A seed whose first draw exceeds 1 s of a 2 s nominal wait.
  std::uint64_t seed = 1;
  while (retry::jittered(retry::xorshift(seed), 2s) < 1s) ++seed;
  retry_with_backoff(p, op, wait_2s, h.options(seed));
  EXPECT_TRUE(h.waits.empty());
}

TEST(Retry, MaxElapsedHoldsForHugeLimitsAndWaits) {
  // Limits and waits near the largest duration: the time spent plus the wait is past any limit, so
  // the loop gives up instead of sleeping; a wait that still ends before the limit is slept.
  constexpr nanoseconds kMax = nanoseconds::max();
  struct Case {
    nanoseconds spent_per_attempt;
    nanoseconds max_elapsed;
    bool sleeps;
  };
  const Case cases[] = {
      {kMax / 2, kMax, false},
      {kMax / 2, kMax - 1ns, false},
      {200s, kMax / 2 + 300s, false},
      {200s, kMax, true},
  };
  // A seed whose first draw of a nominal kMax lies between 3/4 and 7/8 of it: over what is left of
  // every limit above but the last.
  std::uint64_t seed = 1;
  for (;; seed = retry::xorshift(seed)) {
    const nanoseconds draw = retry::jittered(retry::xorshift(seed), kMax);
    if (draw > kMax / 4 * 3 && draw < kMax / 8 * 7) break;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_elapsed.count());
    Harness h;
    RetryPolicy p = policy(kMax, kMax, 2);
    p.max_elapsed = c.max_elapsed;
    auto op = [&]() -> Result {
      h.clock += c.spent_per_attempt;
      return std::unexpected("slow");
    };
    auto wait_long = [](const std::string&) { return RetryVerdict::wait(nanoseconds::max()); };
    retry_with_backoff(p, op, wait_long, h.options(seed));
    EXPECT_EQ(h.waits.size(), c.sleeps ? 1u : 0u);
  }
}

TEST(Retry, SeedHelpers) {
  EXPECT_EQ(retry::nonzero_seed(0), 0x9e3779b97f4a7c15ULL);
  EXPECT_EQ(retry::nonzero_seed(5), 5u);
  EXPECT_NE(retry::jitter_seed(), 0u);
  EXPECT_NE(retry::jitter_seed(), retry::jitter_seed());
  EXPECT_EQ(retry::jittered(12345, 0ns), 0ns);
  EXPECT_EQ(retry::jittered(12345, 100ns), nanoseconds(12345 % 101));
  RetryPolicy p = policy(500ms, 30s, 3);
  EXPECT_EQ(retry::next_delay(20s, p), 30s);
  EXPECT_EQ(retry::next_delay(nanoseconds::max(), policy(1s, nanoseconds::max(), 3)),
            nanoseconds::max());
}

// Every duration a caller may set gives a delay, never an overflow: doubling saturates at both
// ends, and a negative delay waits nothing.
TEST(Retry, ExtremeDelaysSaturate) {
  constexpr nanoseconds kMax = nanoseconds::max();
  constexpr nanoseconds kMin = nanoseconds::min();
  constexpr nanoseconds kHalfMin(std::numeric_limits<std::int64_t>::min() / 2);
  const struct {
    nanoseconds current, base, max, next;
  } cases[] = {
      {kMin, kMin, kMax, kMin},
      {kMin, 0ns, kMax, 0ns},
      {kMin, kMin, kMin, kMin},
      {kHalfMin, kMin, kMax, kMin},
      {kHalfMin - 1ns, kMin, kMax, kMin},
      {kHalfMin + 1ns, kMin, kMax, kMin + 2ns},
      {-1s, 1s, 30s, 1s},
      {-1s, kMin, 30s, -2s},
      {kMax, kMin, kMax, kMax},
      {kMax / 2 + 1ns, kMin, kMax, kMax},
      {kMax / 2, kMin, kMax, kMax - 1ns},
      {kMax, kMax, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry::next_delay(c.current, policy(c.base, c.max, 2)), c.next)
        << c.current.count() << " " << c.base.count() << " " << c.max.count();
  }

  // A whole loop with the smallest delays sleeps nothing between its attempts.
  for (const RetryVerdict verdict : {RetryVerdict::backoff(), RetryVerdict::wait(kMin)}) {
    Harness h;
    const auto answer = [&](const std::string&) { return verdict; };
    EXPECT_EQ(retry_with_backoff(policy(kMin, kMax, 4), h.failing(3), answer, h.options()), 7);
    EXPECT_EQ(h.waits, std::vector<nanoseconds>(3, 0ns));
  }
  Harness h;
  RetryPolicy elapsed = policy(kMin, kMin, 4);
  elapsed.max_elapsed = kMin;
  EXPECT_EQ(retry_with_backoff(
                elapsed, h.failing(3), [](const std::string&) { return RetryVerdict::backoff(); },
                h.options()),
            Result(std::unexpected("err1")));
  EXPECT_TRUE(h.waits.empty());
}

}  // namespace
}  // namespace zorvi::base
