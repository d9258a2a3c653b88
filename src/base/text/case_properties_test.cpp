/*
 * Checks the range-table lookups against the Unicode data file over the whole code point range,
 * collecting mismatches so that one run reports them together.
 */
#include "base/text/case_properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/unicode_data_test_util.h"

namespace zorvi::base::text {
namespace {

using ::testing::IsEmpty;

TEST(CaseProperties, AgreeWithTheUnicodeCharacterDatabaseForEveryCodePoint) {
  const auto ucd = testing::read_case_properties();
  ASSERT_TRUE(ucd.cased[U'\u00AA'] && ucd.case_ignorable[U'\'']);  // the file was read
  std::vector<char32_t> wrong_cased;
  std::vector<char32_t> wrong_ignorable;
  // Surrogates are included, since the lookups take bare numbers and need no valid character.
  for (char32_t c = 0; c < testing::kCodePointEnd; ++c) {
    if (is_cased(c) != ucd.cased[c]) wrong_cased.push_back(c);
    if (is_case_ignorable(c) != ucd.case_ignorable[c]) wrong_ignorable.push_back(c);
  }
  EXPECT_THAT(wrong_cased, IsEmpty());
  EXPECT_THAT(wrong_ignorable, IsEmpty());
}

}  // namespace
}  // namespace zorvi::base::text
