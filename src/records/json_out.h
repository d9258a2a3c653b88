// Temporary: the compact JSON text pieces the record writers need, until the shared writer of
// base/json is in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvi::records::detail {

// Appends `text` as a JSON string: `"` and `\` escaped, \b \f \n \r \t, other characters below
// U+0020 as \u00xx in lower-case hex, everything else (slash, DEL, non-ASCII) as it is.
inline void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

inline void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace zorvi::records::detail
