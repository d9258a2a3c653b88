#include "base/text/lower_case.h"

#include <gtest/gtest.h>

#include <random>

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

// The check must never turn away a text whose lower-case form begins with the prefix; without a
// capital sigma it answers exactly that.
TEST(LowerCaseMayStartWith, AgreesWithLowerCasingTheText) {
  struct Case {
    std::string text;
    std::string prefix;
    bool expected;
  };
  const Case cases[] = {
      {"ÑANDÚ corre", "ñandú", true},
      {"Ñandu", "ñandú", false},  // one letter away
      {"ñandi", "ñandú", false},
      {"ñand", "ñandú", false},  // the text ends first
      {"ñan\ndú", "ñan dú", false},
      {"\u212Aelvin", "kel", true},   // KELVIN SIGN
      {"\u0130X", "i\u0307x", true},  // capital I with dot above: two characters
      {"\u0130X", "ix", false},
      {"\u0130", "i", true},            // the prefix ends inside a character's form
      {"\u212Bngström", "ångs", true},  // ANGSTROM SIGN
      {"STRASSE", "straße", false},
      {"ΣΑ", "σα", true},
      {"ΑΣ", "ας", true},  // the final sigma
      {"ΑΣ", "ασ", true},  // ruled out by the neighbours only: to_lower gives "ας"
      {"\xff"
       "A",
       "\uFFFDa", true},
      {"", "", true},
      {"x", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_case_may_start_with(c.text, c.prefix), c.expected) << c.text << " " << c.prefix;
  }

  const std::vector<std::string> pieces = {"a",      "A", "ñ", "Ñ", "ú",   "Ú",      "u",
                                           "\u212A", "k", "K", "i", "I",   "\u0130", "\u0307",
                                           "Σ",      "σ", "ς", ".", "\xC3"};
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (auto n = random() % 6; n > 0; --n) text += pieces[random() % pieces.size()];
    const std::string lower = to_lower(text);
    // Prefixes of the true form, cut anywhere, and near misses of them.
    std::string prefix = lower.substr(0, random() % (lower.size() + 1));
    if (random() % 2 == 0 && !prefix.empty()) prefix[random() % prefix.size()] ^= 1;
    const bool exact = lower.starts_with(prefix);
    const bool may = lower_case_may_start_with(text, prefix);
    if (exact) {
      EXPECT_TRUE(may) << text << " " << prefix;
    }
    if (text.find("Σ") == std::string::npos) {
      EXPECT_EQ(may, exact) << text << " " << prefix;
    }
  }
}

}  // namespace
}  // namespace zorvi::base::text
