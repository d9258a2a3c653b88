// A look over TOML text before it goes to the TOML library, for what the library cannot take.
//
// The library builds one nested table per part of a dotted key and recurses through them, so a key
// of tens of thousands of parts (a 100 KB line) exhausts the stack; and it keeps integers as
// signed 64-bit values, so counts between 2^63 and 2^64-1 (which our writers print) are refused.
// `scan_toml` reads the text once, in linear time, skipping strings and comments as TOML does:
// it refuses dotted keys of more than `max_depth` parts and arrays or inline tables nested deeper
// than `max_depth`, and (when asked) replaces every integer value outside the signed 64-bit range,
// in any TOML notation, by "0" padded with blanks to the same length, noting its place and value,
// so that the library parses the rest and the reader can take the real value back by the
// integer's place.
// Places are those the library reports: 1-based lines and 1-based columns counted in characters,
// after a leading byte-order mark (which the library drops unseen).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvi::base::text {

inline constexpr std::size_t kMaxTomlDepth = 128;

struct TomlPlace {
  std::size_t line = 1;
  std::size_t column = 1;
  auto operator<=>(const TomlPlace&) const = default;
};

// An integer value that the library cannot hold.
struct TomlWideInteger {
  // The value, when it lies between 2^63 and 2^64-1.
  std::optional<std::uint64_t> value;
  // The value in decimal with its sign ("18446744073709551616", "-9223372036854775809"). A
  // magnitude beyond 128 bits written in hexadecimal, octal or binary keeps that notation, its
  // prefix and digits without underscores, since its decimal form is not worth the work.
  std::string text;
  bool operator==(const TomlWideInteger&) const = default;
};

struct TomlScanned {
  // The text for the library: the input, with the wide integers replaced when asked.
  std::string text;
  // The replaced integers by their place.
  std::map<TomlPlace, TomlWideInteger> wide_integers;
};

struct TomlScanFault {
  TomlPlace place;
  std::string message;  // "dotted key with more than 128 parts", "nesting deeper than 128"
};

std::expected<TomlScanned, TomlScanFault> scan_toml(std::string_view text,
                                                    bool replace_wide_integers,
                                                    std::size_t max_depth = kMaxTomlDepth);

}  // namespace zorvi::base::text
