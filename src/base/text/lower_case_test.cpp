#include "base/text/lower_case.h"

#include <gtest/gtest.h>

namespace zorvi::base::text {
namespace {

TEST(ToLower, LowerCasesFully) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"Hello, WORLD 42", "hello, world 42"},
      {"ÀÉÎ Straße", "àéî straße"},
      {"\u212A", "k"},          // KELVIN SIGN
      {"\u0130X", "i\u0307x"},  // capital I with dot above
      {"ΟΔΟΣ", "οδος"},         // final sigma at the end of a word
      {"ΟΔΟΣ ΚΑΙ", "οδος και"},
      {"ΣΑ", "σα"},            // not final: a letter follows
      {"Σ", "σ"},              // alone: no cased letter before it
      {"ΑΣ'Β", "ασ'β"},        // the apostrophe is skipped: a letter follows
      {"Α'Σ. ΣΣ", "α'ς. σς"},  // skipped before it too; the second of two is final
      {"\xff"
       "A",
       "\uFFFDa"},
      {"", ""},
  };
  std::string reused = "left over from an earlier, longer text";
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.expected) << c.text;
    to_lower(c.text, reused);
    EXPECT_EQ(reused, c.expected) << c.text;
  }
}

TEST(CharsLoweringTo, FindsEveryCharacterThatLowerCasesToIt) {
  struct Case {
    char32_t c;
    std::vector<char32_t> expected;
  };
  const Case cases[] = {
      {U'k', {U'K', U'k', U'\u212A'}},                 // KELVIN SIGN
      {U'i', {U'I', U'i', U'\u0130'}},                 // capital I with dot above
      {U'\u0307', {U'\u0130', U'\u0307'}},             // ... and its dot
      {U'\u03C2', {U'\u03A3', U'\u03C2'}},             // final sigma
      {U'\u00E5', {U'\u00C5', U'\u00E5', U'\u212B'}},  // ANGSTROM SIGN
      {U'\u65E5', {U'\u65E5'}},                        // no case
  };
  for (const auto& c : cases) EXPECT_EQ(chars_lowering_to(c.c), c.expected) << int(c.c);
}

}  // namespace
}  // namespace zorvi::base::text
