#include "base/text/terminal_safe.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace zorvi::base::text {

namespace {

bool is_neutralized(char32_t c) { return is_control(c) || is_bidi_control(c); }

// Tab and line feed lay out text of many lines; everywhere else they are controls like the rest.
bool is_neutralized_in_lines(char32_t c) { return c != U'\t' && c != U'\n' && is_neutralized(c); }

// `text` with every character `neutralized` picks written as "U+XXXX" and ill-formed UTF-8 as
// U+FFFD.
std::string neutralize(std::string_view text, bool (*neutralized)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar ch = decode_char(text, pos);
    if (neutralized(ch.value)) {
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
  return neutralize(text, is_neutralized_in_lines);
}

std::string neutralize_one_line(std::string_view text) { return neutralize(text, is_neutralized); }

}  // namespace zorvi::base::text
