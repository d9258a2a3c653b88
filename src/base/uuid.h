// UUIDs (RFC 9562): random version 4 and time-ordered version 7, their text forms and parsing.
//
// The canonical text is 36 lower-case characters, hex groups of 8-4-4-4-12 joined by "-".
// Version-7 ids carry the Unix time in milliseconds in their top 48 bits and are strictly
// increasing within this process (a 12-bit counter orders ids made in the same millisecond), so
// comparing their bytes in order sorts them by creation. Random bits come from the OS source
// (base/random.h); if it fails, making an id throws std::system_error with the message
// "could not retrieve random bytes for uuid: {system error}" (a broken invariant, not an error
// value: the source does not fail on a working system).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zorvi::base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  static Uuid new_v7();

  // Reads the usual text forms, hex digits in any case: hyphenated (8-4-4-4-12), simple (32
  // digits), braced ("{" hyphenated "}") and URN ("urn:uuid:" hyphenated). The error text says
  // what was wrong.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The version nibble (4, 7, …; 0 for nil).
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == Uuid(); }

  // The canonical 36-character form.
  std::string to_string() const;
  // The 32 lower-case hex digits without hyphens.
  std::string simple() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// A new version-4 UUID in its canonical text form.
std::string new_uuid_string();

}  // namespace zorvi::base

template <>
struct std::hash<zorvi::base::Uuid> {
  std::size_t operator()(const zorvi::base::Uuid& id) const noexcept;
};
