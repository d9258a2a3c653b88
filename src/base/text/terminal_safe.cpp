#include "base/text/terminal_safe.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace zorvi::base::text {

namespace {

bool is_neutralized(char32_t c) {
  if (c == U'\t' || c == U'\n') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string neutralize_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar ch = decode_char(text, pos);
    if (is_neutralized(ch.value)) {
      fmt::format_to(std::back_inserter(out), "U+{:04X}", static_cast<unsigned>(ch.value));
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
