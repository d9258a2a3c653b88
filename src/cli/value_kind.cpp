/*
 * Converts the raw text of one argument into the typed Value that its kind calls for, or into an
 * error message. convert_value picks the rule by kind; numbers go through parse_float or
 * parse_integer, and as_value wraps the outcome. The number parsers check the grammar themselves
 * before calling std::from_chars, so that function decides the value but not which spellings are
 * allowed.
 */
#include "cli/value_kind.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/text/utf8.h"

namespace zorvi::cli {

namespace {

constexpr std::string_view kInvalidFloat = "invalid float literal";

// A plain comparison, because std::isdigit is undefined for negative char values, which bytes
// outside ASCII can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded, so `b` must be given in lower case: "INF" matches "inf", but not the other
// way round.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The decimal grammar: digits with an optional fraction, or a fraction alone, then an optional
// exponent. `text` has no sign.
bool is_decimal_float(std::string_view text) {
  std::size_t i = 0, digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // The count covers both sides of the point, so "5." and ".5" pass while "." and an empty text
  // fail.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over is an error: "1.5x" stops at index 3 of 4.
  return i == text.size();
}

// Whether a decimal that does not fit the float type is too large (else it is too small).
// Called only for out-of-range results, whose magnitude is far from 1 either way.
bool magnitude_above_one(std::string_view text) {
  std::size_t i = 0;
  // Counts the integer digits from the first nonzero one, or counts down for zeros right after the
  // point: "250" gives 3, "0.5" gives 0 and "0.004" gives -2.
  long long magnitude = 0;  // roughly log10 of the value
  bool seen_nonzero = false;
  while (i < text.size() && is_digit(text[i])) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (!seen_nonzero && i < text.size() && is_digit(text[i])) {
      if (text[i] != '0')
        seen_nonzero = true;
      else
        --magnitude;
      ++i;
    }
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (!seen_nonzero) return false;  // zero, whatever the exponent
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    long long exponent = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over. Reading text[i + 1]
    // relies on is_decimal_float having already found a digit in the exponent.
    auto [end, ec] = std::from_chars(text.data() + i + 1 + (text[i + 1] == '+'),
                                     text.data() + text.size(), exponent);
    (void)end;
    // from_chars leaves `exponent` untouched in this case, so a huge value of the same sign is put
    // in; it is halved to leave room for adding the magnitude.
    if (ec == std::errc::result_out_of_range) {
      exponent = text[i + 1] == '-' ? std::numeric_limits<long long>::min() / 2
                                    : std::numeric_limits<long long>::max() / 2;
    }
    magnitude += exponent;
  }
  // "1e400" ends at 401 and counts as too large, "1e-400" ends at -399 and counts as too small.
  return magnitude > 0;
}

template <class F>
std::expected<F, std::string> parse_float(std::string_view raw) {
  std::string_view text = raw;
  bool negative = false;
  // The sign comes off first, as from_chars refuses a plus. Only one is removed, so "+-1" fails
  // the grammar.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  F value;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<F>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<F>::quiet_NaN();
  } else if (is_decimal_float(text)) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars has not written `value` here, so it must be set: for a double, "1e400" becomes
    // infinity and "1e-400" zero.
    if (ec == std::errc::result_out_of_range) {
      value = magnitude_above_one(text) ? std::numeric_limits<F>::infinity() : F{0};
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
      return std::unexpected(std::string(kInvalidFloat));
    }
  } else {
    return std::unexpected(std::string(kInvalidFloat));
  }
  // Negating last covers the special cases too: "-inf" gives minus infinity and "-0" a negative
  // zero.
  return negative ? -value : value;
}

template <class I>
std::expected<I, std::string> parse_integer(std::string_view raw) {
  std::string_view text = raw;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone "+" or "-" also ends up here, its sign already removed.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected("invalid digit found in string");
  }
  std::string range = std::to_string(std::numeric_limits<I>::min()) +
                      "..=" + std::to_string(std::numeric_limits<I>::max());
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  (void)end;
  // The lowest value is widened before it is negated, since 2147483648 does not fit std::int32_t.
  // For an unsigned type the negative limit is 0, so "-0" is accepted and "-1" gives "-1 is not in
  // 0..=4294967295". The lowest std::int64_t could not be negated this way.
  const std::uint64_t limit =
      negative
          ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          : static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  // The error code has to be tested as well: on overflow `magnitude` is still 0 and would pass the
  // limit.
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return std::unexpected(std::string(raw) + " is not in " + range);
  }
  if (negative) {
    return static_cast<I>(-static_cast<std::int64_t>(magnitude));
  }
  return static_cast<I>(magnitude);
}

template <class T, class Result>
std::expected<Value, std::string> as_value(Result&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // Naming T fixes which type the Value holds, so it does not depend on an implicit conversion.
  return Value(std::in_place_type<T>, std::move(*result));
}

}  // namespace

std::expected<Value, std::string> convert_value(ValueKind kind, std::string_view raw) {
  switch (kind) {
    case ValueKind::Text:
      if (!base::text::is_valid_utf8(raw)) return std::unexpected(std::string(kInvalidUtf8));
      return Value(std::in_place_type<std::string>, raw);
    case ValueKind::Name:
      if (raw.empty()) return std::unexpected(std::string(kEmptyName));
      if (raw == "." || raw == "..") return std::unexpected("a name cannot be \".\" or \"..\"");
      // Handing on to Text adds the UTF-8 check and stores a std::string, so a Name is read back
      // like any text.
      return convert_value(ValueKind::Text, raw);
    case ValueKind::Path:
      // Taken without a UTF-8 check, as a POSIX file name may hold other bytes.
      return Value(std::in_place_type<std::filesystem::path>, std::string(raw));
    case ValueKind::F64: {
      // Only a number goes on: "nan", "inf" and a decimal beyond the range would reach the
      // platform as a JSON null.
      auto value = parse_float<double>(raw);
      // A failed parse skips this test and keeps its own error.
      if (value && !std::isfinite(*value)) return std::unexpected(std::string(kInvalidFloat));
      return as_value<double>(std::move(value));
    }
    case ValueKind::F32:
      return as_value<float>(parse_float<float>(raw));
    case ValueKind::U32:
      return as_value<std::uint32_t>(parse_integer<std::uint32_t>(raw));
    case ValueKind::I32:
      return as_value<std::int32_t>(parse_integer<std::int32_t>(raw));
    case ValueKind::Flag:
      if (raw == "true") return Value(true);
      if (raw == "false") return Value(false);
      return std::unexpected("a flag is true or false");
  }
  // Reached only for a value outside the listed kinds; with no default label, a compiler can warn
  // when a new kind lacks a case.
  return std::unexpected("unknown value kind");
}

}  // namespace zorvi::cli
