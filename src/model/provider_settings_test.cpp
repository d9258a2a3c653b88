// Tests of the serving provider's settings from the environment.
#include "model/provider_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"

namespace zorvi::model {
namespace {

using testkit::ScopedEnv;

// Pins the parser's grammar and its upper edge: the 64-bit maximum is accepted and one more is
// refused. The date form of retry-after must give none, because the same parser reads that header.
TEST(ParseSettingU64, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"five", std::nullopt},
      {"5s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_setting_u64(c.text), c.value) << c.text;
}

// Every rejected text must behave like an unset variable. The fallback 3 differs from the accepted
// values 5 and 1, so a case cannot pass by accident.
TEST(EnvPositiveU64, UnreadableAndZeroGiveTheDefault) {
  const char* name = "ZORVI_PROVIDER_MAX_ATTEMPTS";
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3}, {"0", 3}, {"-1", 3}, {" 5", 3},   {"word", 3},
      {"+5", 5},         {"1", 1}, {"", 3},   {"\xff", 3},
  };
  for (const auto& c : cases) {
    // A nullopt case stands for an unset variable; the guard is rebuilt each round, so every case
    // sets its own state.
    ScopedEnv env(name, c.value);
    EXPECT_EQ(env_positive_u64(name, 3), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(ServingTimeouts, FromEnvironmentWithDefaults) {
  // The three variables get a readable value, no value and a zero, so one call shows both the
  // override and two ways back to a default.
  ScopedEnv total("ZORVI_PROVIDER_TIMEOUT_MS", "1500");
  ScopedEnv connect("ZORVI_PROVIDER_CONNECT_TIMEOUT_MS", std::nullopt);
  ScopedEnv read("ZORVI_PROVIDER_READ_TIMEOUT_MS", "0");
  const ServingTimeouts t = ServingTimeouts::from_env();
  EXPECT_EQ(t.total, std::chrono::milliseconds(1500));
  EXPECT_EQ(t.connect, std::chrono::milliseconds(10000));
  EXPECT_EQ(t.read, std::chrono::milliseconds(120000));
}

// Huge settings saturate to a limit that every later conversion and sum can hold: as
// nanoseconds (retry delays) and added to a clock's reading (time-outs) it stays in the future.
TEST(EnvDurationMs, HugeValuesSaturateToNoLimit) {
  for (const char* text : {"10000000000000", "9223372036854775807", "18446744073709551615"}) {
    ScopedEnv total("ZORVI_PROVIDER_TIMEOUT_MS", text);
    const std::chrono::milliseconds ms = env_duration_ms("ZORVI_PROVIDER_TIMEOUT_MS", 1);
    // kNoLimit is 2305843009213 ms, below the smallest input of 10000000000000 ms, so the minimum
    // is kNoLimit for all three texts.
    EXPECT_EQ(ms, std::min(kNoLimit, std::chrono::milliseconds(10000000000000))) << text;
    // This conversion multiplies by 1000000, which would overflow for an uncapped 10000000000000
    // ms.
    const std::chrono::nanoseconds ns = ms;
    EXPECT_GT(ns, std::chrono::hours(24 * 365)) << text;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(now + ms, now) << text;
  }
}

}  // namespace
}  // namespace zorvi::model
