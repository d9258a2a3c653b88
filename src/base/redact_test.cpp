#include "base/redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zorvi::base {
namespace {

const Redactor& redactor() {
  static const Redactor r;
  return r;
}

TEST(Redactor, TextWithNothingToRedactIsTheInputItself) {
  const std::string input = "fn main() { let x = 42; println!(\"{x}\"); } // key=short";
  RedactedText r = redactor().redact(input);
  EXPECT_FALSE(r.changed());
  EXPECT_EQ(r.view().data(), input.data());  // not copied
  EXPECT_FALSE(redactor().redact("").changed());
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactorTable : public testing::TestWithParam<Case> {};

TEST_P(RedactorTable, Redacts) {
  const Case& c = GetParam();
  RedactedText r = redactor().redact(c.input);
  EXPECT_EQ(r.view(), c.expected) << c.name;
  EXPECT_EQ(r.changed(), c.input != c.expected) << c.name;
}

const std::string kPem =
    "-----BEGIN RSA PRIVATE "
    "KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu"
    "\nKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n-----END RSA PRIVATE KEY-----";

INSTANTIATE_TEST_SUITE_P(
    Rules, RedactorTable,
    testing::Values(
        // 1: private keys, labels of any capitals, begin and end labels independent, lazy.
        Case{"pem", "key:\n" + kPem + "\nafter", "key:\n[REDACTED]\nafter"},
        Case{"pem plain label", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----",
             "[REDACTED]"},
        Case{"pem mixed labels, two keys",
             "-----BEGIN EC PRIVATE KEY-----a-----END OPENSSH PRIVATE KEY----- mid "
             "-----BEGIN PRIVATE KEY-----b-----END PRIVATE KEY-----",
             "[REDACTED] mid [REDACTED]"},
        Case{"pem public key stays", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
             "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
        // 2: JSON web tokens.
        Case{"jwt", "t eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4 end", "t [REDACTED] end"},
        Case{"jwt short part", "eyJhbGciOiJI.eyJz.SflKxwRJSM", "eyJhbGciOiJI.eyJz.SflKxwRJSM"},
        // 3: bearer credentials keep the word and the blank.
        Case{"bearer", "Authorization: Bearer abcdefgh.123", "Authorization: Bearer [REDACTED]"},
        Case{"bearer any case", "BEARER   abcdefgh", "BEARER   [REDACTED]"},
        Case{"bearer seven chars stays", "Authorization: Bearer abcdefg",
             "Authorization: Bearer abcdefg"},
        // 4: token shapes of outside services.
        Case{"secret key", "k=sk-abcdefghijklmnop1234", "k=[REDACTED]"},
        Case{"restricted key", "rk-ABCDEFGHIJKLMNOP", "[REDACTED]"},
        Case{"github", "ghp_abcdefghijklmnopqrstuvwxyz0123 x", "[REDACTED] x"},
        Case{"gitlab", "glpat-abcdefghij0123456789", "[REDACTED]"},
        Case{"slack", "xoxb-1234567890-abcdef", "[REDACTED]"},
        Case{"aws", "id AKIAIOSFODNN7EXAMPLE.", "id [REDACTED]."},
        Case{"aws too long", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
        Case{"google", "AIzaSyA1234567890abcdefghijklmnopqrstuv", "[REDACTED]"},
        Case{"inside a word stays", "mask-abcdefghijklmnop1234", "mask-abcdefghijklmnop1234"},
        // 5: secrets in URL queries keep "?"/"&", the name and "=".
        Case{"query", "https://x.example/cb?user=a&password=hunter22&next=1",
             "https://x.example/cb?user=a&password=[REDACTED]&next=1"},
        Case{"query stops at white space", "/cb?pwd=abc def", "/cb?pwd=[REDACTED] def"},
        // Rule 5 stops at "#", but rule 6 then takes the rest of a token value.
        Case{"query fragment", "/cb?token=abc#frag", "/cb?token=[REDACTED]"},
        Case{"query api key", "/v?API-KEY=abc def", "/v?API-KEY=[REDACTED] def"},
        // 6: secret assignments keep the name, quotes and separator; values of 4+ characters.
        Case{"assignment quoted", R"(api_key = "abcd1234")", R"(api_key = "[REDACTED]")"},
        Case{"assignment json", R"({"client_secret": "s3cr3t!", "x": 1})",
             R"({"client_secret": "[REDACTED]", "x": 1})"},
        Case{"assignment colon", "password: hunter2", "password: [REDACTED]"},
        Case{"assignment stops", "pwd=abcd;next", "pwd=[REDACTED];next"},
        Case{"assignment three chars stays", "password=abc", "password=abc"},
        Case{"refresh token", "REFRESH-TOKEN=abcdef", "REFRESH-TOKEN=[REDACTED]"},
        // 7: long key values.
        Case{"key value", "key = ABCDEFGHIJKLMNOPQRST12", "key = [REDACTED]"},
        Case{"key value short", "key=ABCDEFGHIJKLMNOPQRS", "key=ABCDEFGHIJKLMNOPQRS"},
        // 8: passwords in a URL's user part.
        Case{"url password", "postgres://admin:s3cr3t@db.example:5432/app",
             "postgres://admin:[REDACTED]@db.example:5432/app"},
        // 9: e-mail addresses.
        Case{"email", "write to jane.doe+x@mail.example.com today", "write to [REDACTED] today"},
        Case{"email unicode", "josé@exämple.org", "[REDACTED]"},
        Case{"email needs a letter tld", "a@b.c1", "a@b.c1"},
        Case{"emails around other @", "@Override x@y a@b.cc.d@e.org @ q.r@s.io",
             "@Override x@y [REDACTED][REDACTED] @ [REDACTED]"},
        Case{"email after a non-ascii run", "→ßjane@example.com", "→[REDACTED]"},
        // 10: card numbers pass the Luhn check.
        Case{"card", "card 4111 1111 1111 1111 ok", "card [REDACTED] ok"},
        Case{"card dashes", "4111-1111-1111-1111", "[REDACTED]"},
        Case{"card luhn fails", "card 4111 1111 1111 1112 ok", "card 4111 1111 1111 1112 ok"},
        Case{"twelve digits", "id 123456789012", "id 123456789012"},
        Case{"card in other digits stays",
             "\u0664\u0661\u0661\u0661\u0661\u0661\u0661\u0661"
             "\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661",
             "\u0664\u0661\u0661\u0661\u0661\u0661\u0661\u0661"
             "\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661"},
        // 11: social-security numbers.
        Case{"ssn", "ssn 123-45-6789.", "ssn [REDACTED]."},
        // 12: international numbers with at least seven digits.
        Case{"intl phone", "call +44 20 7946 0958 now", "call [REDACTED] now"},
        Case{"intl six digits", "call +1 23 456", "call +1 23 456"},
        // 13: US numbers.
        Case{"us phone parens", "(555) 123-4567", "[REDACTED]"},
        Case{"us phone dots", "tel 555.123.4567", "tel [REDACTED]"},
        // Unicode word boundaries.
        Case{"cyrillic before bearer", "абвbearer abcdefgh123", "абвbearer abcdefgh123"},
        Case{"mark before bearer", "e\u0301bearer abcdefgh123", "e\u0301bearer abcdefgh123"},
        Case{"superscript before bearer", "\u00B2bearer abcdefgh123", "\u00B2bearer [REDACTED]"},
        Case{"letter before ssn", "x123-45-6789", "x123-45-6789"},
        Case{"nothing", "plain words only", "plain words only"}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name;
      for (char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Redactor, RulesWorkOnEachOthersOutput) {
  // Rule 8 takes the password before rule 9 could see an address in "s3cr3t@db.example".
  EXPECT_EQ(redactor().redact("mysql://u:s3cr3t@db.example.com/x").view(),
            "mysql://u:[REDACTED]@db.example.com/x");
  // A replacement that yields the same characters still counts as a change.
  RedactedText r = redactor().redact("password=[REDACTED]");
  EXPECT_TRUE(r.changed());
  EXPECT_EQ(r.view(), "password=[REDACTED]");
}

TEST(Redactor, InvalidUtf8IsNoProblem) {
  std::string input = "\xff token=abcdef \xc3";
  EXPECT_EQ(redactor().redact(input).view(), "\xff token=[REDACTED] \xc3");
}

TEST(Redactor, Json) {
  nlohmann::json value = nlohmann::json::parse(R"({
    "password": "jane@example.com",
    "Access-Token": "plainword",
    "token": "abc",
    "token_count": "abcdef",
    "pin": 4111111111111111,
    "nested": [{"note": "mail jane@example.com"}, "Bearer abcdefgh1", 3, null, true],
    "client_secret": {"inner": "word"},
    "mail@example.com": "key stays"
  })");
  redactor().redact_json(value);
  EXPECT_EQ(value, nlohmann::json::parse(R"({
    "password": "[REDACTED]",
    "Access-Token": "[REDACTED]",
    "token": "abc",
    "token_count": "abcdef",
    "pin": 4111111111111111,
    "nested": [{"note": "mail [REDACTED]"}, "Bearer [REDACTED]", 3, null, true],
    "client_secret": {"inner": "word"},
    "mail@example.com": "key stays"
  })"));
}

TEST(Redactor, JsonDeepNestingDoesNotRecurse) {
  nlohmann::json value = "Bearer abcdefgh1";
  for (int i = 0; i < 100000; ++i) value = nlohmann::json::array({std::move(value)});
  redactor().redact_json(value);
  const nlohmann::json* v = &value;
  while (v->is_array()) v = &(*v)[0];
  EXPECT_EQ(*v, "Bearer [REDACTED]");
  // nlohmann's own destructor is iterative too, so dropping `value` is safe.
}

TEST(Redactor, Validators) {
  EXPECT_TRUE(redact_detail::card_check("4111 1111 1111 1111"));
  EXPECT_FALSE(redact_detail::card_check("4111 1111 1111 1112"));
  EXPECT_FALSE(redact_detail::card_check("411111111111"));          // 12 digits
  EXPECT_FALSE(redact_detail::card_check("41111111111111111111"));  // 20 digits
  EXPECT_TRUE(redact_detail::card_check("4222222222222"));          // 13 digits
  EXPECT_FALSE(redact_detail::card_check(""));
  EXPECT_TRUE(redact_detail::phone_check("+1 234 5678"));
  EXPECT_FALSE(redact_detail::phone_check("+1 23 456"));
  EXPECT_FALSE(redact_detail::phone_check("+\u0661\u0662\u0663\u0664\u0665\u0666\u0667"));
}

TEST(RedactionRule, ReplacementTemplates) {
  auto rule = RedactionRule::make(R"((?P<keep>id=)(\d+))", "${keep}<$$>${missing}");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->apply("a id=12 b id=3"), "a id=<$> b id=<$>");
  EXPECT_EQ(rule->apply("none"), std::nullopt);
  EXPECT_FALSE(RedactionRule::make("(", "x").has_value());
}

}  // namespace
}  // namespace zorvi::base

namespace zorvi::base {
namespace {

// A rule's window hint must never change what the rule finds: random texts over an alphabet of
// the characters the rule cares about, searched with and without the hint.
void expect_hint_changes_nothing(const std::string& pattern, RedactionRule::StartHint hint,
                                 std::vector<std::string_view> alphabet) {
  auto plain = RedactionRule::make(pattern, "<>");
  auto hinted = RedactionRule::make(pattern, "<>", nullptr, hint);
  ASSERT_TRUE(plain && hinted);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(x % 40);
    for (int i = 0; i < length; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      text += alphabet[x % alphabet.size()];
    }
    auto expected = plain->apply(text);
    matched += expected.has_value();
    ASSERT_EQ(expected, hinted->apply(text)) << pattern << " on " << text;
  }
  EXPECT_GT(matched, 500) << pattern;  // the texts do exercise matches
}

TEST(RedactionRule, WindowHintsFindWhatThePlainSearchFinds) {
  expect_hint_changes_nothing(
      R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)",
      redact_detail::pem_window,
      {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "-----BEGIN RSA ",
       "-----END EC ", "PRIVATE KEY-----", "-----BEGIN ", "-----END ", "x", "\n", "A ", "-",
       "PRIVATE KEY"});
  expect_hint_changes_nothing(
      R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,})", redact_detail::jwt_window,
      {"eyJ", "eyJ", "abcde", "ab", "-", ".", ".", "x", " ", "é", "_", "eyJhb", "12345"});
  const std::vector<std::string_view> digits = {
      "123",   "45",      "6789",        "1111",         "0",      "-",  "-", " ",      ".",
      "(",     ")",       "a",           "\u0663\u0663", "\u00A0", "\t", "é", "(555) ", "555-",
      "12 34", "123-45-", "555.123-4567"};
  expect_hint_changes_nothing(R"(\b\d(?:[ -]?\d){12,18}\b)", redact_detail::card_window, digits);
  expect_hint_changes_nothing(R"(\b\d{3}-\d{2}-\d{4}\b)", redact_detail::ssn_window, digits);
  expect_hint_changes_nothing(R"((?:\(\d{3}\)\s?|\b\d{3}[ .-])\d{3}[ .-]\d{4}\b)",
                              redact_detail::us_phone_window, digits);
}

// The e-mail rule's search by hand must find exactly the spans its pattern finds, match after
// match, each search starting where the last match ended.
std::vector<std::pair<std::size_t, std::size_t>> spans(std::string_view text, const Regex& regex,
                                                       RedactionRule::Finder finder) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t from = 0; from <= text.size();) {
    std::optional<Regex::Match> m;
    if (finder != nullptr) {
      m = finder(text, from);
    } else {
      auto searched = regex.search(text, from);
      EXPECT_TRUE(searched.has_value()) << text;
      if (searched) m = std::move(*searched);
    }
    if (!m) break;
    found.emplace_back(m->start, m->end);
    from = m->end > m->start ? m->end : m->end + 1;
  }
  return found;
}

constexpr std::string_view kEmailPattern = R"([\w.%+\-]+@[\w\-]+(?:\.[\w\-]+)*\.[A-Za-z]{2,})";

void expect_email_search_is_the_pattern(const Regex& regex, const std::string& text) {
  ASSERT_EQ(spans(text, regex, redact_detail::email_find), spans(text, regex, nullptr))
      << "on \"" << text << "\"";
}

TEST(RedactionRule, EmailSearchFindsWhatItsPatternFinds) {
  auto regex = Regex::compile(kEmailPattern);
  ASSERT_TRUE(regex.has_value());
  const char* const cases[] = {"",
                               "@",
                               "a@",
                               "a@b",
                               "a@b.",
                               "a@b.c",
                               "a@b.cc",
                               "a@b.c1",
                               "a@b.co1",
                               "a@b.c-d.ef",
                               "a@b.cc.d",
                               "a@b.cc.d.e",
                               "a@b.cc.d.ee.f",
                               "a@b..cc",
                               "a@.cc",
                               "a@b.cc.",
                               "a@b.cc..dd",
                               "a@b.1c.dd",
                               "a@b.c1c",
                               "a@b.Cc",
                               "a@b.cé",
                               "a@b.ccé.d",
                               "a@b_c.d-e.fg",
                               "a.b@c.dd@e.ff",
                               "a@b.cc.d@e.org",
                               "@Override x@y a@b.cc.d@e.org @ q.r@s.io",
                               "..@b.cc",
                               "+%-_@b.cc",
                               "a@@b.cc",
                               "a@b@c.dd",
                               "a @b.cc",
                               "a@ b.cc",
                               "jane.doe+x@mail.example.com",
                               "josé@exämple.org",
                               "→ßjane@example.com",
                               "e\u0301@b.cc",
                               "\u0301@b.cc",
                               "a\u00B2b@c.dd",
                               "a@b\u00B2.cc",
                               "\u212A@b.cc",
                               "a@\u212A.cc",
                               "a@b.\u212Acc",
                               "a\u200Db@c\u200Dd.ee",
                               "\u0663@\u0663.cc",
                               "a\xff@b.cc",
                               "a@b\xff.cc",
                               "a@b.c\xff"
                               "c",
                               "\xe2\x80"
                               "a@b.cc",
                               "a@b.cc\xe2\x80",
                               "a\x80@b.cc",
                               "\xc3@b.cc",
                               "a@b.\xf0\x9f\x98\x80"
                               "cc",
                               "\U0001F600a@b.cc",
                               "a@b\U0001D7D9.cc",
                               "x a@b.b.b.b.b.b.cc y",
                               "a@b.b.b.b.b.b."};
  for (const char* text : cases) expect_email_search_is_the_pattern(*regex, text);

  // Random texts over two small alphabets: the characters that make or break an address, and
  // pieces of other scripts, marks, digits, joiners and bytes that are not UTF-8.
  const std::vector<std::vector<std::string_view>> alphabets = {
      {"a", "b", "ab", "@", ".", "-", "_", "+", "%", "x", " "},
      {"a",          "co",     "@",        "@",      ".",      ".co",    "-",
       "é",          "\u0301", "\u00B2",   "\u212A", "\u0663", "\u200D", "\u4e2d",
       "\U0001F600", "\xff",   "\xe2\x80", "\x80",   "\u00A0", "1",      "C"},
  };
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int with_match = 0;
  for (const auto& alphabet : alphabets) {
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      const std::size_t length = 1 + next() % 48;
      for (std::size_t i = 0; i < length; ++i) text += alphabet[next() % alphabet.size()];
      expect_email_search_is_the_pattern(*regex, text);
      if (HasFatalFailure()) return;
      with_match += regex->find(text).has_value();
    }
  }
  EXPECT_GT(with_match, 1000);  // the texts do hold addresses
}

}  // namespace
}  // namespace zorvi::base

namespace zorvi::base {
namespace {

// Inputs on which a backtracking search would take time quadratic in their length (minutes at
// this size); every rule must get through each in a small fraction of that.
TEST(Redactor, AdversarialInputsTakeLinearTime) {
  const auto repeated = [](std::string_view unit, std::string_view tail = {}) {
    std::string text;
    while (text.size() + unit.size() <= (256u << 10)) text += unit;
    return text + std::string(tail);
  };
  const struct {
    std::string text;
    bool changed;
  } cases[] = {
      {repeated("a.", "@"), false},
      {repeated("a.b@"), false},
      {repeated("-----BEGIN RSA PRIVATE KEY-----\n"), false},
      {repeated("eyJ-"), false},
      {repeated("4111 1111 1111 1112 "), false},
      {repeated("555-123-4567 "), true},
      {repeated("123-45-6789-"), true},
      {repeated("\u00e9a.", "@x"), false},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const RedactedText redacted = redactor().redact(c.text);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(redacted.changed(), c.changed) << c.text.substr(0, 40);
    // Linear work is well under a second even under the sanitizers on a loaded machine; the
    // quadratic search took minutes.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.text.substr(0, 40);
  }
}

// Runs longer than the matcher's own limits let it backtrack over (one step per character, over
// megabytes): each text is redacted as its patterns say, an address neither let through nor
// taken for "could not tell" with everything after it.
TEST(Redactor, LongRunsAreRedactedAsThePatternsSay) {
  constexpr std::size_t kRun = 8u << 20;
  const auto run = [](std::string_view head, std::string_view unit, std::string_view tail) {
    std::string text(head);
    while (text.size() < kRun) text += unit;
    return text + std::string(tail);
  };
  const struct {
    const char* what;
    std::string text;
    std::string_view expected;  // empty: unchanged
  } cases[] = {
      {"domain of many labels", run("x a@", "b.", "cc end"), "x [REDACTED] end"},
      {"long local part", run("x ", "a.", "@b.cc end"), "x [REDACTED] end"},
      {"long private key",
       run("x -----BEGIN PRIVATE KEY-----\n", "MIIEvQIBADANBgkq\n",
           "-----END PRIVATE KEY----- end"),
       "x [REDACTED] end"},
      {"blanks after Bearer", run("Bearer", " ", "x end"), {}},
  };
  for (const auto& c : cases) {
    const RedactedText redacted = redactor().redact(c.text);
    // Megabytes of text are not printed: its size and start tell what went wrong.
    const std::string_view got = redacted.view();
    if (c.expected.empty()) {
      EXPECT_FALSE(redacted.changed())
          << c.what << ": " << got.size() << " bytes, " << got.substr(0, 40);
    } else {
      EXPECT_TRUE(got == c.expected)
          << c.what << ": " << got.size() << " bytes, " << got.substr(0, 40);
    }
  }
}

// A pattern that exhausts the matcher's own limit: the text is not let through as if it held
// nothing.
TEST(RedactionRule, AMatcherLimitRedactsTheRestOfTheText) {
  auto rule = RedactionRule::make(R"((?:a|a)+(?:a|a)+$)", "<>");
  ASSERT_TRUE(rule.has_value());
  const std::string text = "keep " + std::string(5000, 'a') + "b";
  const auto applied = rule->apply(text);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, "[REDACTED]");
}

}  // namespace
}  // namespace zorvi::base
