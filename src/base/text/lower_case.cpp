#include "base/text/lower_case.h"

#include <utf8proc.h>

#include <vector>

#include "base/text/utf8.h"

namespace zorvi::base::text {
namespace {

bool is_cased(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
  }
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'':
    case U'.':
    case U':':
    case U'^':
    case U'`':
    case U'\u00A8':
    case U'\u00AD':
    case U'\u00AF':
    case U'\u00B4':
    case U'\u00B7':
    case U'\u00B8':
    case U'\u0387':
    case U'\u05F4':
    case U'\u2018':
    case U'\u2019':
    case U'\u2024':
    case U'\u2027':
    case U'\uFE13':
    case U'\uFE52':
    case U'\uFE55':
    case U'\uFF07':
    case U'\uFF0E':
    case U'\uFF1A':
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_char(text, pos);
    chars.push_back(d.value);
    pos += d.length;
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U'\u0130') {
      out += "i\xCC\x87";
      continue;
    }
    if (c == U'\u03A3') {
      bool before = false;
      for (std::size_t j = i; j > 0; --j) {
        if (is_case_ignorable(chars[j - 1])) continue;
        before = is_cased(chars[j - 1]);
        break;
      }
      bool after = false;
      for (std::size_t j = i + 1; j < chars.size(); ++j) {
        if (is_case_ignorable(chars[j])) continue;
        after = is_cased(chars[j]);
        break;
      }
      append_utf8(out, before && !after ? U'\u03C2' : U'\u03C3');
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

}  // namespace zorvi::base::text
