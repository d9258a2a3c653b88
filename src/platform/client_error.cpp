/*
 * Builds the client's errors and their display texts, and reads the budget warning out of response
 * headers. The named constructors fix the kind and leave the status at 0 except for a server
 * answer, so display can rely on the kind alone. For the budget, from_headers finds the two
 * values, from_header_values judges them and message words the result. A bad state drops the
 * signal, whereas a bad fraction only falls back to 1.0.
 */
#include "platform/client_error.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/http/header.h"
#include "base/text/ascii.h"

namespace zorvi::platform {

ClientError ClientError::http(std::string error, std::string cause) {
  return {Kind::Http, 0, std::move(error), std::move(cause)};
}

ClientError ClientError::server(std::uint16_t status, std::string body) {
  return {Kind::Server, status, std::move(body)};
}

ClientError ClientError::io(std::string message) { return {Kind::Io, 0, std::move(message)}; }

ClientError ClientError::not_authenticated() { return {Kind::NotAuthenticated, 0, {}}; }

ClientError ClientError::other(std::string message) { return {Kind::Other, 0, std::move(message)}; }

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::Http:
      return "HTTP error: " + text_;
    case Kind::Server:
      return fmt::format("Server error {}: {}", status_, text_);
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::NotAuthenticated:
      return "Not authenticated — sign in first";
    case Kind::Other:
      return text_;
  }
  // The switch covers each Kind; this return serves a value outside the enumeration and keeps a
  // path without a return out of the function.
  return text_;
}

ClientError sse_event_too_large(std::size_t limit) {
  return ClientError::other(fmt::format("SSE event exceeded {} bytes without a boundary", limit));
}

namespace {

// A decimal number: optional sign, digits with an optional point, optional exponent; the
// spellings of infinity and NaN parse too (they are refused as not finite afterwards).
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus but no plus, so the plus is removed here. A second sign must be
  // refused at once, or "+-1" would be read as -1.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-') || digits.starts_with('+')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                            std::chars_format::general);
  // All of the text must be used up: "0x10" stops at the x and "1e" at the e, so both are refused.
  // This comes before the range check, so "1e400x" does not reach strtod either.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars gives no value on overflow or underflow; strtod gives ±inf or the nearest tiny
    // value, as a plain decimal reader would.
    const std::string copy(digits);
    // "1e400" becomes infinity, which from_header_values turns down, while "1e-400" becomes 0 and
    // is kept.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<BudgetSignal> BudgetSignal::from_headers(const base::http::Headers& headers) {
  auto find = [&headers](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [key, value] : headers) {
      // The first header that matches wins; later duplicates are ignored. The view points into
      // `headers`, and from_header_values copies the state before returning.
      if (base::text::equals_ignore_ascii_case(key, name)) return value;
    }
    return std::nullopt;
  };
  return from_header_values(find(kBudgetStateHeader), find(kBudgetFractionHeader));
}

std::optional<BudgetSignal> BudgetSignal::from_header_values(
    std::optional<std::string_view> state, std::optional<std::string_view> fraction) {
  if (!state || !base::http::is_visible_ascii(*state)) return std::nullopt;
  double value = 1.0;
  if (fraction && base::http::is_visible_ascii(*fraction)) {
    const std::optional<double> parsed = parse_decimal(*fraction);
    if (parsed && std::isfinite(*parsed)) value = *parsed;
  }
  return BudgetSignal{std::string(*state), value};
}

std::optional<std::string> BudgetSignal::message() const {
  // Rounding happens here because {:.0f} alone would take an exact half to the even neighbour:
  // 0.125 gives 12.5, which round makes 13 and the format would make 12.
  const double percent = std::round(fraction * 100.0);
  if (state == "over") {
    return fmt::format(
        "warning: budget over — {:.0f}% of this month's cap is spent; a hard cap answers 402",
        percent);
  }
  if (state == "warn") {
    return fmt::format("warning: budget warn — {:.0f}% of this month's cap is spent", percent);
  }
  return std::nullopt;
}

}  // namespace zorvi::platform
