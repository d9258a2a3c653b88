#include "base/text/lower_case.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/case_properties.h"
#include "base/text/utf8.h"

namespace zorvi::base::text {

void to_lower(std::string_view text, std::string& out) {
  out.clear();
  if (ascii_prefix(text) == text.size()) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      out[i] = ascii_lower(text[i]);
    }
    return;
  }
  out.reserve(text.size());
  // Only a capital sigma looks at its neighbours' case properties; a text without one (its UTF-8
  // form is the only way to decode to it) is spared the lookups.
  const bool has_sigma = text.find("\xCE\xA3") != std::string_view::npos;
  // Whether the last character that is not case-ignorable was cased: the sigma's left context,
  // kept as we go so no character is decoded twice on that side. A character both cased and
  // case-ignorable (a modifier letter such as ʰ) is skipped as case-ignorable, on either side.
  bool cased_before = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode_char(text, pos);
    pos += d.length;
    const char32_t c = d.value;
    if (c == U'İ') {
      out += "i\xCC\x87";
    } else if (c == U'Σ') {
      bool cased_after = false;
      for (std::size_t next = pos; next < text.size();) {
        const auto n = decode_char(text, next);
        next += n.length;
        if (is_case_ignorable(n.value)) continue;
        cased_after = is_cased(n.value);
        break;
      }
      append_utf8(out, cased_before && !cased_after ? U'\u03C2' : U'\u03C3');
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    if (has_sigma && !is_case_ignorable(c)) cased_before = is_cased(c);
  }
}

std::vector<char32_t> chars_lowering_to(char32_t c) {
  // Every (lower-case form, character) pair where the two differ, sorted; built once.
  static const std::vector<std::pair<char32_t, char32_t>> lowering = [] {
    std::vector<std::pair<char32_t, char32_t>> pairs;
    // No character beyond the first two planes has a lower-case mapping.
    for (char32_t x = 0; x < 0x20000; ++x) {
      if (x == 0xD800) x = 0xE000;  // surrogates are not characters
      if (x == U'\u0130') {
        pairs.emplace_back(U'i', x);
        pairs.emplace_back(U'\u0307', x);
        continue;
      }
      if (x == U'\u03A3') pairs.emplace_back(U'\u03C2', x);
      const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(x)));
      if (lower != x) pairs.emplace_back(lower, x);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }();
  std::vector<char32_t> out{c};
  const auto [first, last] =
      std::equal_range(lowering.begin(), lowering.end(), std::pair{c, char32_t{0}},
                       [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return out;
}

bool lower_case_may_start_with(std::string_view text, std::string_view prefix) {
  std::size_t at = 0;  // bytes of `prefix` matched so far
  // Whether the lower-case form of one character fits `prefix` from `at` (up to its end).
  auto fits = [&](std::string_view form) {
    const std::size_t n = std::min(form.size(), prefix.size() - at);
    return form.substr(0, n) == prefix.substr(at, n);
  };
  std::string form;
  for (std::size_t pos = 0; at < prefix.size();) {
    if (pos == text.size()) return false;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      if (prefix[at] != ascii_lower(text[pos])) return false;
      ++pos;
      ++at;
      continue;
    }
    const auto d = decode_char(text, pos);
    pos += d.length;
    if (d.value == U'İ') {
      form = "i\xCC\x87";
    } else if (d.value == U'Σ') {
      form = fits("\xCF\x83") ? "\xCF\x83" : "\xCF\x82";
    } else {
      form.clear();
      append_utf8(form,
                  static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.value))));
    }
    if (!fits(form)) return false;
    at += std::min(form.size(), prefix.size() - at);
  }
  return true;
}

std::string to_lower(std::string_view text) {
  std::string out;
  to_lower(text, out);
  return out;
}

}  // namespace zorvi::base::text
