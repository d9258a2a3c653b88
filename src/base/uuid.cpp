/*
 * Makes, reads and prints 16-byte UUIDs. Both generators fill all the bytes with random data first
 * and then overwrite the fixed fields; version 7 also draws on a process-wide clock behind a
 * mutex, which keeps its ids increasing. Parsing strips an optional wrapper, checks characters,
 * then group lengths, and only then converts digits, so the conversion needs no checks of its own.
 */
#include "base/uuid.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "base/random.h"
#include "base/text/ascii.h"
#include "base/text/hex.h"

namespace zorvi::base {
namespace {

void fill_or_throw(std::span<std::uint8_t> out) {
  if (auto filled = fill_random(out); !filled) {
    throw std::system_error(filled.error(), "could not retrieve random bytes for uuid");
  }
}

// Overwrites the top four bits of byte 6 and the top two of byte 8, keeping the rest. It must run
// after those bytes have their final content.
void set_version_and_variant(Uuid::Bytes& b, int version) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
}

// The version-7 clock: the last millisecond used and the counter within it. The counter starts
// at a random value below 0x800 so that at least 2048 ids fit in one millisecond before the
// timestamp is moved on by one (borrowed from the future, which keeps the order).
struct V7Clock {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint16_t counter = 0;
};

// A function-local static is initialised once even when several threads make their first id
// together.
V7Clock& v7_clock() {
  static V7Clock clock;
  return clock;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes b;
  fill_or_throw(b);
  set_version_and_variant(b, 4);
  return Uuid(b);
}

Uuid Uuid::new_v7() {
  Bytes b;
  fill_or_throw(b);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 would give a negative count, which would turn into a huge
  // unsigned one; it is held at 0 instead.
  const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  std::uint64_t ms;
  std::uint16_t counter;
  {
    V7Clock& clock = v7_clock();
    std::lock_guard lock(clock.mutex);
    // When the clock stands still, steps back or lags behind borrowed time, the stored millisecond
    // is kept and the counter moves on, so order does not depend on the system clock.
    if (now_ms > clock.last_ms) {
      clock.last_ms = now_ms;
      // Reuses the random bytes 6 and 7 as the starting count; they are overwritten below anyway.
      clock.counter = static_cast<std::uint16_t>(((b[6] << 8) | b[7]) & 0x7FF);
    } else if (++clock.counter > 0xFFF) {
      ++clock.last_ms;
      clock.counter = 0;
    }
    ms = clock.last_ms;
    counter = clock.counter;
  }
  // Writes the low 48 bits with the highest byte first, so that comparing bytes compares times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // The counter is at most 0xFFF, so its top four bits fit the low half of byte 6 and the version
  // can take the other half.
  b[6] = static_cast<std::uint8_t>(counter >> 8);
  b[7] = static_cast<std::uint8_t>(counter & 0xFF);
  set_version_and_variant(b, 7);
  return Uuid(b);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (text::starts_with_ignore_ascii_case(body, "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}') || body.size() < 2) {
      return std::unexpected("invalid format: a braced UUID must end with `}`");
    }
    body = body.substr(1, body.size() - 2);
  }

  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '-' && hex_value(c) < 0) {
      // body is still a view into text, so the pointer difference is the length of the stripped
      // prefix. The position is 1-based in the caller's text: the first character after
      // "urn:uuid:" is 10.
      const std::size_t at = static_cast<std::size_t>(body.data() - text.data()) + i + 1;
      const bool printable = c >= 0x20 && c < 0x7F;
      std::string found = printable ? std::string("`") + c + "`" : std::string("a byte");
      return std::unexpected("invalid character: expected [0-9a-fA-F-], found " + found + " at " +
                             std::to_string(at));
    }
  }

  std::vector<std::string_view> groups;
  for (std::size_t start = 0;;) {
    const std::size_t dash = body.find('-', start);
    // Empty groups are kept, so a doubled or trailing hyphen counts towards the number of groups.
    // Empty text gives one empty group and fails the length check below.
    groups.push_back(body.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (groups.size() == 1) {
    if (body.size() != 32) {
      return std::unexpected("invalid length: expected 32 hex digits, found " +
                             std::to_string(body.size()));
    }
  } else if (groups.size() == 5) {
    static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g].size() != kLengths[g]) {
        return std::unexpected("invalid group length in group " + std::to_string(g + 1) +
                               ": expected " + std::to_string(kLengths[g]) + ", found " +
                               std::to_string(groups[g].size()));
      }
    }
  } else {
    return std::unexpected("invalid group count: expected 5, found " +
                           std::to_string(groups.size()));
  }

  Bytes b{};
  std::size_t n = 0;
  for (const std::string_view group : groups) {
    // The accepted group lengths are all even and add up to 32 digits, so i + 1 stays inside the
    // group and n ends at 16.
    for (std::size_t i = 0; i < group.size(); i += 2, ++n) {
      b[n] = static_cast<std::uint8_t>(hex_value(group[i]) << 4 | hex_value(group[i + 1]));
    }
  }
  return Uuid(b);
}

std::string Uuid::to_string() const {
  const std::string hex = simple();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // These are digit positions, before hyphens are added; in the output the hyphens land at 8,
    // 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

std::string Uuid::simple() const { return text::hex_lower(bytes_); }

std::string new_uuid_string() { return Uuid::new_v4().to_string(); }

}  // namespace zorvi::base

std::size_t std::hash<zorvi::base::Uuid>::operator()(const zorvi::base::Uuid& id) const noexcept {
  // The bytes are random (v4) or random after the timestamp (v7): fold all of them.
  std::size_t h = 0;
  // Unsigned arithmetic wraps on overflow, which is harmless here. Equal ids have equal bytes and
  // so equal hashes, as unordered containers require.
  for (const std::uint8_t b : id.bytes()) h = h * 131 + b;
  return h;
}
