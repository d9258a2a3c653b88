// Helper of the tests that compare with Unicode's own data rather than with a copy of it: the
// code points that have a property, read from the Unicode Character Database's property files
// (the ones the build found): DerivedCoreProperties.txt (Cased, Case_Ignorable) and PropList.txt
// (Bidi_Control).
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base::text::testing {

inline constexpr char32_t kCodePointEnd = 0x110000;

// For each of `names`, in order, whether each code point has that property in the property file
// `path`. Lines look like "00C0..00D6    ; Cased # L&  [23] ..." or "00AA          ; Cased # Lo
// ...".
inline std::vector<std::vector<bool>> read_properties(const char* path,
                                                      const std::vector<std::string_view>& names) {
  std::vector<std::vector<bool>> sets(names.size(), std::vector<bool>(kCodePointEnd));
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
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
    std::vector<bool>* set = nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) set = &sets[i];
    }
    if (set == nullptr) continue;
    const std::string_view range = trim(data.substr(0, semicolon));
    const std::size_t dots = range.find("..");
    const unsigned first = hex(range.substr(0, dots));
    const unsigned last = dots == std::string_view::npos ? first : hex(range.substr(dots + 2));
    EXPECT_LT(last, kCodePointEnd) << line;
    for (unsigned c = first; c <= last && c < kCodePointEnd; ++c) (*set)[c] = true;
  }
  return sets;
}

struct CaseProperties {
  std::vector<bool> cased;
  std::vector<bool> case_ignorable;
};

inline CaseProperties read_case_properties() {
  auto sets = read_properties(ZORVI_DERIVED_CORE_PROPERTIES, {"Cased", "Case_Ignorable"});
  return {std::move(sets[0]), std::move(sets[1])};
}

// Unicode's bidirectional controls.
inline std::vector<bool> read_bidi_controls() {
  return std::move(read_properties(ZORVI_PROP_LIST, {"Bidi_Control"})[0]);
}

}  // namespace zorvi::base::text::testing
