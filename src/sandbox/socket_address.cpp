/*
 * Converts IPv4 socket addresses between text, struct and JSON. The accepted syntax is decided in
 * parse_socket_address alone; the JSON reader checks the token's kind, then hands it the string.
 */
#include "sandbox/socket_address.h"

#include <fmt/format.h>

#include "base/json/reader.h"
#include "sandbox/host_pattern.h"
#include "sandbox/policy_keys.h"

namespace zorvi::sandbox {

std::optional<SocketAddressV4> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip_text = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // The octet loop below has no bounds checks of its own: it relies on this test for four parts of
  // at most 255.
  if (!is_ipv4_address(ip_text) || port_text.empty()) return std::nullopt;

  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so port never passes 655359 and a long run of digits cannot
    // overflow it.
    if (port > 65535) return std::nullopt;
  }

  SocketAddressV4 address;
  address.port = static_cast<std::uint16_t>(port);
  std::size_t part = 0;
  unsigned value = 0;
  for (char c : ip_text) {
    if (c == '.') {
      address.ip[part++] = static_cast<std::uint8_t>(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  // No dot follows the last number, so it is stored here.
  address.ip[part] = static_cast<std::uint8_t>(value);
  return address;
}

std::string socket_address_to_string(const SocketAddressV4& address) {
  return fmt::format("{}.{}.{}.{}:{}", address.ip[0], address.ip[1], address.ip[2], address.ip[3],
                     address.port);
}

bool read_json(base::json::Reader& in, SocketAddressV4& out) {
  if (in.at_null()) return keys::refuse_null(in, keys::kSocketAddress);
  base::json::Token token;
  if (!in.peek(token)) return false;
  if (token != base::json::Token::kString) return in.fail_invalid_type(keys::kSocketAddress);
  std::string text;
  if (!in.read_string(text)) return false;
  const auto address = parse_socket_address(text);
  if (!address) return in.fail(std::string(kBadSocketAddress));
  // Assigned only after a full parse, so out keeps its old value on failure.
  out = *address;
  return true;
}

}  // namespace zorvi::sandbox
