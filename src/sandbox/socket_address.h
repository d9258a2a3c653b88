// IPv4 socket addresses ("10.0.0.5:5432") of direct network destinations and refused connections.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::base::json {
class Reader;
}  // namespace zorvi::base::json

namespace zorvi::sandbox {

struct SocketAddressV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  bool operator==(const SocketAddressV4&) const = default;
};

// For hashed sets of addresses.
struct SocketAddressV4Hash {
  std::size_t operator()(const SocketAddressV4& address) const {
    std::uint64_t key = address.port;
    for (const std::uint8_t byte : address.ip) key = key << 8 | byte;
    return std::hash<std::uint64_t>{}(key);
  }
};

// Reads the whole of `text` as four dotted decimal numbers 0-255 (one to three digits, no leading
// zero but a lone "0"), ":" and a port of one or more decimal digits up to 65535 (leading zeros
// allowed). Nothing else may stand before, between or after.
std::optional<SocketAddressV4> parse_socket_address(std::string_view text);

// The canonical text: "10.0.0.5:80" (no leading zeros anywhere).
std::string socket_address_to_string(const SocketAddressV4& address);

// The message of a text that `parse_socket_address` refuses.
inline constexpr std::string_view kBadSocketAddress = "invalid IPv4 socket address syntax";

// Reads a JSON text in the form of `parse_socket_address`. Another kind of value fails with
// "invalid type: {found}, expected IPv4 socket address", a text of another form with
// `kBadSocketAddress`.
bool read_json(base::json::Reader& in, SocketAddressV4& out);

}  // namespace zorvi::sandbox
