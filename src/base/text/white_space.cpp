/*
 * Tests code points for Unicode white space and trims UTF-8 text by that test. Both trimming
 * functions walk forwards with decode_char and return views, so the caller's text must outlive the
 * result.
 */
#include "base/text/white_space.h"

#include <cstddef>

#include "base/text/utf8.h"

namespace zorvi::base::text {

bool is_white_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar c = decode_char(text, pos);
    // An ill-formed byte decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!is_white_space(c.value)) break;
    pos += c.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forwards (decoding backwards would need its own maximal-subpart rules) and remember
  // where the last character that is not white space ends.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar c = decode_char(text, pos);
    pos += c.length;
    // White space inside the text is kept, since a later character moves the end past it: "a b "
    // ends after "b". All-blank text leaves the end at 0.
    if (!is_white_space(c.value)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

}  // namespace zorvi::base::text
