// The error of reading or writing JSON, shared by every reader and writer in the program.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zorvi::base::json {

// A message and the place where reading stopped. `line` counts from 1 and `column` counts the
// bytes of that line up to and including the byte at which reading stopped; line 0 means the
// error has no place (writing, or reading a value already held in memory).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone when there is no place.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using Result = std::expected<T, JsonError>;

}  // namespace zorvi::base::json

template <>
struct fmt::formatter<zorvi::base::json::JsonError> : fmt::formatter<std::string_view> {
  auto format(const zorvi::base::json::JsonError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
