/*
 * Writes each byte as two table lookups, one per nibble.
 */
#include "base/text/hex.h"

namespace zorvi::base::text {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  // Read as unsigned, a byte from 0x80 up keeps its shifted index within 0 to 15.
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zorvi::base::text
