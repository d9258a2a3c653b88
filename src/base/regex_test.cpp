#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/utf8.h"

namespace zorvi::base {
namespace {

Regex compiled(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error());
  return std::move(*r);
}

TEST(Regex, LeftmostFirstNamedGroupsAndOffsets) {
  Regex r = compiled(R"((?P<keep>ab|abc)(?P<rest>c?)d)");
  auto m = r.find("xxabcd");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 2u);
  EXPECT_EQ(m->end, 6u);
  // Alternatives are tried in order: "ab" wins, then "c?" takes the c.
  EXPECT_EQ(m->group("xxabcd", *r.group_index("keep")), "ab");
  EXPECT_EQ(m->group("xxabcd", *r.group_index("rest")), "c");
  EXPECT_FALSE(r.group_index("missing"));
  EXPECT_EQ(r.group_count(), 2u);

  Regex lazy = compiled(R"(a[\s\S]*?b)");
  auto l = lazy.find("a\n1b2b");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->end, 4u);

  // Searching from an offset still sees the text before it for \b.
  Regex word = compiled(R"(\bcat)");
  EXPECT_FALSE(word.find("concat", 3));
  EXPECT_EQ(word.find("a cat", 1)->start, 2u);
}

TEST(Regex, CompileErrorsNameTheOffset) {
  auto r = Regex::compile("(unclosed");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("at offset"), std::string::npos);
}

TEST(Regex, UnicodeWordDigitAndSpaceClasses) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\w$)", "é", true},             // letter
      {R"(^\w$)", "\u0301", true},         // combining mark
      {R"(^\w$)", "\u203F", true},         // connector punctuation ‿
      {R"(^\w$)", "\u216B", true},         // letter number Ⅻ
      {R"(^\w$)", "\u200D", true},         // join control
      {R"(^\w$)", "\u00B2", false},        // superscript two: a number but no word character
      {R"(^\w$)", "-", false},
      {R"(^\W$)", "\u00B2", true},
      {R"(^\d$)", "\u0663", true},         // Arabic-Indic digit three
      {R"(^\d$)", "\u00B2", false},
      {R"(^\s$)", "\u00A0", true},         // no-break space
      {R"(^\s$)", "\u2003", true},         // em space
      {R"(^\s$)", "\u0085", true},         // next line
      {R"(^\s$)", "\u180E", false},        // Mongolian vowel separator is no white space
      {R"(^\S$)", "\u180E", true},
      {R"(^[\w.]+$)", "a.é\u0301", true},  // inside a class too
      {R"(^[\s]$)", "\u2003", true},
      {R"(^[]a]+$)", "]a]", true},         // "]" first in a class is a member
      {R"(^[^]a]$)", "b", true},
      {R"(^[[:alpha:]\w]+$)", "ab", true},
      {R"(^\Q\w\E$)", "\\w", true},        // quoted text is left alone
      {R"((?i)^straße$)", "STRAßE", true},
      {R"((?i)^k$)", "\u212A", true},      // Kelvin sign folds to k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.pattern).is_match(c.subject), c.matches) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, UnicodeWordBoundaries) {
  Regex bearer = compiled(R"(\bbearer\b)");
  EXPECT_FALSE(bearer.is_match("абвbearer"));        // Cyrillic letters are word characters
  EXPECT_FALSE(bearer.is_match("e\u0301bearer"));    // so are combining marks
  EXPECT_TRUE(bearer.is_match("\u00B2bearer"));      // a superscript digit is not
  EXPECT_TRUE(bearer.is_match("«bearer»"));
  EXPECT_FALSE(bearer.is_match("bearerß"));
  Regex inner = compiled(R"(a\Bb)");
  EXPECT_TRUE(inner.is_match("ab"));
  EXPECT_FALSE(inner.is_match("a b"));
}

TEST(Regex, InvalidUtf8NeverMatchesButDoesNotFail) {
  Regex r = compiled(R"(\w+)");
  std::string subject = "\xff\xfe" "abc\xc3";
  auto m = r.find(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 2u);
  EXPECT_EQ(m->end, 5u);
  EXPECT_FALSE(compiled("^.$").is_match("\xff"));
}

// A Unicode class under a quantifier without an upper bound is compiled as one plain class, which
// the engine repeats without a backtracking frame per character, and elsewhere as an ASCII branch
// and a property-checked non-ASCII branch. Both forms must take the same characters, with and
// without (?i): every character up to U+0800, a sample of the rest, the characters whose case
// partners lie on the other side of ASCII, and bytes that are not UTF-8.
TEST(Regex, RepeatedClassesTakeTheSameCharacters) {
  std::vector<std::string> characters;
  const auto add = [&characters](char32_t c) {
    std::string s;
    text::append_utf8(s, c);
    characters.push_back(std::move(s));
  };
  for (char32_t c = 0; c < 0x110000; c += c < 0x800 ? 1 : 257) {
    if (c < 0xD800 || c > 0xDFFF) add(c);
  }
  for (char32_t c :
       {U'\u212A', U'\u017F', U'\u0130', U'\u0131', U'\u1E9E',     U'\u2126',    U'\u0345',
        U'\u200C', U'\u200D', U'\u2028', U'\u3000', U'\u1680',     U'\u180E',    U'\uFEFF',
        U'\u203F', U'\uFE33', U'\u16EE', U'\u2160', U'\U0001D7CE', U'\U0001F600'}) {
    add(c);
  }
  for (const char* bytes : {"\xff", "\x80", "\xe2\x80", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    characters.emplace_back(bytes);
  }
  const char* const classes[] = {R"(\w)",     R"(\d)",    R"(\s)",     R"(\W)",
                                 R"(\D)",     R"(\S)",    R"([\s\S])", R"([\w.%+\-])",
                                 R"([\w\-])", R"([\sk])", R"([\dK.])"};
  for (const char* flags : {"", "(?i)"}) {
    for (const char* cls : classes) {
      const Regex one = compiled(std::string(flags) + "^" + cls + "$");
      const Regex run = compiled(std::string(flags) + "^" + cls + "+$");
      for (const std::string& c : characters) {
        ASSERT_EQ(one.is_match(c), run.is_match(c)) << flags << cls << " on " << c;
      }
    }
  }
}

}  // namespace
}  // namespace zorvi::base
