/*
 * Pins what the JSON reader accepts and the exact words and places of its errors. The value tests
 * go through outcome(), or a small lambda like it, which parses text as a chosen C++ type and
 * turns success or failure into one string, so a single comparison covers both. Tests of exact
 * text, skipping and nesting drive a Reader by hand, because the order of calls matters there.
 * Expected columns count bytes within the line, up to the one where reading stopped.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/writer.h"

namespace zorvi::base::json {
namespace {

// "=" and the compact text of what was read, or the error's display text.
template <class T>
std::string outcome(std::string_view body, ReadOptions options = {}) {
  // The type T selects the reading rules, so the same text can succeed for one T and fail for
  // another: "1.0" reads as a double but is an invalid type for std::uint32_t.
  const Result<T> read = parse_record<T>(body, options);
  if (!read) return read.error().to_string();
  // The "=" keeps a value apart from an error, so a string that was read can't pass for a message
  // with the same text.
  return "=" + write_compact(*read).value();
}

// One table row. The expected text is either "=" and compact JSON or a complete error message with
// its place.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// Malformed JSON: the message and the place where reading stopped. Read as a free-form value.
TEST(JsonReader, SyntaxErrorsAndTheirPlaces) {
  // Columns start at 1 and count bytes, so column 0 means nothing on that line was consumed, as
  // for the empty input. In "[1] [2]" the second opening bracket is byte 5. Ill-formed UTF-8 is
  // reported at the closing quote, not at the bad byte: one bad byte gives column 4, three give
  // column 6. A raw control character is reported where it stands.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a)", "EOF while parsing a string at line 1 column 3"},
      {"]", "expected value at line 1 column 1"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1.", "EOF while parsing a value at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {R"(["a\qb"])", "invalid escape at line 1 column 5"},
      {R"(["\u12G4"])", "invalid escape at line 1 column 7"},
      {R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"a\tb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 4"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6"},
      {"{\n  \"a\": [1,\n    2,,\n  ]}", "expected value at line 3 column 7"},
  };
  // The input is added to each failure, since all rows share one assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<nlohmann::json>(c.input), c.expected) << c.input;
  }
}

// Output is compared after a round trip, so differences in spelling vanish: keys come out sorted
// because nlohmann::json keeps its objects ordered by key, and 4.9e-324 is written in its shortest
// form, 5e-324. A number too small for a double becomes a signed zero, whereas one too large is an
// error in the table above.
TEST(JsonReader, FreeFormValues) {
  const Case cases[] = {
      {R"( {"b":[1,-2,1.5,true,null],"a":"x\u00e9\ud83d\ude00\n"} )",
       "={\"a\":\"x\xc3\xa9\xf0\x9f\x98\x80\\n\",\"b\":[1,-2,1.5,true,null]}"},
      // Integers and floats stay apart; integers beyond 64 bits are floats; -0 is the integer 0.
      {"[0,-0,-0.0,1.0,18446744073709551615,18446744073709551616,-9223372036854775808]",
       "=[0,0,-0.0,1.0,18446744073709551615,1.8446744073709552e19,-9223372036854775808]"},
      {"[1e-400,-1e-400,4.9e-324]", "=[0.0,-0.0,5e-324]"},
      // A repeated key keeps its last value.
      {R"({"a":1,"a":2})", "={\"a\":2}"},
      {R"("\"\\\/\b\f\n\r\t")", R"(="\"\\/\b\f\n\r\t")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<nlohmann::json>(c.input), c.expected) << c.input;
  }
}

// Each integer kind has its own range and its own name in messages, even where the C++ types
// coincide (u64 and usize).
TEST(JsonReader, IntegerKinds) {
  // Both unsigned 64-bit kinds share one C++ type, so the type alone can't select the name.
  // Passing read_usize explicitly does, and the messages then say "usize" instead of "u64".
  const auto usize = [](std::string_view body) -> std::string {
    const auto read = parse_record<std::uint64_t>(body, read_usize);
    return read ? "=" + std::to_string(*read) : read.error().to_string();
  };
  EXPECT_EQ(outcome<std::uint8_t>("255"), "=255");
  // The place is the last digit, because the whole number is read before its range is checked.
  EXPECT_EQ(outcome<std::uint8_t>("256"),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(outcome<std::uint16_t>("65535"), "=65535");
  EXPECT_EQ(outcome<std::uint16_t>("65536"),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(outcome<std::uint32_t>("4294967295"), "=4294967295");
  EXPECT_EQ(outcome<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(outcome<std::uint32_t>("-1"),
            "invalid value: integer `-1`, expected u32 at line 1 column 2");
  // A fraction or an exponent makes a number a float, even when its value is whole. It then fails
  // by type, not by range, and the message shows the value in a normal form: 5e0 appears as 5.0.
  EXPECT_EQ(outcome<std::uint32_t>("1.0"),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 3");
  EXPECT_EQ(outcome<std::uint32_t>("5e0"),
            "invalid type: floating point `5.0`, expected u32 at line 1 column 3");
  // Negative zero without a fraction is the integer 0, so unsigned kinds accept it although they
  // refuse -1. With a fraction it stays a float and fails.
  EXPECT_EQ(outcome<std::uint32_t>("-0"), "=0");
  EXPECT_EQ(outcome<std::int32_t>("-0.0"),
            "invalid type: floating point `-0.0`, expected i32 at line 1 column 4");
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551615"), "=18446744073709551615");
  // This is one more than the largest unsigned 64-bit value. It has already become a float when
  // the target type is checked, hence "invalid type" and not "invalid value".
  EXPECT_EQ(
      outcome<std::uint64_t>("18446744073709551616"),
      "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20");
  EXPECT_EQ(usize("18446744073709551615"), "=18446744073709551615");
  EXPECT_EQ(usize("-3"), "invalid value: integer `-3`, expected usize at line 1 column 2");
  EXPECT_EQ(usize("\"3\""), "invalid type: string \"3\", expected usize at line 1 column 3");
  EXPECT_EQ(outcome<std::int32_t>("2147483647"), "=2147483647");
  EXPECT_EQ(outcome<std::int32_t>("-2147483648"), "=-2147483648");
  EXPECT_EQ(outcome<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(outcome<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(outcome<std::int64_t>("-9223372036854775808"), "=-9223372036854775808");
  // 2^63 still fits an unsigned 64-bit integer, so it stays an integer and fails by range.
  EXPECT_EQ(outcome<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // One below the smallest signed 64-bit value fits no integer kind and becomes a float. The
  // nearest double is -2^63, so the message ends in 808.0 although the input ends in 809.
  EXPECT_EQ(outcome<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column "
            "20");
}

TEST(JsonReader, OtherScalarKinds) {
  // std::to_string always prints six decimals, which is why 0.25 is expected as 0.250000.
  const auto f32 = [](std::string_view body) -> std::string {
    const auto read = parse_record<float>(body);
    return read ? "=" + std::to_string(*read) : read.error().to_string();
  };
  // The opposite direction is allowed: an integer is accepted where a float is declared, and is
  // written back with ".0".
  EXPECT_EQ(outcome<double>("7"), "=7.0");
  EXPECT_EQ(outcome<double>("-7"), "=-7.0");
  EXPECT_EQ(outcome<double>("0.1"), "=0.1");
  EXPECT_EQ(outcome<double>("true"),
            "invalid type: boolean `true`, expected f64 at line 1 column 4");
  EXPECT_EQ(f32("0.25"), "=0.250000");
  EXPECT_EQ(f32("null"), "invalid type: null, expected f32 at line 1 column 4");
  EXPECT_EQ(outcome<bool>("false"), "=false");
  // A scalar of the wrong kind is read to its end so that the message can describe it, and the
  // column is that of its last byte.
  EXPECT_EQ(outcome<bool>("0"), "invalid type: integer `0`, expected a boolean at line 1 column 1");
  // An array or object of the wrong kind is named without being entered, so the place is just
  // before its bracket: column 0 here, and column 1 in the next check, after the leading space.
  EXPECT_EQ(outcome<std::string>("[1]"),
            "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(outcome<std::string>(" {}"), "invalid type: map, expected a string at line 1 column 1");
  EXPECT_EQ(outcome<std::string>("-2.5"),
            "invalid type: floating point `-2.5`, expected a string at line 1 column 4");
  EXPECT_EQ(outcome<std::uint32_t>(R"("a\"b\n\u0001é")"),
            "invalid type: string \"a\\\"b\\n\\u{1}é\", expected u32 at line 1 column 16");
  EXPECT_EQ(outcome<std::vector<std::string>>("null"),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(outcome<std::vector<std::string>>(R"(["a",1])"),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  // The last value wins for a repeated key, as with free-form values, and std::map puts the keys
  // in order.
  EXPECT_EQ((outcome<std::map<std::string, int>>(R"({"b":1,"a":2,"a":3})")), "={\"a\":3,\"b\":1}");
  EXPECT_EQ((outcome<std::map<std::string, int>>("[]")),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(outcome<std::optional<std::int32_t>>("null"), "=null");
  EXPECT_EQ(outcome<std::optional<std::int32_t>>("3"), "=3");
}

// Credential-bearing input: strings are described without their contents.
TEST(JsonReader, WithheldStrings) {
  // Both checks read the same 18 bytes and stop at the same place. The option changes only how the
  // string is described.
  const ReadOptions withhold{.withhold_strings = true};
  EXPECT_EQ(outcome<std::uint32_t>(R"("zorvi_pat_secret")", withhold),
            "invalid type: string, expected u32 at line 1 column 18");
  EXPECT_EQ(outcome<std::uint32_t>(R"("zorvi_pat_secret")"),
            "invalid type: string \"zorvi_pat_secret\", expected u32 at line 1 column 18");
}

TEST(JsonReader, RawValueKeepsTheExactText) {
  // White space around the value is dropped, while the spaces inside it and the trailing zero of
  // 2.50 must survive. finish() then accepts the blank that is left.
  Reader r(R"(  {"a" : [1, 2.50]} )");
  std::string raw;
  ASSERT_TRUE(r.read_raw(raw));
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(raw, R"({"a" : [1, 2.50]})");
}

// A value held in memory is read without places.
TEST(JsonReader, ValueInMemoryHasNoPlace) {
  const auto read = parse_value<std::vector<std::uint8_t>>(nlohmann::json::parse("[1,2,300]"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read.error().line, 0u);
}

// Repeats the opening and closing texts around a middle part: two levels of "[" and "]" around "1"
// give "[[1]]". An empty closing text leaves every level open.
std::string nested(std::string_view open, int levels, std::string_view middle,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += middle;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Nesting is limited for every value, read or skipped; nothing recurses, so a long run of open
// brackets is refused where the limit is passed, without walking the rest.
TEST(JsonReader, NestingLimit) {
  // 127 open levels are the most allowed, and the 128th bracket fails at its own column. The
  // 100000-level inputs must give the same place, which shows that reading stops there. Each
  // object level takes 5 bytes, so the 128th brace is at 127 * 5 + 1 = 636.
  EXPECT_EQ(outcome<nlohmann::json>(nested("[", 127, "", "]")), "=" + nested("[", 127, "", "]"));
  EXPECT_EQ(outcome<nlohmann::json>(nested("[", 128, "", "]")),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome<nlohmann::json>(nested("[", 100000, "", "]")),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome<nlohmann::json>(nested("{\"a\":", 100000, "1", "}")),
            "recursion limit exceeded at line 1 column 636");

  // The same limit applies when values are dropped. An empty object in the middle counts as a
  // level, so 126 brackets around it pass and 127 fail. The rows own their strings because a
  // Reader only refers to its input.
  const struct {
    std::string input;
    std::string outcome;  // "" when skipped
  } skipped[] = {
      {nested("[", 127, "", "]"), ""},
      {nested("[", 126, "{}", "]"), ""},
      {nested("{\"k\":", 127, "1", "}"), ""},
      {nested("[", 128, "", "]"), "recursion limit exceeded at line 1 column 128"},
      {nested("[", 127, "{}", "]"), "recursion limit exceeded at line 1 column 128"},
      {nested("[", 100000, "{}", "]"), "recursion limit exceeded at line 1 column 128"},
      {nested("{\"k\":", 100000, "[]", "}"), "recursion limit exceeded at line 1 column 636"},
      {nested("[", 100000, "", ""), "recursion limit exceeded at line 1 column 128"},
      {nested("[", 100, "", ""), "EOF while parsing a list at line 1 column 100"},
  };
  for (const auto& c : skipped) {
    Reader r(c.input);
    // finish() is part of the check, so text left over after the skipped value would also count as
    // a failure.
    const bool done = r.skip() && r.finish();
    // The label is cut to 12 characters because some inputs have 100000 levels.
    EXPECT_EQ(done ? "" : r.error().to_string(), c.outcome) << c.input.substr(0, 12);
  }
  // Levels count from where the skipped value stands.
  const std::string member = "{\"x\":" + nested("[", 127, "", "]") + "}";
  // The object takes one level, so the 127 arrays inside it are one too many, although skip()
  // accepts them on their own. The five bytes before the first bracket put the failing one at 5 +
  // 127 = 132. The key and the colon must be read before skip() can start on the value.
  Reader in_object(member);
  ASSERT_TRUE(in_object.begin_object("an object"));
  std::string_view key;
  ASSERT_EQ(in_object.next_key(key), Next::kItem);
  ASSERT_TRUE(in_object.read_colon());
  EXPECT_FALSE(in_object.skip());
  EXPECT_EQ(in_object.error().to_string(), "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace zorvi::base::json
