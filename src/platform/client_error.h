// The platform client's error, which is also the error every command hands back to the entry
// point. Its display text is the last line a user sees when a command fails ("zorvi: {}").
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"

namespace zorvi::platform {

class ClientError {
 public:
  enum class Kind {
    Http,              // transport, time-out, request building, an answer that cannot be read
    Server,            // the platform answered with a status outside 200-299
    Io,                // local file work
    NotAuthenticated,  // the fixed text for a missing sign-in
    Other,             // any other failure with a message of its own
  };

  // `error` is the HTTP layer's own text ("operation timed out", "error decoding response body");
  // `cause` says more for logs and tests and is not shown (the reader's message of an answer
  // that did not decode, say).
  static ClientError http(std::string error, std::string cause = {});
  static ClientError server(std::uint16_t status, std::string body);
  static ClientError io(std::string message);
  static ClientError not_authenticated();
  static ClientError other(std::string message);

  Kind kind() const { return kind_; }
  // The status of a Server error; 0 for the other kinds.
  std::uint16_t status() const { return status_; }
  // The payload: the HTTP layer's text, the Server body, the Io or Other message; empty for
  // NotAuthenticated.
  const std::string& text() const { return text_; }
  // What lies behind an Http error; empty for the other kinds.
  const std::string& cause() const { return cause_; }

  // "HTTP error: {}", "Server error {status}: {body}", "I/O error: {}",
  // "Not authenticated — sign in first", or an Other message alone.
  std::string display() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Kind kind, std::uint16_t status, std::string text, std::string cause = {})
      : kind_(kind), status_(status), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_;
  std::uint16_t status_;
  std::string text_;
  std::string cause_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// Texts of ClientError::Other that the client itself produces.
inline constexpr std::string_view kNoDefaultModel =
    "no model is running right now — start one, or name it with --model";
inline constexpr std::string_view kNotSignedIn = "Not authenticated — run `zorvi login` first";
// A stored token that cannot go into a request header (the configuration file was edited by
// hand): said before anything is sent.
inline constexpr std::string_view kUnsendableToken =
    "the stored token holds characters that cannot be sent (only visible ASCII without spaces or "
    "tabs can) — run "
    "`zorvi login` again";

// The error of an event stream that holds more than `limit` bytes without an event boundary:
// Other, "SSE event exceeded {limit} bytes without a boundary".
ClientError sse_event_too_large(std::size_t limit);

// The budget warning the platform attaches to prediction answers as two headers.
struct BudgetSignal {
  std::string state;  // "x-zorvi-budget-state" as sent; "warn" and "over" have messages
  double fraction;    // "x-zorvi-budget-fraction": the spent part of the month's cap, 1.0 = all

  // The signal from an answer's headers (names compared without case).
  static std::optional<BudgetSignal> from_headers(const base::http::Headers& headers);
  // The signal from the two header values (each absent when its header is missing). No state,
  // or a state that is not visible ASCII: no signal. A fraction that is missing, not visible
  // ASCII, not a decimal number or not finite counts as 1.0.
  static std::optional<BudgetSignal> from_header_values(std::optional<std::string_view> state,
                                                        std::optional<std::string_view> fraction);

  // "warning: budget warn — {}% of this month's cap is spent" for "warn", the same with "over"
  // and "; a hard cap answers 402" for "over" (exact, case-sensitive states); none otherwise.
  // The percentage is fraction × 100 rounded half away from zero.
  std::optional<std::string> message() const;

  friend bool operator==(const BudgetSignal&, const BudgetSignal&) = default;
};

inline constexpr std::string_view kBudgetStateHeader = "x-zorvi-budget-state";
inline constexpr std::string_view kBudgetFractionHeader = "x-zorvi-budget-fraction";

}  // namespace zorvi::platform

template <>
struct fmt::formatter<zorvi::platform::ClientError> : fmt::formatter<std::string_view> {
  auto format(const zorvi::platform::ClientError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
