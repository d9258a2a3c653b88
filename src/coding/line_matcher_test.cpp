#include "coding/line_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::coding {
namespace {

// KELVIN SIGN lower-cases into "k", so a search for "k" lower-cases the lines that hold one and
// merges them with the lines found by their ASCII letters. Only the first lines up to the limit
// count, and no more are kept on the way, however many lines hold the sign.
TEST(LineMatcher, KeepsNoMoreLinesThanItsLimitWhateverHoldsASpecialCharacter) {
  std::string text;
  std::vector<std::size_t> first_hits;  // where the first lines that hold "k" start
  for (int l = 0; l < 60'000; ++l) {
    if (l % 3 != 2 && first_hits.size() < 60) first_hits.push_back(text.size());
    text += l % 3 == 0 ? "a \u212A sign\n" : l % 3 == 1 ? "a k\n" : "none\n";
  }
  const LineMatcher matcher("k");
  MatchScratch scratch;
  ASSERT_TRUE(matcher.find_lines(
      text, 60, 1 << 16, [] { return false; }, scratch));
  std::vector<std::size_t> found;
  for (const LineSpan& line : scratch.lines) found.push_back(line.begin);
  EXPECT_EQ(found, first_hits);
  EXPECT_LE(scratch.lines.capacity(), 2 * 60U);
}

}  // namespace
}  // namespace zorvi::coding
