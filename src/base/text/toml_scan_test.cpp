#include "base/text/toml_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::base::text {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ScanToml, WideIntegersAreReplacedAndKeptByPlace) {
  const std::string text =
      "a = 18446744073709551615\n"
      "\"é\" = [1, +9223372036854775808, 9_223_372_036_854_775_809]  # 18446744073709551615\n"
      "fits = 9223372036854775807\n"
      "too_wide = 18446744073709551616\n"
      "18446744073709551615 = \"a key\"\n"
      "s = \"18446744073709551615\"\n"
      "f = 18446744073709551615.5\n";
  const auto scanned = scan_toml(text, true);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
  EXPECT_EQ(scanned->text,
            "a = 0                   \n"
            "\"é\" = [1, 0                   , 0                        ]  # "
            "18446744073709551615\n"
            "fits = 9223372036854775807\n"
            "too_wide = 18446744073709551616\n"
            "18446744073709551615 = \"a key\"\n"
            "s = \"18446744073709551615\"\n"
            "f = 18446744073709551615.5\n");
  const std::map<TomlPlace, std::uint64_t> expected = {
      {{1, 5}, 18446744073709551615u},
      {{2, 11}, 9223372036854775808u},
      {{2, 33}, 9223372036854775809u},
  };
  EXPECT_EQ(scanned->wide_integers, expected);

  const auto untouched = scan_toml(text, false);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->text, text);
  EXPECT_TRUE(untouched->wide_integers.empty());
}

TEST(ScanToml, DeepKeysAndNestingAreRefusedWithTheirPlace) {
  const struct {
    std::string text;
    bool ok;
    TomlPlace place;
    std::string message;
  } cases[] = {
      {"a" + repeat(".a", 127) + " = 1\n", true, {}, ""},
      {"x = 1\na" + repeat(".a", 128) + " = 1\n",
       false,
       {2, 256},
       "dotted key with more than 128 parts"},
      {"[" + repeat("t.", 200) + "t]\n", false, {1, 257}, "dotted key with more than 128 parts"},
      {"\"q\"" + repeat(" . 'q'", 200) + " = 1",
       false,
       {1, 767},
       "dotted key with more than 128 parts"},
      {"a = " + repeat("[", 128) + repeat("]", 128), true, {}, ""},
      {"a = " + repeat("[", 129), false, {1, 133}, "nesting deeper than 128"},
      {"a = " + repeat("{b = ", 129), false, {1, 4 + 128 * 5 + 1}, "nesting deeper than 128"},
      // Dots and brackets inside strings and comments are text.
      {"s = \"" + repeat("a.", 500) + "\"\n# " + repeat("[a.", 500) + "\nm = '''\n" +
           repeat("[.", 500) + "'''\n",
       true,
       {},
       ""},
      // Values never chain: floats, dates, keys on separate lines.
      {repeat("f = 1.5\n", 300) + repeat("d = 1979-05-27T07:32:00.999\n", 300), true, {}, ""},
  };
  for (const auto& c : cases) {
    const auto scanned = scan_toml(c.text, false);
    EXPECT_EQ(scanned.has_value(), c.ok) << c.text.substr(0, 60);
    if (!scanned) {
      EXPECT_EQ(scanned.error().place, c.place) << c.text.substr(0, 60);
      EXPECT_EQ(scanned.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace zorvi::base::text
