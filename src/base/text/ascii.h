// ASCII-only letter case: A-Z and a-z are folded, every other byte (UTF-8 included) is left as
// it is. For protocol words, schemes and keywords, never for human-language text.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::base::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string to_ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace zorvi::base::text
