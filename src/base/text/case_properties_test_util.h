// Helper of the case tests: the Cased and Case_Ignorable properties of every code point, read from
// the Unicode Character Database's DerivedCoreProperties.txt (the file the build found), so tests
// compare with Unicode's own data rather than with a copy of it.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base::text::testing {

inline constexpr char32_t kCodePointEnd = 0x110000;

struct CaseProperties {
  std::vector<bool> cased = std::vector<bool>(kCodePointEnd);
  std::vector<bool> case_ignorable = std::vector<bool>(kCodePointEnd);
};

// Lines look like "00C0..00D6    ; Cased # L&  [23] ..." or "00AA          ; Cased # Lo ...".
inline CaseProperties read_case_properties() {
  CaseProperties props;
  std::ifstream in(ZORVI_DERIVED_CORE_PROPERTIES);
  EXPECT_TRUE(in) << "cannot read " << ZORVI_DERIVED_CORE_PROPERTIES;
  auto hex = [](std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    EXPECT_TRUE(error == std::errc{} && end == text.data() + text.size()) << text;
    return value;
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  for (std::string line; std::getline(in, line);) {
    const std::string_view data = std::string_view(line).substr(0, line.find('#'));
    const std::size_t semicolon = data.find(';');
    if (semicolon == std::string_view::npos) continue;
    const std::string_view name = trim(data.substr(semicolon + 1));
    std::vector<bool>* set = name == "Cased"            ? &props.cased
                             : name == "Case_Ignorable" ? &props.case_ignorable
                                                        : nullptr;
    if (set == nullptr) continue;
    const std::string_view range = trim(data.substr(0, semicolon));
    const std::size_t dots = range.find("..");
    const unsigned first = hex(range.substr(0, dots));
    const unsigned last = dots == std::string_view::npos ? first : hex(range.substr(dots + 2));
    EXPECT_LT(last, kCodePointEnd) << line;
    for (unsigned c = first; c <= last && c < kCodePointEnd; ++c) (*set)[c] = true;
  }
  return props;
}

}  // namespace zorvi::base::text::testing
