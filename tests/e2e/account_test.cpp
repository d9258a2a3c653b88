// The account commands against the fake platform: what each prints, how it fails, and the
// requests the platform received.
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zorvi::e2e {
namespace {

constexpr const char* kToken = "zorvi_pat_e2e";
// Printed by the client itself, before any request; a token the platform refuses shows as "Server
// error 401" instead.
constexpr const char* kNotSignedIn = "zorvi: Not authenticated — run `zorvi login` first\n";

// What the platform saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  // Lets a test compare the whole list of requests at once, so a missing, extra or reordered
  // request fails as well as a wrong one.
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this operator through the type's namespace and prints readable requests when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.method << " " << seen.target << " " << seen.body;
}

// Each test starts signed in with a token the platform demands. Tests of other states replace the
// stored config or the demanded token first, then run commands and compare both the output and the
// requests.
class AccountTest : public ZorviTest {
 protected:
  void SetUp() override {
    sign_in_config(kToken);
    platform_.require_token(kToken);
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& request : platform_.requests()) {
      out.push_back({request.method, request.target, request.body});
    }
    return out;
  }
  // Every request carried the stored token by the personal-token rule.
  void expect_token_sent() const {
    // With no requests this loop checks nothing, so the tests that call it first pin down which
    // requests were made.
    for (const auto& request : platform_.requests()) {
      EXPECT_EQ(request.header("Authorization"), std::string("ApiKey ") + kToken)
          << request.method << " " << request.target;
    }
  }
};

TEST_F(AccountTest, IdentityInTextAndJson) {
  expect_cases({
      {.args = {"whoami"},
       .out = "User ID:     u-1\nName:        Ada Lovelace\nAuth method: token\n"
              "Permissions: models:use, budget:read\n"},
      {.args = {"whoami", "--json"},
       .out = "{\n  \"auth_method\": \"token\",\n  \"name\": \"Ada Lovelace\",\n"
              "  \"permissions\": [\n    \"models:use\",\n    \"budget:read\"\n  ],\n"
              "  \"user_id\": \"u-1\"\n}\n"},
  });
  // Both forms make the same request: `--json` changes only how the client prints the answer.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"GET", "/api/v1/me", ""}, {"GET", "/api/v1/me", ""}}));
  expect_token_sent();
}

TEST_F(AccountTest, TokensIssueListRevoke) {
  // The cases build on each other: the token issued in the second is listed in the third and
  // revoked in the fifth. `--json` leaves the token list as plain text.
  expect_cases({
      {.args = {"tokens", "list"}},
      {.args = {"tokens", "issue", "laptop"},
       .out = "Issued: id=t-1 name=laptop\nToken (copy now, shown once): zorvi_pat_secrett-1\n"},
      {.args = {"--json", "tokens", "list"}, .out = "  t-1  laptop  (prefix: zorvi_pat_t-1)\n"},
      {.args = {"tokens", "revoke", "a/b c"},
       .code = 1,
       .err = "zorvi: Server error 404: no such token\n"},
      {.args = {"tokens", "revoke", "t-1"}, .out = "Revoked t-1.\n"},
      {.args = {"tokens", "list"}},
  });
  // The refused revoke is here too, since its 404 came from the platform. Its name "a/b c" travels
  // as "a%2Fb%20c": an unescaped slash would split it into two path segments.
  EXPECT_EQ(seen(), (std::vector<Seen>{
                        {"GET", "/api/v1/me/tokens", ""},
                        {"POST", "/api/v1/me/tokens", R"({"name":"laptop"})"},
                        {"GET", "/api/v1/me/tokens", ""},
                        {"DELETE", "/api/v1/me/tokens/a%2Fb%20c", ""},
                        {"DELETE", "/api/v1/me/tokens/t-1", ""},
                        {"GET", "/api/v1/me/tokens", ""},
                    }));
  expect_token_sent();
  // The issued secret is shown once and kept nowhere.
  EXPECT_EQ(read_config().find("zorvi_pat_secret"), std::string::npos);
}

TEST_F(AccountTest, BudgetShowAndSet) {
  // Each `set` changes what the next `show` prints: the amount turns from 100.00 USD into 250 EUR,
  // without added decimals, and hard_cap from false into true.
  expect_cases({
      {.args = {"budget", "show"}, .out = "Monthly budget: 100.00 USD  (hard_cap=false)\n"},
      {.args = {"budget", "set", "250", "--currency", "EUR"}, .out = "Budget updated.\n"},
      {.args = {"--json", "budget", "show"}, .out = "Monthly budget: 250 EUR  (hard_cap=true)\n"},
      {.args = {"budget", "set", "250", "--unlimited"}, .out = "Budget updated.\n"},
      {.args = {"budget", "set", "--unlimited"}, .out = "Budget updated.\n"},
      {.args = {"budget", "show"}, .out = "Monthly budget: unlimited\n"},
  });
  const std::vector<Seen> requests = seen();
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  // Index 1 is the EUR amount, 3 and 4 are the two unlimited ones.
  ASSERT_EQ(requests.size(), 6u);
  // The hard cap is always asked for; the amount goes as typed, or null.
  EXPECT_EQ(requests[1], (Seen{"PUT", "/api/v1/me/budget",
                               R"({"monthly_budget":"250","currency":"EUR","hard_cap":true})"}));
  EXPECT_EQ(requests[3], (Seen{"PUT", "/api/v1/me/budget",
                               R"({"monthly_budget":null,"currency":"USD","hard_cap":true})"}));
  // `--unlimited` wins over an amount: "250 --unlimited" sends the same null budget as
  // `--unlimited` alone. Without `--currency` both send USD.
  EXPECT_EQ(requests[4], requests[3]);
  for (const auto& request : platform_.requests()) {
    if (request.method == "PUT") {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
  }
  expect_token_sent();
}

TEST_F(AccountTest, BudgetSetIgnoresTheAnswerBody) {
  // The success status alone decides; a body that is no JSON must not turn a stored budget into an
  // error.
  platform_.server().on("PUT", "/api/v1/me/budget", testkit::reply(200, "not json"));
  expect_cases({{.args = {"budget", "set", "5"}, .out = "Budget updated.\n"}});
}

TEST_F(AccountTest, UsageInTextAndJson) {
  expect_cases({
      {.args = {"usage"},
       .out = "Org:         org-1\nPeriod:      2026-12-01 — 2026-12-31\n"
              "Accumulated: 12.50 USD\nBudget:      100.00 USD\n"},
      {.args = {"usage", "--json"},
       .out = "{\n  \"accumulated\": \"12.50\",\n  \"currency\": \"USD\",\n"
              "  \"monthly_budget\": \"100.00\",\n  \"org_id\": \"org-1\",\n"
              "  \"period_end\": \"2026-12-31\",\n  \"period_start\": \"2026-12-01\"\n}\n"},
  });
  // Without budget_currency the answer does not read: nothing is printed.
  platform_.server().on("GET", "/api/v1/me/usage",
                        testkit::reply_json(200, R"({"org_id":"o","period_start":"a",)"
                                                 R"("period_end":"b","accumulated":"1",)"
                                                 R"("currency":"USD"})"));
  // Runs against the answer set just above, which replaces the platform's usual one.
  const Result broken = zorvi({"usage"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "");
  // Only the start of the message is fixed here; the parser's detail after it may change without
  // breaking the test.
  EXPECT_TRUE(broken.err.starts_with("zorvi: HTTP error: error decoding response body"))
      << broken.err;
}

TEST_F(AccountTest, ModelsAndCatalog) {
  // One worker reads "1 place" and three read "3 places". `catalog` prints JSON without being
  // asked to, and a model without a "context" gets none added.
  expect_cases({
      {.args = {"models"},
       .out = "  zorvi-small — running in 1 place\n  zorvi-large — running in 3 places\n"},
      {.args = {"models", "--json"},
       .out = "[\n  {\n    \"model_id\": \"zorvi-small\",\n    \"workers\": 1\n  },\n  {\n"
              "    \"model_id\": \"zorvi-large\",\n    \"workers\": 3\n  }\n]\n"},
      {.args = {"catalog"},
       .out = "{\n  \"generated\": \"2026-12-01\",\n  \"models\": [\n    {\n"
              "      \"context\": 8192,\n      \"name\": \"zorvi-small\",\n"
              "      \"vendor\": \"zorvi\"\n    },\n    {\n      \"name\": \"acme-7b\",\n"
              "      \"vendor\": \"acme\"\n    }\n  ]\n}\n"},
  });
  // A count is printed whole, past 32 bits too.
  platform_.server().on(
      "GET", "/api/v1/me/models",
      testkit::reply_json(200, R"({"models":[{"id":"m","workers":5000000000}]})"));
  // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a narrower count would
  // show up here. The platform's "id" is printed as "model_id" in JSON.
  expect_cases({
      {.args = {"models"}, .out = "  m — running in 5000000000 places\n"},
      {.args = {"--json", "models"},
       .out = "[\n  {\n    \"model_id\": \"m\",\n    \"workers\": 5000000000\n  }\n]\n"},
  });
  platform_.server().on("GET", "/api/v1/me/models", testkit::reply_json(200, R"({"models":[]})"));
  // An empty list gets a sentence in text but stays a valid, empty array in JSON, so that scripts
  // can parse it.
  expect_cases({
      {.args = {"models"}, .out = "No models are running right now.\n"},
      {.args = {"--json", "models"}, .out = "[]\n"},
  });
}

TEST_F(AccountTest, CatalogAndModelsGoOutWithoutAToken) {
  sign_in_config("");
  platform_.require_token("someone-else");
  // These two commands do not check for a token first. The request goes out and the 401 shown is
  // the platform's, unlike the local message that `whoami` gives in the same state.
  expect_cases({
      {.args = {"catalog"}, .code = 1, .err = "zorvi: Server error 401: unauthorized\n"},
      {.args = {"models"}, .code = 1, .err = "zorvi: Server error 401: unauthorized\n"},
  });
  // The header must be missing altogether; one sent with nothing in it would fail this.
  for (const auto& request : platform_.requests())
    EXPECT_FALSE(request.has_header("Authorization"));
}

TEST_F(AccountTest, Feedback) {
  expect_cases({
      {.args = {"feedback", "run-1", "--comment", "spot on"}, .out = "Recorded feedback fb-1\n"},
      {.args = {"--json", "feedback", "run-2", "--score", "1", "--key", "accuracy"},
       .out = "{\n  \"feedback_id\": \"fb-2\"\n}\n"},
      {.args = {"feedback", "run-3"},
       .code = 1,
       .err = "zorvi: I/O error: feedback needs --score and/or --comment\n"},
  });
  // Three commands but two requests: the one with neither score nor comment stops in the client.
  // An option not given leaves its field out, the key defaults to "helpfulness", and the score "1"
  // is sent as the number 1.0.
  EXPECT_EQ(seen(),
            (std::vector<Seen>{
                {"POST", "/api/v1/feedback",
                 R"({"run_id":"run-1","key":"helpfulness","comment":"spot on"})"},
                {"POST", "/api/v1/feedback", R"({"run_id":"run-2","key":"accuracy","score":1.0})"},
            }));
}

// A score is a finite number: "nan", "inf" and a decimal beyond the range would go out as null.
// Each is a usage error and nothing is sent.
TEST_F(AccountTest, AFeedbackScoreThatIsNoFiniteNumberIsAUsageError) {
  // "-Infinity" also shows that a value starting with a dash is still read as the score and not as
  // an option. 1e400 is well formed but beyond a double, whose largest value is about 1.8e308.
  for (const std::string score : {"nan", "inf", "-Infinity", "1e400"}) {
    const Result r = zorvi({"feedback", "r1", "--score", score});
    // Code 2 marks a command line that was refused; a command that started and then failed ends
    // with 1.
    EXPECT_EQ(r.code, 2) << score;
    EXPECT_EQ(r.out, "") << score;
    EXPECT_TRUE(r.err.starts_with("error: invalid value '" + score +
                                  "' for '--score <SCORE>': invalid float literal\n"))
        << r.err;
  }
  EXPECT_EQ(seen(), std::vector<Seen>{});
}

TEST_F(AccountTest, CommandsThatNeedATokenSendNothingWithoutOne) {
  sign_in_config("");
  expect_cases({
      {.args = {"whoami"}, .code = 1, .err = kNotSignedIn},
      {.args = {"tokens", "list"}, .code = 1, .err = kNotSignedIn},
      {.args = {"tokens", "revoke", "t-1"}, .code = 1, .err = kNotSignedIn},
      {.args = {"budget", "show"}, .code = 1, .err = kNotSignedIn},
      {.args = {"budget", "set", "1"}, .code = 1, .err = kNotSignedIn},
      {.args = {"usage"}, .code = 1, .err = kNotSignedIn},
      // The token check comes before the score-or-comment check.
      {.args = {"feedback", "run-1"}, .code = 1, .err = kNotSignedIn},
  });
  // An empty list proves that the check is made before the request, which the message alone would
  // not show.
  EXPECT_TRUE(platform_.requests().empty());
}

// A name that goes into a request's path is never empty, "." or "..": `tokens revoke ""` would
// DELETE the path of the whole token list, and curl removes dot segments (`tokens revoke ..`
// would DELETE /api/v1/me/). Every such command ends as a usage error before any request.
TEST_F(AccountTest, AnEmptyOrDotNameForARequestPathIsAUsageErrorAndNothingIsSent) {
  struct Place {
    std::vector<std::string> args;  // "@" stands where the name goes
    std::string shown;              // how the error names the argument
  };
  // The table covers bare arguments, options with a separate value and the joined form
  // `--model=@`. With three names for each of the nine places, the loop below makes 27 runs. A new
  // command that puts a name into a path belongs here; give it at least two arguments, since the
  // failure text reads args[1].
  const std::vector<Place> places = {
      {{"tokens", "revoke", "@"}, "<ID>"},
      {{"policy", "approve", "@"}, "<ID>"},
      {{"policy", "deny", "@"}, "<ID>"},
      {{"model", "remove", "@"}, "<NAME>"},
      {{"model", "remove", "zorvi-small", "--version", "@"}, "--version <VERSION>"},
      {{"prompt", "--model", "@", "-i", "hi"}, "--model <MODEL>"},
      {{"chat", "-m", "@"}, "--model <MODEL>"},
      {{"code", "--model=@"}, "--model <MODEL>"},
      {{"acp", "--model", "@"}, "--model <MODEL>"},
  };
  for (const Place& p : places) {
    for (const std::string name : {"", ".", ".."}) {
      std::vector<std::string> args = p.args;
      for (std::string& arg : args) {
        // Replaces the mark inside the argument and not the whole argument, so "--model=@" becomes
        // "--model=..", or "--model=" for the empty name.
        if (const std::size_t at = arg.find('@'); at != std::string::npos) arg.replace(at, 1, name);
      }
      // The two kinds of bad name have different messages: an empty one counts as a missing value,
      // a dot name as an invalid one.
      const std::string error =
          name.empty() ? "error: a value is required for '" + p.shown + "' but none was supplied\n"
                       : "error: invalid value '" + name + "' for '" + p.shown +
                             "': a name cannot be \".\" or \"..\"\n";
      const Result r = zorvi(args);
      EXPECT_EQ(r.code, 2) << args[0] << " " << args[1] << " '" << name << "'\n" << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(error)) << r.err;
      EXPECT_NE(r.err.find("\nUsage: zorvi "), std::string::npos) << r.err;
    }
  }
  // Checked once after all the runs, so a request from any of them fails the test.
  EXPECT_EQ(seen(), std::vector<Seen>{});
}

TEST_F(AccountTest, LogoutForgetsTheTokenOnlyHere) {
  // Writes the whole file, with a setting that logout has no business with, to see that it
  // survives.
  write_config(
      expand("server_url = \"{server}\"\ntoken = \"zorvi_pat_e2e\"\n"
             "known_device = \"dev-9\"\n"));
  // A second logout is no error. The last case shows that the token is really gone for later
  // commands.
  expect_cases({
      {.args = {"--json", "logout"}, .out = "Logged out. Local token cleared.\n"},
      {.args = {"logout"}, .out = "No token stored.\n"},
      {.args = {"whoami"}, .code = 1, .err = kNotSignedIn},
  });
  // Logout writes the config anew: the token line is gone, the device stays, and daemon_url
  // appears although the file written above did not have it.
  EXPECT_EQ(read_config(), expand("server_url = \"{server}\"\n"
                                  "daemon_url = \"http://127.0.0.1:8090\"\n"
                                  "known_device = \"dev-9\"\n"));
  // Nothing was sent, so the token was not revoked on the platform; that takes `tokens revoke`.
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(AccountTest, ServerOverrideIsForThisRunOnly) {
  // The stored address is a local port where no server is expected, so only the override can make
  // the first run succeed.
  write_config("server_url = \"http://127.0.0.1:1\"\ntoken = \"zorvi_pat_e2e\"\n");
  const std::string before = read_config();
  EXPECT_EQ(zorvi({"whoami", "--server", platform_.url()}).code, 0);
  EXPECT_EQ(platform_.requests().size(), 1u);
  // Compares the whole file, so an override that was saved, or even a mere rewrite in another
  // form, is noticed.
  EXPECT_EQ(read_config(), before);
  // Without the option the stored address is used again, and the failure to connect shows that
  // nothing of the override was kept.
  const Result stored = zorvi({"whoami"});
  EXPECT_EQ(stored.code, 1);
  EXPECT_TRUE(stored.err.starts_with("zorvi: HTTP error: ")) << stored.err;
}

// A stored address holding NUL would be read by the HTTP library only up to the NUL, and the
// token sent to that shorter address. It is refused, naming the setting, and nothing is sent.
TEST_F(AccountTest, AServerAddressHoldingNulIsRefusedAndNothingIsSent) {
  write_config(expand("server_url = \"{server}\\u0000/x\"\ntoken = \"zorvi_pat_e2e\"\n"));
  // The message shows the NUL as the two visible characters \0, so the address is not cut short in
  // the error either.
  const std::string refused =
      "zorvi: the server address \"{server}\\0/x\" (server_url in {config}) cannot be used: "
      "invalid URL: it holds a NUL character\n";
  expect_cases({
      {.args = {"whoami"}, .code = 1, .err = refused},
      {.args = {"tokens", "list"}, .code = 1, .err = refused},
  });
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(AccountTest, PlatformErrorsEndWithOneLineAndKeepTheirBytesOnAPipe) {
  platform_.require_token("another");
  expect_cases({{.args = {"whoami"}, .code = 1, .err = "zorvi: Server error 401: unauthorized\n"}});
  // The body holds an escape sequence and a carriage return. Output that is captured, not shown on
  // a terminal, must pass them on unchanged; the client adds only its prefix and the final
  // newline.
  platform_.server().on("GET", "/api/v1/me", testkit::reply(500, "down\x1b[31m red\r"));
  expect_cases(
      {{.args = {"whoami"}, .code = 1, .err = "zorvi: Server error 500: down\x1b[31m red\r\n"}});
}

}  // namespace
}  // namespace zorvi::e2e
