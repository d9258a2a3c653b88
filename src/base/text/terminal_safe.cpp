#include "base/text/terminal_safe.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace zorvi::base::text {

namespace {

bool is_neutralized(char32_t c) {
  if (c == U'\t' || c == U'\n') return false;
  return is_control(c) || is_bidi_control(c);
}

}  // namespace

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_code_point(std::string& out, char32_t c) {
  fmt::format_to(std::back_inserter(out), "U+{:04X}", static_cast<unsigned>(c));
}

std::string neutralize_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar ch = decode_char(text, pos);
    if (is_neutralized(ch.value)) {
      append_code_point(out, ch.value);
    } else if (ch.valid) {
      out.append(text.substr(pos, ch.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    pos += ch.length;
  }
  return out;
}

}  // namespace zorvi::base::text
