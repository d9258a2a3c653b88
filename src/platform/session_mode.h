// The coding session's mode: how freely the agent may change files and run commands.
// A value type over the three modes; it converts to its enumeration, so it can be switched on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvi::platform {

class SessionMode {
 public:
  enum Value : std::uint8_t { Plan = 0, Manual = 1, Auto = 2 };

  constexpr SessionMode(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }    // NOLINT(google-explicit-constructor)

  // The mode a word names: white space trimmed at both ends, ASCII letters compared without
  // case ("plan", "manual", "auto"). Any other word, the empty text included, names none.
  static std::optional<SessionMode> parse(std::string_view text);

  // "plan", "manual" or "auto".
  std::string_view word() const;

 private:
  Value value_;
};

}  // namespace zorvi::platform
