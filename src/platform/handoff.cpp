/*
 * Makes the random state of a hand-off and serves a loopback listener until a request brings that
 * state back. For each connection wait_for_callback has read_request collect the body, parses it,
 * compares the state and checks the token; the first step that fails picks the answer. After a
 * connection is accepted it returns only if the state matched, with the callback or the token's
 * error; other outcomes lead back to accept until the overall deadline.
 */
#include "platform/handoff.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "base/json/record.h"
#include "base/random.h"
#include "base/text/ascii.h"
#include "base/text/hex.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "platform/config.h"
#include "platform/loopback.h"

namespace zorvi::platform {

std::string new_handoff_state() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = base::fill_random(bytes); !filled) {
    throw std::system_error(filled.error(), "could not retrieve random bytes for the hand-off");
  }
  return base::text::hex_lower(bytes);
}

namespace handoff {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadPiece = 1024;
constexpr std::string_view kBlankLine = "\r\n\r\n";

// The number of white-space separated words of `line`, counting up to `enough`.
std::size_t count_words(std::string_view line, std::size_t enough) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size() && words < enough;) {
    const auto c = base::text::decode_char(line, i);
    // Bytes that do not decode count as part of a word, not as a blank.
    const bool blank = c.valid && base::text::is_white_space(c.value);
    if (!blank && !in_word) ++words;
    in_word = !blank;
    i += c.length;
  }
  return words;
}

// The value of a Content-Length header: an unsigned decimal number, a leading "+" allowed;
// anything else (empty, not a number, too large) counts as 0.
std::uint64_t content_length_value(std::string_view value) {
  // from_chars takes no "+" itself, so one is removed first: "+12" gives 12, while "++12" still
  // starts with a sign and gives 0.
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be used up: "12 34" stops at the blank and gives 0 rather than 12.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return 0;
  return n;
}

// The body length the head announces; none when the head has no method and target.
std::optional<std::uint64_t> body_length(std::string_view head_bytes) {
  // A head that is not UTF-8 is treated as empty text, which has no method and target, so the
  // request is refused by the word count below.
  const std::string_view head = base::text::is_valid_utf8(head_bytes) ? head_bytes : "";
  const auto lines = base::text::lines(head);
  if (lines.empty() || count_words(lines.front(), 2) < 2) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = base::text::trim(lines[i].substr(0, colon));
    // The first Content-Length header decides; later ones are not looked at.
    if (base::text::equals_ignore_ascii_case(name, "content-length")) {
      return content_length_value(base::text::trim(lines[i].substr(colon + 1)));
    }
  }
  return 0;
}

// Reads one request and returns its body; none when the request cannot be read.
std::optional<std::string> read_request(os::TcpStream& connection, Clock::time_point deadline,
                                        Clock::duration read_limit) {
  std::string received;
  std::optional<std::size_t> head_end;
  std::size_t wanted = 0;
  std::array<char, kReadPiece> piece;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Each wait ends at the read limit or at the request's deadline, whichever is earlier, so a
    // client that sends a byte now and then still runs out of time.
    auto n = connection.read_some(piece, std::min(now + read_limit, deadline));
    if (!n || *n == 0) return std::nullopt;
    received.append(piece.data(), *n);
    if (!head_end) {
      // The search covers all bytes received so far, because the blank line may be split between
      // two reads.
      const auto blank = received.find(kBlankLine);
      if (blank == std::string::npos) {
        if (received.size() > kMaxHeadBytes) return std::nullopt;
        continue;
      }
      head_end = blank;
      const auto length = body_length(std::string_view(received).substr(0, blank));
      // The length is checked before it enters the sum below, so neither the cast nor the addition
      // can overflow.
      if (!length || *length > kMaxBodyBytes) return std::nullopt;
      // With the blank line at offset 40 and a length of 10, wanted is 40 + 4 + 10 = 54; the body
      // is then the 10 bytes from offset 44, and bytes beyond 54 are dropped.
      wanted = blank + kBlankLine.size() + static_cast<std::size_t>(*length);
    }
    if (received.size() >= wanted) {
      return received.substr(*head_end + kBlankLine.size(), wanted - *head_end - kBlankLine.size());
    }
  }
}

bool same_state(std::string_view given, std::string_view expected) {
  // The sizes must agree first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Answers and closes the connection; a failed write changes nothing.
void answer(os::TcpStream& connection, int status, std::string_view reason, std::string_view body,
            const Limits& limits) {
  (void)loopback::respond(connection, status, reason, body, limits.write);
  connection.shutdown();
}

}  // namespace

bool read_json(base::json::Reader& r, CliCallback& x) {
  // The order of these calls is also the order of the array form, so moving a field changes what
  // an array body means.
  return base::json::RecordReader(r, "CliCallback")
      .field("token", x.token)
      .optional("email", x.email)
      .field("state", x.state)
      .read();
}

ClientResult<CliCallback> wait_for_callback(os::TcpListener& listener, std::string_view state,
                                            std::chrono::milliseconds limit, const Limits& limits) {
  const auto start = Clock::now();
  const auto deadline =
      limit >= Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
  for (;;) {
    // Tested before each accept, so a run of wrong requests cannot stretch the wait, and an accept
    // that ran into the deadline ends here on the next round.
    if (Clock::now() >= deadline)
      return std::unexpected(ClientError::other(std::string(kTimedOut)));
    auto accepted = listener.accept(deadline);
    if (!accepted) return std::unexpected(ClientError::io("accept: " + accepted.error().message()));
    if (!*accepted) continue;  // the deadline passed
    os::TcpStream& connection = **accepted;

    const auto accepted_at = Clock::now();
    // A request may not outlast the whole wait: with 3 s left, the default 20 s shrink to 3 s.
    const auto request_deadline = std::min(accepted_at + limits.request, deadline);
    const auto read_limit = std::min<Clock::duration>(limits.read, deadline - accepted_at);
    auto body = read_request(connection, request_deadline, read_limit);
    if (!body) {
      answer(connection, 400, "Bad Request", "bad handoff request", limits);
      continue;
    }
    auto callback = base::json::parse_record<CliCallback>(*body);
    if (!callback) {
      answer(connection, 400, "Bad Request", "invalid JSON", limits);
      continue;
    }
    if (!same_state(callback->state, state)) {
      answer(connection, 403, "Forbidden", "state mismatch", limits);
      continue;
    }
    // The token is looked at only after the state has matched; otherwise a request with another
    // state could end the wait with a bad token.
    if (auto usable = check_token(callback->token, "the browser handed over"); !usable) {
      answer(connection, 400, "Bad Request", "invalid token", limits);
      return std::unexpected(std::move(usable.error()));
    }
    answer(connection, 200, "OK", "ok", limits);
    return std::move(*callback);
  }
}

}  // namespace handoff
}  // namespace zorvi::platform
