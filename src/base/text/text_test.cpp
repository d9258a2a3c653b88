/*
 * Pins the behaviour of the small text helpers: UTF-8 decoding, white space, line splitting,
 * percent, hex and Base64 encoding, ASCII case folding and character classes. Most tests walk a
 * table of inputs and expected results and add the input or a case name to a failure, so one run
 * shows which rows broke. Ill-formed UTF-8, embedded NUL bytes and range edges are written as byte
 * escapes, with an explicit length where a NUL would otherwise end the literal. The tests share
 * only a constant and a helper for replacement characters and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/char_class.h"
#include "base/text/hex.h"
#include "base/text/lines.h"
#include "base/text/percent.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::base::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// For well-formed input `expected` must equal `input` byte for byte, since the test derives
// validity from that comparison.
struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Utf8, DecodeLossyReplacesEachMaximalSubpart) {
  // One replacement stands for the longest run that could still begin a character. In "mixed", F1
  // 80 80, E1 80 and C2 are three such runs, hence three replacements before "b". In "surrogate",
  // A0 cannot follow ED, so the three bytes are replaced one by one.
  const std::vector<LossyCase> cases = {
      {"empty", "", ""},
      {"ascii", "plain", "plain"},
      {"valid multibyte", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"literal replacement char stays", kFffd, kFffd},
      // The Unicode Standard's worked example (table 3-11).
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + repeat_fffd(3) + "b" + kFffd + "c" + repeat_fffd(2) + "d"},
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"overlong two-byte", "\xC0\xAF", repeat_fffd(2)},
      {"overlong three-byte", "\xE0\x80\xAF", repeat_fffd(3)},
      {"overlong four-byte", "\xF0\x80\x80\xAF", repeat_fffd(4)},
      {"surrogate", "\xED\xA0\x80", repeat_fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat_fffd(4)},
      {"F5 lead", "\xF5\x80", repeat_fffd(2)},
      {"truncated at end", "ok\xF0\x90\x80", "ok" + kFffd},
      {"truncated before ascii", "\xE2\x82z", kFffd + "z"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.input), c.expected) << c.name;
    // Lossy decoding changes a text exactly when it is ill-formed, so no separate column is
    // needed; a literal U+FFFD in the input is unchanged and therefore valid.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(decode_lossy(c.input))) << c.name;
  }
}

TEST(Utf8, DecodeCharGivesValueAndLength) {
  // Characters start at bytes 0, 1, 3 and 7; the last is a three-byte sequence cut after two
  // bytes, which is reported as one error of length 2.
  const std::string text = "a\xC3\xA4\xF0\x9F\x98\x80\xE2\x82";
  EXPECT_EQ(decode_char(text, 0).value, U'a');
  EXPECT_EQ(decode_char(text, 1).value, U'\u00E4');
  EXPECT_EQ(decode_char(text, 1).length, 2u);
  EXPECT_EQ(decode_char(text, 3).value, U'\U0001F600');
  EXPECT_EQ(decode_char(text, 3).length, 4u);
  const DecodedChar bad = decode_char(text, 7);
  EXPECT_EQ(bad.value, kReplacementChar);
  EXPECT_EQ(bad.length, 2u);
  EXPECT_FALSE(bad.valid);
}

TEST(Utf8, AppendAndCount) {
  std::string out;
  // The last two values, a surrogate and one past U+10FFFF, have no UTF-8 form, so each is
  // appended as U+FFFD and still counts as a character.
  for (char32_t c :
       {U'a', U'\u00E4', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80" + repeat_fffd(2));
  EXPECT_EQ(char_count(out), 6u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xC0\xAF"), 2u);  // counts what lossy decoding gives
}

TEST(Utf8, FloorCharBoundary) {
  const std::string text =
      "ab\xE2\x82\xAC"
      "c";  // a b € c: the euro sign is bytes 2..4
  struct Case {
    std::size_t n;
    std::size_t expected;
  };
  // Offsets 3 and 4 fall inside the euro sign and move back to its first byte, 2; 5 is already a
  // boundary, and 100 is limited to the text's size, 6.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 2}, Case{5, 5},
                       Case{6, 6}, Case{100, 6}}) {
    EXPECT_EQ(floor_char_boundary(text, c.n), c.expected) << c.n;
  }
  EXPECT_EQ(floor_char_boundary("\x80\x80\x80", 2), 0u);  // no boundary found
  EXPECT_EQ(floor_char_boundary("", 3), 0u);
}

TEST(WhiteSpace, TheUnicodeList) {
  // U+2000 and U+200A are the ends of one range; U+1FFF and U+200B among the near misses lie just
  // outside it.
  const std::vector<char32_t> white = {U'\t',     U'\n',     U'\v',     U'\f',     U'\r',
                                       U' ',      U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                                       U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F',
                                       U'\u205F', U'\u3000'};
  // The cast makes a failure print the code point as a number; a `char32_t` cannot be streamed to
  // a narrow stream.
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  // Near misses: zero-width space, BOM, Mongolian vowel separator, other controls, letters.
  const std::vector<char32_t> other = {
      U'\u200B', U'\uFEFF', U'\u180E', U'\u001C', U'\u0000',
      U'a',      U'\u1FFF', U'\u200C', U'\u2060', kReplacementChar};
  for (char32_t c : other) EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
}

TEST(WhiteSpace, Trimming) {
  struct Case {
    std::string input, both, start, end;
  };
  // White space of two and three bytes, so trimming has to remove whole characters, from the end
  // as well as from the start.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80";
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {nbsp + "x" + ideo, "x", "x" + ideo, nbsp + "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},                         // zero-width space is not white space
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},                  // an ill-formed byte stays
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},  // so does a truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.both) << c.input;
    EXPECT_EQ(trim_start(c.input), c.start) << c.input;
    EXPECT_EQ(trim_end(c.input), c.end) << c.input;
    // A text is blank exactly when trimming both sides leaves nothing, which includes the empty
    // text.
    EXPECT_EQ(is_blank(c.input), c.both.empty()) << c.input;
  }
}

TEST(Lines, SplitAtLineFeeds) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string input;
    V expected;
  };
  // A line feed ends a line rather than separating two: "a" and "a\n" both give one line, "\n"
  // gives one empty line, and the empty text gives none.
  const std::vector<Case> cases = {
      {"", V{}},
      {"\n", V{""}},
      {"a", V{"a"}},
      {"a\n", V{"a"}},
      {"a\nb", V{"a", "b"}},
      {"a\r\nb\r\n", V{"a", "b"}},
      {"a\n\nb\n", V{"a", "", "b"}},
      {"\r\n\r\n", V{"", ""}},
      {"a\rb\r", V{"a\rb\r"}},  // a carriage return not before a line feed stays
      {"a\r\r\n", V{"a\r"}},    // only one carriage return belongs to the line end
      {"x\n  \n", V{"x", "  "}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.input), c.expected) << c.input;
}

TEST(Lines, TheFirstLineEndsAtTheFirstLineFeedWithoutItsCarriageReturn) {
  // A carriage return that ends a text without a line feed is dropped here ("a\r" gives "a"),
  // whereas `lines` keeps it.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},     {"a", "a"},  {"a\nb", "a"},       {"a\r\nb", "a"},
      {"a\r", "a"}, {"\nb", ""}, {"a\rb\nc", "a\rb"},  // a carriage return inside the line stays
  };
  for (const auto& [text, first] : cases) EXPECT_EQ(first_line(text), first) << text;
}

TEST(Percent, EncodeComponent) {
  struct Case {
    std::string input, expected;
  };
  // "%" is itself encoded, so text that is already encoded gains a second layer: "%2F" becomes
  // "%252F". The row ".." shows that this function alone does not stop a dot segment.
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xA4", "%C3%A4"},
      {"%2F", "%252F"},
      {"?&=#+", "%3F%26%3D%23%2B"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_component(c.input), c.expected) << c.input;
}

TEST(Percent, APathSegmentIsOneWholeSegmentOrRefused) {
  struct Case {
    std::string input;
    std::expected<std::string, std::string> expected;
  };
  const auto refused = [](std::string message) { return std::unexpected(std::move(message)); };
  const std::vector<Case> cases = {
      {"", refused("an empty name cannot go into a request path")},
      {".", refused("the name \".\" cannot go into a request path")},
      {"..", refused("the name \"..\" cannot go into a request path")},
      // Only a whole segment of dots is removed by URL resolution; these stay as they are.
      {"...", "..."},
      {".a", ".a"},
      {"a..", "a.."},
      {"s 1", "s%201"},
      // Slashes are encoded, so no dot segment can form inside.
      {"../", "..%2F"},
      {"a/../b", "a%2F..%2Fb"},
      // An encoded dot stays encoded text: it is never decoded back into a dot segment.
      {"%2E%2E", "%252E%252E"},
      {" ..", "%20.."},
      {std::string("..\x00", 3), "..%00"},
  };
  // Two `std::expected` are equal only when both hold a value or both an error, and these match,
  // so the wording of the refusals is pinned too.
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.input), c.expected) << c.input;
}

// A whole path is its segments under the same rule; the first that cannot be one fails it.
TEST(Percent, EncodePathJoinsEncodedSegments) {
  EXPECT_EQ(encode_path({"api", "v1", "models", "a/b c", "predict"}),
            "/api/v1/models/a%2Fb%20c/predict");
  // No segments give an empty text, not "/", because the slash is written together with a segment.
  EXPECT_EQ(encode_path({}), "");
  // This call and the next hold the same two bad segments in opposite order, so the message shows
  // that the first one decides.
  EXPECT_EQ(encode_path({"api", "", ".."}),
            std::unexpected(std::string("an empty name cannot go into a request path")));
  EXPECT_EQ(encode_path({"api", "..", ""}),
            std::unexpected(std::string("the name \"..\" cannot go into a request path")));
}

TEST(Hex, Lower) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>{}), "");
  // The overload for text must treat bytes above 0x7F as unsigned: 0x9F gives "9f". Leading zeros
  // stay, so a byte is two digits.
  EXPECT_EQ(hex_lower(std::string_view("\x01\x10\x9f", 3)), "01109f");
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(to_ascii_lower("MiXeD 123 \xC3\x84"), "mixed 123 \xC3\x84");  // Ä stays
  EXPECT_TRUE(equals_ignore_ascii_case("Plan", "pLAN"));
  EXPECT_FALSE(equals_ignore_ascii_case("plan", "plans"));
  // The second bytes, 0x84 and 0xA4, differ only in bit 0x20, as "A" and "a" do; folding that bit
  // without checking for a letter would make these equal.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("URN:uuid:x", "urn:UUID:"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("urn", "urn:"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("anything", ""));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // One leftover byte needs two "=", two need one, three none. The bytes 00 FF FE split into the
  // six-bit values 0, 15, 63 and 62, which reaches the last two characters of the alphabet.
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
        Case{"hello", "aGVsbG8="}, Case{std::string_view("\0\xFF\xFE", 3), "AP/+"}}) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
  }
  // Longer than one encoding piece: the pieces join without padding between them.
  const std::string big(3 * (1 << 20) + 2, 'a');
  const std::string encoded = base64_encode(big);
  // 3145730 bytes give 1048577 groups of four, 4194308 characters. Two bytes are left over at the
  // end, so the only "=" must be the last character; an earlier one would mean padding inside the
  // text.
  EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('='), encoded.size() - 1);
}

TEST(CharClass, AlphanumericInAnyScript) {
  // Digits are not limited to 0-9: an Arabic-Indic three and a superscript two count as well.
  for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u0416', U'\u4E2D', U'\u0663', U'\u00B2'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  // The combining acute U+0301 does not count, although the single character U+00E9 above does, so
  // "é" written as two code points is only partly alphanumeric. U+FFFD does not count either.
  for (char32_t c : {U'_', U' ', U'*', U'-', U'\u0301', U'\u2014', U'\uFFFD', U'\u00A0'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace zorvi::base::text
