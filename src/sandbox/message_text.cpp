/*
 * Builds the quoted form in one pass over decoded characters rather than bytes, so a continuation
 * byte in 0x80-0x9F is not mistaken for a C1 control.
 */
#include "sandbox/message_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text/utf8.h"

namespace zorvi::sandbox {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const base::text::DecodedChar d = base::text::decode_char(text, i);
    const char32_t c = d.value;
    if (!d.valid) {
      base::text::append_utf8(out, base::text::kReplacementChar);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, d.length));
    }
    // Invalid input also advances by the decoder's length.
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace zorvi::sandbox
