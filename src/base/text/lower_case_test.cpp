#include "base/text/lower_case.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/text/unicode_data_test_util.h"
#include "base/text/utf8.h"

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
      // Cased with no case mapping: ª, º and the squared, circled and negative squared capitals.
      {"ªΣ", "ªς"},
      {"AΣº", "aσº"},
      {"\U0001F130Σ \U0001F150Σ \U0001F170Σ", "\U0001F130ς \U0001F150ς \U0001F170ς"},
      {"AΣ\U0001F189", "aσ\U0001F189"},
      {"A\u055FΣ", "a\u055Fς"},  // ARMENIAN ABBREVIATION MARK is case-ignorable
      // Both cased and case-ignorable (MODIFIER LETTER SMALL H): skipped as case-ignorable.
      {"AΣʰ", "aςʰ"},
      {"1ʰΣ", "1ʰσ"},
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

// For every code point X, whether a sigma beside it is final, as Unicode's Cased and
// Case_Ignorable properties decide. In "AΣ"+X+" A"+X+"Σ" (the space is neither, so each sigma
// sees only its own X) the first sigma stays final unless X is cased and not skipped as
// case-ignorable; the last is final when X is cased or skipped (then "A" is the cased letter
// before it).
TEST(ToLower, FinalSigmaFollowsTheUnicodeCasePropertiesOfItsNeighbour) {
  const auto ucd = testing::read_case_properties();
  std::vector<char32_t> wrong_before;  // X before a sigma
  std::vector<char32_t> wrong_after;   // X after a sigma
  std::string text;
  std::string lower;
  for (char32_t c = 0; c < testing::kCodePointEnd; ++c) {
    if (c == 0xD800) c = 0xE000;  // surrogates are not characters
    text = "AΣ";
    append_utf8(text, c);
    text += " A";
    append_utf8(text, c);
    text += "Σ";
    to_lower(text, lower);
    if (lower.starts_with("aς") != (ucd.case_ignorable[c] || !ucd.cased[c])) {
      wrong_after.push_back(c);
    }
    if (lower.ends_with("ς") != (ucd.cased[c] || ucd.case_ignorable[c])) wrong_before.push_back(c);
  }
  EXPECT_THAT(wrong_before, ::testing::IsEmpty());
  EXPECT_THAT(wrong_after, ::testing::IsEmpty());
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

  const std::vector<std::string> pieces = {"a",      "A", "ñ", "Ñ", "ú",    "Ú",      "u",
                                           "\u212A", "k", "K", "i", "I",    "\u0130", "\u0307",
                                           "Σ",      "σ", "ς", ".", "\xC3", "ª",      "ʰ"};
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
