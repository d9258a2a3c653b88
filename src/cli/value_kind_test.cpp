/*
 * Fixes what convert_value returns for raw argument text of the float, integer, text and path
 * kinds, and the exact reason it gives when it refuses. The tests run tables of inputs through it,
 * then read the result out of the value with std::get for the type that kind holds. Reasons are
 * compared whole because they are shown to the user, so a change of wording must be made here too.
 * The tests share no state and can run in any order.
 */
#include "cli/value_kind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace zorvi::cli {
namespace {

// Both float kinds take the same decimals. Either side of the point may be empty, so ".5" and "5."
// pass. A number too small to hold, such as 1e-400, becomes 0 and is not an error, and a zero with
// a huge exponent stays 0 where a check of the exponent alone would call it out of range.
TEST(ValueKindTest, FloatsAcceptDecimals) {
  struct Case {
    std::string raw;
    double expected;
  };
  const Case cases[] = {
      {"1", 1.0},
      {"-1", -1.0},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.5e+2", 250.0},
      {"1e-400", 0.0},
      {"0.000e999999999999999999", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const Case& c : cases) {
    for (ValueKind kind : {ValueKind::F64, ValueKind::F32}) {
      auto value = convert_value(kind, c.raw);
      ASSERT_TRUE(value.has_value()) << c.raw << ": " << value.error();
      if (kind == ValueKind::F64) {
        EXPECT_EQ(std::get<double>(*value), c.expected) << c.raw;
      } else {
        // The expected double is narrowed by the cast, so one table serves both kinds. For the
        // largest double, about 1.8e308, the cast gives infinity with IEEE floats, which is what
        // F32 has to return for it.
        EXPECT_EQ(std::get<float>(*value), static_cast<float>(c.expected)) << c.raw;
      }
    }
  }
}

// A 32-bit float also takes the words, in any case, and a decimal beyond the range as infinity.
TEST(ValueKindTest, F32TakesTheWordsInAnyCase) {
  constexpr float kInf32 = std::numeric_limits<float>::infinity();
  const std::pair<std::string, float> cases[] = {
      {"inf", kInf32},   {"-INFINITY", -kInf32}, {"+Inf", kInf32},
      {"1e400", kInf32}, {"-1e400", -kInf32},    {"1e99999999999999999999", kInf32},
  };
  for (const auto& [raw, expected] : cases) {
    auto value = convert_value(ValueKind::F32, raw);
    ASSERT_TRUE(value.has_value()) << raw;
    EXPECT_EQ(std::get<float>(*value), expected) << raw;
  }
  // NaN compares unequal to itself, so these words need isnan and cannot join the table above.
  for (std::string raw : {"nan", "NaN", "-nan"}) {
    auto value = convert_value(ValueKind::F32, raw);
    ASSERT_TRUE(value.has_value()) << raw;
    EXPECT_TRUE(std::isnan(std::get<float>(*value))) << raw;
  }
}

// A 64-bit float is a finite number: the words and a decimal beyond the range are refused as
// any other text that is no number, since they could only be sent as null.
TEST(ValueKindTest, F64RefusesWhatIsNoFiniteNumber) {
  // The limit is tight: 1.8e308 is refused here, while 1.7976931348623157e308, the largest double,
  // is accepted in FloatsAcceptDecimals.
  for (std::string raw : {"nan", "NaN", "-nan", "inf", "-INFINITY", "+Inf", "infinity", "1e400",
                          "-1e400", "1e99999999999999999999", "1.8e308"}) {
    auto value = convert_value(ValueKind::F64, raw);
    ASSERT_FALSE(value.has_value()) << raw;
    EXPECT_EQ(value.error(), "invalid float literal") << raw;
  }
}

TEST(ValueKindTest, FloatsRefuseEverythingElse) {
  // Several of these are forms that strtod takes in whole or in part: hexadecimal, leading blanks,
  // "nan(1)", and a number followed by other text such as "1.5f". The grammar here is stricter,
  // and the whole text must match it.
  for (std::string raw : {"", "e3", "1e", "1e+", "0x10", "1,5", "1.5.", " 1", "1 ", "infin", "--1",
                          "+-1", "1_000", ".", "-", "nan(1)", "infinityy", "1.5f"}) {
    auto value = convert_value(ValueKind::F64, raw);
    ASSERT_FALSE(value.has_value()) << '"' << raw << '"';
    EXPECT_EQ(value.error(), "invalid float literal");
  }
}

TEST(ValueKindTest, F32IsRoundedFromTheDecimalText) {
  auto value = convert_value(ValueKind::F32, "0.1");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::get<float>(*value), 0.1f);
  // The largest float is about 3.4028e38, so 3.5e38 overflows to infinity although a double holds
  // it easily.
  value = convert_value(ValueKind::F32, "3.5e38");  // beyond the float range, within double's
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::get<float>(*value), std::numeric_limits<float>::infinity());
  value = convert_value(ValueKind::F32, "-7.5");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::get<float>(*value), -7.5f);
}

TEST(ValueKindTest, IntegersAreCheckedAgainstTheirRange) {
  struct Case {
    ValueKind kind;
    std::string raw;
    // An integer in the table selects the first alternative and a string literal the second, and
    // the loop tells success from refusal by that.
    std::variant<std::int64_t, std::string> expected;  // a value, or the error
  };
  // Malformed text and a number out of range get different reasons. The 23-digit entry is too
  // large even for 64 bits and must still be reported as out of range, with its digits echoed. A
  // lone sign counts as an empty string, and "-0" is a valid unsigned zero.
  const Case cases[] = {
      {ValueKind::U32, "0", 0},
      {ValueKind::U32, "+5", 5},
      {ValueKind::U32, "-0", 0},
      {ValueKind::U32, "007", 7},
      {ValueKind::U32, "4294967295", 4294967295},
      {ValueKind::U32, "4294967296", "4294967296 is not in 0..=4294967295"},
      {ValueKind::U32, "-1", "-1 is not in 0..=4294967295"},
      {ValueKind::U32, "99999999999999999999999",
       "99999999999999999999999 is not in 0..=4294967295"},
      {ValueKind::U32, "", "cannot parse integer from empty string"},
      {ValueKind::U32, "-", "cannot parse integer from empty string"},
      {ValueKind::U32, "1.0", "invalid digit found in string"},
      {ValueKind::U32, "1e3", "invalid digit found in string"},
      {ValueKind::I32, "-2147483648", -2147483648LL},
      {ValueKind::I32, "2147483647", 2147483647},
      {ValueKind::I32, "-5", -5},
      {ValueKind::I32, "2147483648", "2147483648 is not in -2147483648..=2147483647"},
      {ValueKind::I32, "-2147483649", "-2147483649 is not in -2147483648..=2147483647"},
      {ValueKind::I32, "128k", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto value = convert_value(c.kind, c.raw);
    if (const auto* expected = std::get_if<std::int64_t>(&c.expected)) {
      ASSERT_TRUE(value.has_value()) << c.raw << ": " << value.error();
      // Both kinds are widened to 64 bits for one comparison, since 4294967295 does not fit a
      // signed 32-bit integer.
      std::int64_t got = c.kind == ValueKind::U32 ? std::int64_t{std::get<std::uint32_t>(*value)}
                                                  : std::int64_t{std::get<std::int32_t>(*value)};
      EXPECT_EQ(got, *expected) << c.raw;
    } else {
      ASSERT_FALSE(value.has_value()) << c.raw;
      EXPECT_EQ(value.error(), std::get<std::string>(c.expected)) << c.raw;
    }
  }
}

TEST(ValueKindTest, TextMustBeUtf8AndPathsTakeAnyBytes) {
  EXPECT_EQ(std::get<std::string>(*convert_value(ValueKind::Text, "h\xc3\xa9llo — x")),
            "h\xc3\xa9llo — x");
  // The byte 0xff occurs nowhere in UTF-8, and "a\xc3" ends after the first byte of a two-byte
  // character.
  for (std::string raw :
       {"\xff", "a\xc3", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf" /* overlong */}) {
    auto value = convert_value(ValueKind::Text, raw);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), kInvalidUtf8);
  }
  // POSIX file names are plain bytes, so the 0xff refused as Text above has to come through a Path
  // unchanged.
  auto path = convert_value(ValueKind::Path, "\xff.json");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(std::get<std::filesystem::path>(*path).native(), "\xff.json");
}

}  // namespace
}  // namespace zorvi::cli
