#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zorvi::base
