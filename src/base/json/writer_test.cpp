/*
 * Checks the writer, the float formatting and the JSON comparison against exact expected text or
 * outcomes. Records go through RecordWriter, strings through append_quoted() and free-form values
 * through dump(), while the float cases call format_f64() and format_f32() directly. One test
 * reads numbers back with parse_record(), which ties the formatting to the reader.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/float_text.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace zorvi::base::json {
namespace {

struct Schedule {
  std::string rule;
  std::string zone;
  std::optional<std::string> note;
  std::vector<std::int64_t> days;
};

// An unset note and an empty days leave no key behind, while rule and zone are written even when
// empty.
std::string write_schedule(const Schedule& s) {
  Writer w;
  RecordWriter(w)
      .field("rule", s.rule)
      .field("zone", s.zone)
      .field_if_set("note", s.note)
      .field_if_not_empty("days", s.days)
      .end();
  return w.finish().value();
}

TEST(JsonWriter, RecordsAreCompactInDeclarationOrder) {
  EXPECT_EQ(write_schedule({"every \"day\"\tat 9", "Europe/Zürich", std::nullopt, {}}),
            R"({"rule":"every \"day\"\tat 9","zone":"Europe/Zürich"})");
  EXPECT_EQ(write_schedule({"r", "z", "n", {1, -2}}),
            R"({"rule":"r","zone":"z","note":"n","days":[1,-2]})");
  // field() keeps an unset optional as null, unlike field_if_set(). The largest 64-bit unsigned
  // value must not pass through a signed type, and 0.7f must be written as a float: widened to
  // double it would give 0.699999988079071.
  Writer w;
  RecordWriter(w)
      .field("a", std::optional<int>())
      .field("b", std::vector<std::optional<double>>{0.5, std::nullopt, 2.0})
      .field("c", std::numeric_limits<std::uint64_t>::max())
      .field("d", 0.7f)
      .field("e", std::map<std::string, bool>{{"y", true}, {"x", false}})
      .end();
  EXPECT_EQ(
      w.finish().value(),
      R"({"a":null,"b":[0.5,null,2.0],"c":18446744073709551615,"d":0.7,"e":{"x":false,"y":true}})");
}

TEST(JsonWriter, StringEscapes) {
  const auto quoted = [](std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
  };
  EXPECT_EQ(quoted("\"\\/\b\f\n\r\t"), R"("\"\\/\b\f\n\r\t")");
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(quoted(std::string_view("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(quoted("é \u2028 😀"), "\"é \u2028 😀\"");
  // Invalid UTF-8: one U+FFFD per maximal ill-formed subpart.
  EXPECT_EQ(quoted("a\xff"
                   "b"),
            "\"a\xef\xbf\xbd"
            "b\"");
  // E2 82 starts a three-byte character that c cuts short, so the two bytes count as one subpart.
  // The literal is split because c would be read as another hex digit.
  EXPECT_EQ(quoted("\xe2\x82"
                   "c"),
            "\"\xef\xbf\xbd"
            "c\"");
  EXPECT_EQ(quoted("\xc0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\"");
  // These bytes would encode the surrogate U+D800. ED allows only 80 to 9F after it, so A0 does
  // not continue it and each of the three bytes is replaced.
  EXPECT_EQ(quoted("\xed\xa0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(JsonWriter, UnwritableEnumerationFailsTheWholeWrite) {
  Writer w;
  // The key never gets a value, and the object is still closed: the failure outlasts later calls,
  // and finish() gives the error in place of the partial text.
  w.begin_object().key("status");
  w.fail_unwritable_variant("StepStatus", "Unknown");
  w.end_object();
  const Result<std::string> text = w.finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "the enum variant StepStatus::Unknown cannot be serialized");
}

TEST(JsonWriter, FreeFormValuesHaveSortedKeysAndKeepNumberKinds) {
  const auto v = nlohmann::json::parse(R"({"b":[1,-2,1.0,1e20,null],"a":{"z":"\u00e9","y":true}})");
  EXPECT_EQ(dump(v), R"({"a":{"y":true,"z":"é"},"b":[1,-2,1.0,1e20,null]})");
  EXPECT_EQ(dump(nlohmann::json(std::string("bad\xff"))), "\"bad\xef\xbf\xbd\"");
  EXPECT_EQ(dump(nlohmann::json(std::nan(""))), "null");
  EXPECT_EQ(dump(nlohmann::json::object()), "{}");
  EXPECT_EQ(dump(nlohmann::json::array({nlohmann::json::array(), nlohmann::json::object()})),
            "[[],{}]");
  // Written without recursion.
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
  const std::string text = dump(deep);
  // 100000 wraps around the innermost array make 100001 arrays of two brackets each, with no
  // commas.
  EXPECT_EQ(text.size(), 2u * 100001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonFloatText, Forms) {
  struct Case {
    double value;
    const char* json;
    const char* plain;
    const char* plain_point;
  };
  // A null expected text skips that form. The pairs 1e15 and 1e16, and 1e-5 and 1e-6, sit on
  // either side of the switch to an exponent in the JSON form.
  const Case cases[] = {
      {1.0, "1.0", "1", "1.0"},
      {2.5, "2.5", "2.5", "2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000", "10000000000000000.0"},
      {1.5e300, "1.5e300", nullptr, nullptr},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {1e-5, "0.00001", "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001", "0.000001"},
      {-1.5e-7, "-1.5e-7", "-0.00000015", "-0.00000015"},
      {5e-324, "5e-324", nullptr, nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr, nullptr},
      // f32 values widened to f64 keep all their digits.
      {static_cast<double>(0.7f), "0.699999988079071", "0.699999988079071", "0.699999988079071"},
      {static_cast<double>(0.2f), "0.20000000298023224", nullptr, nullptr},
      {std::numeric_limits<double>::infinity(), "null", "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "null", "-inf", "-inf"},
      {std::nan(""), "null", "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.json) << c.json;
    if (c.plain) {
      EXPECT_EQ(format_f64(c.value, FloatForm::kPlain), c.plain) << c.json;
    }
    if (c.plain_point) {
      EXPECT_EQ(format_f64(c.value, FloatForm::kPlainPoint), c.plain_point) << c.json;
    }
  }
  // A float switches at other points than a double: digits at 1e12 but an exponent at 1e13,
  // decimals at 1e-6 but an exponent at 1e-7.
  EXPECT_EQ(format_f32(0.7f), "0.7");
  EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(format_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(format_f32(1e13f), "1e13");
  EXPECT_EQ(format_f32(1e-6f), "0.000001");
  EXPECT_EQ(format_f32(1e-7f), "1e-7");
  EXPECT_EQ(format_f32(0.1f, FloatForm::kPlain), "0.1");
}

// Every finite double read back from its JSON text is the same double.
TEST(JsonFloatText, RoundTrips) {
  // Includes 2^53+1, which the literal already rounds to 2^53, and the smallest subnormal and
  // normal doubles.
  const double values[] = {
      0.1,  1.0 / 3, 2.0 / 3,  1e-300, 123456789.123456789,    9007199254740993.0, 4.35,
      1e22, 1e23,    0.000123, 5e-324, 2.2250738585072014e-308};
  for (const double v : values) {
    for (const FloatForm form : {FloatForm::kJson, FloatForm::kPlain}) {
      const std::string text = format_f64(v, form);
      // Plain text may lack a point, so the reader must accept whole-number text for a double.
      const auto back = parse_record<double>(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, v) << text;
    }
  }
}

TEST(JsonValue, EqualityKeepsIntegersAndFloatsApart) {
  const auto j = [](const char* text) { return nlohmann::json::parse(text); };
  EXPECT_FALSE(equal(j("1"), j("1.0")));
  EXPECT_TRUE(j("1") == j("1.0"));  // what nlohmann itself says
  // Built from typed integers, since parsing 5 would give the unsigned kind on both sides.
  EXPECT_TRUE(equal(nlohmann::json(std::int64_t{5}), nlohmann::json(std::uint64_t{5})));
  EXPECT_FALSE(equal(nlohmann::json(std::int64_t{-1}), nlohmann::json(~std::uint64_t{0})));
  EXPECT_TRUE(
      equal(j(R"({"a":[1,2.5,{"b":null}],"c":"x"})"), j(R"({"c":"x","a":[1,2.5,{"b":null}]})")));
  EXPECT_FALSE(equal(j(R"({"a":[1,2.5,{"b":null}]})"), j(R"({"a":[1,2.5,{"b":false}]})")));
  EXPECT_FALSE(equal(j(R"({"a":[1,2]})"), j(R"({"a":[1,2.0]})")));
  EXPECT_FALSE(equal(j(R"({"a":1})"), j(R"({"b":1})")));
  EXPECT_FALSE(equal(j("[1]"), j("[1,1]")));
  // The two zeros are equal under ==, though format_f64 writes them differently.
  EXPECT_TRUE(equal(j("0.0"), j("-0.0")));
}

}  // namespace
}  // namespace zorvi::base::json
