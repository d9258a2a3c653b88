/*
 * Reads positive numbers and durations from environment variables. Each step narrows the one
 * before: text becomes a 64-bit number, zero or unreadable text becomes the fallback, and a
 * duration is capped at kNoLimit. Nothing is reported, so a mistyped setting behaves like an unset
 * one.
 */
#include "model/provider_settings.h"

#include <algorithm>
#include <limits>
#include <string>

#include "os/env.h"

namespace zorvi::model {

std::optional<std::uint64_t> parse_setting_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently: with value
    // 1844674407370955161 a digit 5 passes and gives the 64-bit maximum, while 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t env_positive_u64(std::string_view name, std::uint64_t fallback) {
  const std::optional<std::string> text = os::env_var(name);
  if (!text) return fallback;
  const std::optional<std::uint64_t> value = parse_setting_u64(*text);
  return value && *value != 0 ? *value : fallback;
}

std::chrono::milliseconds env_duration_ms(std::string_view name, std::uint64_t fallback_ms) {
  const std::uint64_t ms = env_positive_u64(name, fallback_ms);
  const auto max = static_cast<std::uint64_t>(kNoLimit.count());
  // The cap comes before the cast, so the signed count cannot turn negative.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max)));
}

ServingTimeouts ServingTimeouts::from_env() {
  ServingTimeouts t;
  t.connect = env_duration_ms("ZORVI_PROVIDER_CONNECT_TIMEOUT_MS", 10000);
  t.total = env_duration_ms("ZORVI_PROVIDER_TIMEOUT_MS", 330000);
  t.read = env_duration_ms("ZORVI_PROVIDER_READ_TIMEOUT_MS", 120000);
  return t;
}

}  // namespace zorvi::model
