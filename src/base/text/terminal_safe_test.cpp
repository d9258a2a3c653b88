#include "base/text/terminal_safe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/unicode_data_test_util.h"

namespace zorvi::base::text {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// How both forms show every control but tab and line feed.
std::vector<Case> control_cases() {
  return {
      {"plain text unchanged", "Server error 500: nope — ü", "Server error 500: nope — ü"},
      {"escape sequence", "\x1b[2Jgone", "U+001B[2Jgone"},
      {"carriage return", "ok\rfake", "okU+000Dfake"},
      {"bell and nul", std::string("\a\0x", 3), "U+0007U+0000x"},
      {"delete", "\x7f", "U+007F"},
      {"C1 CSI as a character", std::string("\xC2\x9B") + "31m", "U+009B31m"},
      {"raw C1 byte is ill-formed", std::string("\x9B") + "31m",
       std::string("\xEF\xBF\xBD") + "31m"},
      {"NEL is C1", "\xC2\x85", "U+0085"},
      {"first non-control above C1 kept", "\xC2\xA0", "\xC2\xA0"},
      // A command shown reversed after the override would read as something else than it runs.
      {"right-to-left override", "cat \u202Etxt.sh", "cat U+202Etxt.sh"},
      {"embeddings and the pop", "\u202A\u202B\u202C\u202D", "U+202AU+202BU+202CU+202D"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "U+2066aU+2067bU+2068cU+2069"},
      // The marks are invisible and reorder neutral characters such as "." and "/" around them.
      {"arabic letter mark", "a\u061Cb", "aU+061Cb"},
      {"left-to-right and right-to-left marks", "\u200Ex\u200F", "U+200ExU+200F"},
      {"neighbours of the bidi ranges kept", "\u2029\u202F\u2065\u206A",
       "\u2029\u202F\u2065\u206A"},
      {"neighbours of the marks kept", "\u061B\u061D\u200D\u2010", "\u061B\u061D\u200D\u2010"},
  };
}

TEST(NeutralizeControls, WritesControlsAsCodePoints) {
  for (const Case& c : control_cases()) {
    EXPECT_EQ(neutralize_controls(c.input), c.expected) << c.name;
  }
  // Text of many lines keeps its layout.
  EXPECT_EQ(neutralize_controls("a\tb\nc"), "a\tb\nc");
}

TEST(NeutralizeOneLine, ShowsLineFeedAndTabAsControlsToo) {
  std::vector<Case> cases = control_cases();
  const std::vector<Case> own = {
      // A name that would print a line of its own under the real one.
      {"forged line", "Alice\nAuth method: admin-sso", "AliceU+000AAuth method: admin-sso"},
      {"tab", "id\tname", "idU+0009name"},
      {"carriage return and line feed", "a\r\nb", "aU+000DU+000Ab"},
      {"vertical tab and form feed",
       "a\x0b\x0c"
       "b",
       "aU+000BU+000Cb"},
      {"line feed at both ends", "\nx\n", "U+000AxU+000A"},
      {"escape with a line feed", "\x1b[1A\nover", "U+001B[1AU+000Aover"},
      {"ill-formed byte beside a tab", "\xff\t", "\xEF\xBF\xBDU+0009"},
      {"empty", "", ""},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const Case& c : cases) EXPECT_EQ(neutralize_one_line(c.input), c.expected) << c.name;
}

// The set is Unicode's Bidi_Control property, no code point more or less.
TEST(IsBidiControl, AgreesWithTheUnicodeCharacterDatabaseForEveryCodePoint) {
  const std::vector<bool> ucd = testing::read_bidi_controls();
  ASSERT_TRUE(ucd[U'\u202E']);  // the file was read
  std::vector<char32_t> wrong;
  for (char32_t c = 0; c < testing::kCodePointEnd; ++c) {
    if (is_bidi_control(c) != ucd[c]) wrong.push_back(c);
  }
  EXPECT_THAT(wrong, ::testing::IsEmpty());
}

}  // namespace
}  // namespace zorvi::base::text
