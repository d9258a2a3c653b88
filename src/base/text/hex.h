// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvi::base::text {

// Two lower-case hex digits per byte, high nibble first: {0x00, 0xAB, 0xFF} gives "00abff".
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace zorvi::base::text
