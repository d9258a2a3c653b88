// Unicode white space (the White_Space property) and trimming by it.
//
// White space is: tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. The trimming helpers
// decode lossily (an ill-formed byte is never white space) and answer views into their argument.
#pragma once

#include <string_view>

namespace zorvi::base::text {

bool is_white_space(char32_t c);

// `text` without white space at both ends / at the start / at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when `text` is empty or white space only.
bool is_blank(std::string_view text);

}  // namespace zorvi::base::text
