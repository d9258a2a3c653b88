/*
 * Feeds TOML texts to scan_toml and compares the results with values worked out by hand. Two tests
 * ask for wide integers to be replaced, then compare the whole output text and the whole map of
 * places, so a stray change anywhere fails them. The third leaves replacement off and checks which
 * depths are refused, where and with what message. Inputs are built from repeated units, so the
 * expected columns can be derived from the unit lengths.
 */
#include "base/text/toml_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text/utf8.h"

namespace zorvi::base::text {
namespace {

// Joins n copies of a unit that may be longer than one character, which the std::string fill
// constructor cannot do. Zero copies give an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The same twenty digits appear as a value, a key, a string, a comment and the start of a float,
// and only the value may change. 9223372036854775807 is the largest signed 64-bit integer and
// marks the edge that still fits.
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
  // Each replacement is as long as what it replaces, so later columns on the line stay put: 20
  // characters become "0" and 19 blanks, and the 25 characters of the underscored number become
  // "0" and 24 blanks.
  EXPECT_EQ(scanned->text,
            "a = 0                   \n"
            "\"é\" = [1, 0                   , 0                        ]  # "
            "18446744073709551615\n"
            "fits = 9223372036854775807\n"
            "too_wide = 0                   \n"
            "18446744073709551615 = \"a key\"\n"
            "s = \"18446744073709551615\"\n"
            "f = 18446744073709551615.5\n");
  const std::map<TomlPlace, TomlWideInteger> expected = {
      {{1, 5}, {18446744073709551615u, "18446744073709551615"}},
      {{2, 11}, {9223372036854775808u, "9223372036854775808"}},
      {{2, 33}, {9223372036854775809u, "9223372036854775809"}},
      {{4, 12}, {std::nullopt, "18446744073709551616"}},
  };
  EXPECT_EQ(scanned->wide_integers, expected);

  // With replacement off, the same input must come back byte for byte and with an empty map.
  const auto untouched = scan_toml(text, false);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->text, text);
  EXPECT_TRUE(untouched->wide_integers.empty());
}

// Every TOML notation of an integer outside the signed 64-bit range is replaced and named in
// decimal; what is no TOML integer, or no value, is left for the library. A byte-order mark
// before the text moves no place.
TEST(ScanToml, WideIntegersInEveryNotation) {
  // This is 2^128, the smallest magnitude that needs more than 128 bits, so its text is expected
  // in hexadecimal as written. The case of 32 f digits is one less and is still expected in
  // decimal.
  const std::string beyond_128_bits = "0x1" + std::string(32, '0');
  const struct {
    std::string value;
    std::optional<TomlWideInteger> wide;  // none: left as written
  } cases[] = {
      {"0xFFFF_FFFF_FFFF_FFFF", TomlWideInteger{18446744073709551615u, "18446744073709551615"}},
      {"0x8000000000000000", TomlWideInteger{9223372036854775808u, "9223372036854775808"}},
      {"0x00007fffffffffffffff", std::nullopt},
      {"0o1777777777777777777777", TomlWideInteger{18446744073709551615u, "18446744073709551615"}},
      {"0b1" + std::string(63, '0'), TomlWideInteger{9223372036854775808u, "9223372036854775808"}},
      {"0x1_0000_0000_0000_0000", TomlWideInteger{std::nullopt, "18446744073709551616"}},
      {"0x" + std::string(32, 'f'),
       TomlWideInteger{std::nullopt, "340282366920938463463374607431768211455"}},
      {beyond_128_bits, TomlWideInteger{std::nullopt, beyond_128_bits}},
      {"1" + std::string(50, '0'), TomlWideInteger{std::nullopt, "1" + std::string(50, '0')}},
      {"-9223372036854775808", std::nullopt},
      {"-9_223_372_036_854_775_809", TomlWideInteger{std::nullopt, "-9223372036854775809"}},
      {"-18446744073709551615", TomlWideInteger{std::nullopt, "-18446744073709551615"}},
      // Not TOML integers: a leading zero, a sign before a prefix, a capital prefix, underscores
      // not between two digits, a digit outside the base.
      {"018446744073709551615", std::nullopt},
      {"+0xFFFFFFFFFFFFFFFF", std::nullopt},
      {"0XFFFFFFFFFFFFFFFF", std::nullopt},
      {"0x_FFFFFFFFFFFFFFFF", std::nullopt},
      {"18446744073709551615_", std::nullopt},
      {"18446744073__709551615", std::nullopt},
      {"0o1777777777777777777778", std::nullopt},
      {"1e20", std::nullopt},
  };
  for (const std::string_view mark : {std::string_view(), kByteOrderMark}) {
    for (const auto& c : cases) {
      // One blank fewer than the value has characters, because the "0" takes the first position.
      const std::string padding(c.value.size() - 1, ' ');
      // As a value, as an array element and as an inline table's value; never as a key.
      const std::string text = std::string(mark) + "a = " + c.value + "\nb = [\n  1,\n  " +
                               c.value + " ]\nc = { d = " + c.value + "}\n[" + c.value + "]\n" +
                               c.value + " = 1\n";
      const auto scanned = scan_toml(text, true);
      ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
      // A case without a wide value must pass through unchanged in all positions, so the padded
      // text built below does not apply to it.
      if (!c.wide) {
        EXPECT_EQ(scanned->text, text);
        EXPECT_TRUE(scanned->wide_integers.empty()) << c.value;
        continue;
      }
      // The three values change, while the same characters in the table header and as the last
      // line's key stay.
      EXPECT_EQ(scanned->text, std::string(mark) + "a = 0" + padding + "\nb = [\n  1,\n  0" +
                                   padding + " ]\nc = { d = 0" + padding + "}\n[" + c.value +
                                   "]\n" + c.value + " = 1\n");
      const std::map<TomlPlace, TomlWideInteger> expected = {
          {{1, 5}, *c.wide}, {{4, 3}, *c.wide}, {{5, 11}, *c.wide}};
      EXPECT_EQ(scanned->wide_integers, expected)
          << c.value << (mark.empty() ? "" : " after a byte-order mark");
    }
  }
}

// A refusal is placed at the character that goes over the limit. In "a.a.a" the k-th dot is at
// column 2k, so the 128th dot, which opens part 129, is at 256. With " . 'q'" after a quoted key
// the k-th dot is at 6k - 1, which gives 767. For brackets after "a = ", the 129th is at 4 + 129 =
// 133.
TEST(ScanToml, DeepKeysAndNestingAreRefusedWithTheirPlace) {
  const struct {
    std::string text;
    bool ok;
    // Place and message matter only for refused cases; accepted ones leave them at their defaults.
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
      {std::string(kByteOrderMark) + "a = " + repeat("[", 129),
       false,
       {1, 133},
       "nesting deeper than 128"},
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
    // Depth limits must hold even when no replacement is asked for. The limit is the default of
    // 128, which the expected messages spell out.
    const auto scanned = scan_toml(c.text, false);
    EXPECT_EQ(scanned.has_value(), c.ok) << c.text.substr(0, 60);
    // error() may be read only when there is no value, hence the guard after a check that does not
    // stop the test.
    if (!scanned) {
      EXPECT_EQ(scanned.error().place, c.place) << c.text.substr(0, 60);
      EXPECT_EQ(scanned.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace zorvi::base::text
