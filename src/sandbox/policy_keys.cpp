/*
 * Puts together the wording of policy fault messages; no function here keeps state or knows a
 * position. The found_ functions name the value that was met, and their result is meant as the
 * first argument of invalid_type: found_integer(5) with "struct FileRules" gives "invalid type:
 * integer `5`, expected struct FileRules".
 */
#include "sandbox/policy_keys.h"

#include <fmt/format.h>

#include <cmath>

#include "sandbox/message_text.h"

namespace zorvi::sandbox::keys {

// Two names are joined with "or"; any other count gets "one of" and a comma-separated list. Names
// appear in the order of the span.
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown field `{}`, expected {}", key, list);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_integer_value(std::int64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

// The element count comes from kHttpRule, so it follows when a key is added there.
std::string empty_http_rule() {
  return fmt::format("invalid length 0, expected {} with {} elements", kHttpRuleStruct,
                     kHttpRule.size());
}

std::string found_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }

// Shortest text that reads back as the same number; a whole number keeps a ".0" so that it is
// not mistaken for an integer.
std::string found_float(double value) {
  std::string text = fmt::format("{}", value);
  // 1000 prints as "1000" and becomes "1000.0", while 2.5 and exponent forms stay as they are.
  // Infinities and NaN also lack a point, hence the isfinite test.
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

std::string found_boolean(bool value) { return fmt::format("boolean `{}`", value); }

// Adds no backticks, unlike the other found_ functions; the text is quoted by quote_text.
std::string found_string(std::string_view text) { return "string " + quote_text(text); }

}  // namespace zorvi::sandbox::keys
