/*
 * Converts chat settings between typed text and numbers, in both directions, without keeping any
 * state. Reading checks the whole syntax by hand before anything is converted, so forms that
 * strtof itself would take, such as leading spaces, hexadecimal or trailing letters, are refused
 * first. Writing a finite float starts from the shortest digits that std::to_chars gives in
 * scientific form; one function then moves the decimal point and another just tidies the exponent.
 * Floats that need neither treatment go to base::json::format_f32.
 */
#include "chat/setting_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json/float_text.h"

namespace zorvi::chat {

namespace {

// `lower` must already be in lower case, since letters are folded in `text` alone. The folding
// covers A to Z by hand and so doesn't depend on the locale.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `text` is digits with an optional fraction and exponent (no sign).
bool is_decimal(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "e5"
  // fail here.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (i == exponent_start) return false;
  }
  return i == text.size();
}

// The exponent form of a finite value: its shortest digits, then "e" and the exponent
// ("1e16", "1.5e-7").
std::string exponent_f32(float value) {
  // The value must be finite: "inf" has no 'e' to split at. debug_value keeps such values away.
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, written.ptr);
  const std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  // to_chars writes a sign and at least two exponent digits, so "1e+16" becomes "1e16" and
  // "1.5e-07" becomes "1.5e-7".
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // One sign is removed here; a second one, as in "+-1", then fails in is_decimal.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (equals_ignoring_case(body, "nan")) return negative ? -NAN : NAN;
  if (!is_decimal(body)) return std::nullopt;
  // The syntax is checked: strtof rounds correctly and gives infinity or zero out of range.
  const std::string digits(body);
  const float value = std::strtof(digits.c_str(), nullptr);
  return negative ? -value : value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Also catches a lone "+", which is empty once its sign is gone.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `value` below 2^32 before the next multiplication, so the
    // 64-bit sum can't overflow however long the text is. "4294967296" fails at its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string plain_f32(float value) {
  if (!std::isfinite(value) || value == 0) {
    return base::json::format_f32(value, base::json::FloatForm::kPlain);
  }
  // The shortest digits, placed without an exponent: 1e20 is "100000000000000000000", not the
  // float's exact value.
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, written.ptr);
  std::string sign;
  if (text.starts_with('-')) {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  // 1.5e-7 has digits "15" and point -6, which gives "0." with six zeros and then "15".
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // 1e20 has one digit and point 21, so 20 zeros follow it.
  if (point >= count)
    return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
  // 12.5 arrives as "1.25e+01": point 2 splits "125" into "12" and "5".
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

std::string debug_value(std::optional<float> value) {
  if (!value) return "None";
  const float v = *value;
  const float magnitude = std::fabs(v);
  // The lower bound is inclusive and the upper one exclusive: 1e-4 is shown plain, 1e16 with an
  // exponent.
  const bool plain = !std::isfinite(v) || v == 0 || (magnitude >= 1e-4f && magnitude < 1e16f);
  return "Some(" +
         (plain ? base::json::format_f32(v, base::json::FloatForm::kPlainPoint) : exponent_f32(v)) +
         ")";
}

std::string debug_value(std::optional<std::uint32_t> value) {
  if (!value) return "None";
  return "Some(" + std::to_string(*value) + ")";
}

}  // namespace zorvi::chat
