// Bytes from the operating system's cryptographically secure random source.
//
// Everything that names a channel or a secret (UUIDs, terminal ids, sign-in states, boundaries)
// draws from here, never from a seeded user-space generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

namespace zorvi::base {

// Fills `out` completely (short reads and interruptions are retried). Fails only when the
// system refuses (for example a kernel without the call).
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out);

// `count` fresh random bytes.
std::expected<std::vector<std::uint8_t>, std::error_code> random_bytes(std::size_t count);

}  // namespace zorvi::base
