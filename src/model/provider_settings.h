// Numeric settings of the serving provider, read from ZORVI_PROVIDER_* variables once when the
// provider is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvi::model {

// A setting's number: decimal digits with at most one leading "+", no blanks, within 64 bits.
// (Also the rule for a server's retry-after count.)
std::optional<std::uint64_t> parse_setting_u64(std::string_view text);

// The variable's number under `parse_setting_u64`; unset, unreadable and 0 give `fallback`.
std::uint64_t env_positive_u64(std::string_view name, std::uint64_t fallback);
// The longest time limit or delay a setting can give (about 73 years): it still fits every clock
// and duration it is added to or converted into (nanoseconds included), so a larger setting
// saturates to "no limit" instead of wrapping around to none at all.
inline constexpr std::chrono::milliseconds kNoLimit =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max() / 4);

// The same, as milliseconds, at most kNoLimit.
std::chrono::milliseconds env_duration_ms(std::string_view name, std::uint64_t fallback_ms);

// The time-outs of the provider's two clients.
struct ServingTimeouts {
  std::chrono::milliseconds connect{10000};  // both clients
  std::chrono::milliseconds total{330000};   // whole calls: sending to the end of the body
  std::chrono::milliseconds read{120000};    // streamed calls: each wait for data

  // ZORVI_PROVIDER_CONNECT_TIMEOUT_MS, ZORVI_PROVIDER_TIMEOUT_MS, ZORVI_PROVIDER_READ_TIMEOUT_MS.
  static ServingTimeouts from_env();
};

}  // namespace zorvi::model
