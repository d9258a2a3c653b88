// The text forms of the chat's sampling settings: how a typed value is read and how a value is
// shown back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::chat {

// A 32-bit float in decimal notation: optional sign, digits with an optional fraction (at least
// one digit in all), an optional exponent; or "inf", "infinity", "nan" in any letter case. No
// range check: too large a value is infinite. Anything else: none.
std::optional<float> parse_f32(std::string_view text);
// Decimal digits with an optional leading "+", at most 4294967295. Anything else: none.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The shortest text that reads back as `value`, never with an exponent: "0.7", "1", "NaN",
// "inf", "-inf".
std::string plain_f32(float value);
// The form of a value in notices about what is set: "None", or "Some(…)" around the value with
// at least one decimal for a float ("Some(1.0)", "Some(1e-7)") and in decimal for an integer.
std::string debug_value(std::optional<float> value);
std::string debug_value(std::optional<std::uint32_t> value);

}  // namespace zorvi::chat
