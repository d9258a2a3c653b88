/*
 * Folds or compares text byte by byte through ascii_lower, so lengths never change and no locale
 * is consulted.
 */
#include "base/text/ascii.h"

#include <algorithm>

namespace zorvi::base::text {

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Both views know their size, so unequal lengths give false before any byte is folded.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace zorvi::base::text
