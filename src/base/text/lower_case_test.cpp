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
      {"ΣΑ", "σα"},      // not final: a letter follows
      {"Σ", "σ"},        // alone: no cased letter before it
      {"ΑΣ'Β", "ασ'β"},  // the apostrophe is skipped: a letter follows
      {"\xff"
       "A",
       "\uFFFDa"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace zorvi::base::text
