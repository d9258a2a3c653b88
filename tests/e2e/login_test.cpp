// Signing in and out as a person does it: each way of `login`, `register`, then the account
// commands with the new token, and `logout`.
#include <regex>
#include <string>
#include <vector>

#include "os/files.h"
#include "os/process.h"
#include "tests/e2e/harness.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::FakePlatform;

// The last line of a successful sign-in, appended to whatever prompts came before. The passkey
// test spells out its own, since an email address stands there in place of the name.
constexpr const char* kSaved = "Logged in as ada. Token saved.\n";

// Adds to the base fixture a signed-out start and views of what the fake platform received, so
// that tests can check the requests as well as the output.
class LoginTest : public ZorviTest {
 protected:
  // Points the configuration at the fake platform without a token. Tests that need another start
  // overwrite the file.
  void SetUp() override { sign_in_config(""); }

  // "METHOD path" of every request, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : platform_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Answers the first request to `path`, whatever its method; later ones to the same path need
  // platform_.requests(). The fallback text makes a missing request readable in the failed
  // comparison.
  std::string body_of(const std::string& path) const {
    for (const auto& r : platform_.requests()) {
      if (r.path == path) return r.body;
    }
    return "(no request)";
  }
  // Ends at the waiting line, so a test appends kSaved for an approved link and nothing for an
  // expired one.
  std::string link_text() const {
    return expand(
        "To sign in, open this link in a browser where you are signed in to ZORVI:\n\n"
        "  {server}/device?code=WXYZ-1234\n\nand check it shows the code WXYZ-1234.\n"
        "Or go to {server}/device in any browser where you are signed in, on any device, and "
        "type the code.\n\nWaiting for approval…\n");
  }
};

// The road most people take: sign in by password, use the account, sign out.
TEST_F(LoginTest, PasswordSignInThenTheAccountCommandsThenLogout) {
  // The token that the password sign-in is expected to yield; the loop at the end looks for it in
  // the account requests.
  platform_.require_token("password-token");
  // One continuing story, so the order counts: the login stores the token that the account
  // commands send, t-1 is issued before it is listed and revoked, and the budget shown is the 50
  // just set. The server is then saved with a trailing slash, and `whoami --json` must still work
  // with it. Logout removes the token but keeps the server, while `config clear` brings back the
  // default server too.
  expect_cases({
      {.args = {"login", "--password"},
       .input = "ada\ncorrect horse\n",
       .out = std::string("Username or email: Password: ") + kSaved},
      {.args = {"whoami"},
       .out = "User ID:     u-1\nName:        Ada Lovelace\nAuth method: token\n"
              "Permissions: models:use, budget:read\n"},
      {.args = {"tokens", "issue", "ci"},
       .out = "Issued: id=t-1 name=ci\nToken (copy now, shown once): zorvi_pat_secrett-1\n"},
      {.args = {"tokens", "list"}, .out = "  t-1  ci  (prefix: zorvi_pat_t-1)\n"},
      {.args = {"tokens", "revoke", "t-1"}, .out = "Revoked t-1.\n"},
      {.args = {"budget", "set", "50"}, .out = "Budget updated.\n"},
      {.args = {"budget", "show"}, .out = "Monthly budget: 50 USD  (hard_cap=true)\n"},
      {.args = {"usage"},
       .out = "Org:         org-1\nPeriod:      2026-12-01 — 2026-12-31\n"
              "Accumulated: 12.50 USD\nBudget:      100.00 USD\n"},
      {.args = {"config", "show"}, .out = "Path:   {config}\nServer: {server}\nToken:  set\n"},
      {.args = {"config", "set", "server", "{server}/"}, .out = "Updated.\n"},
      {.args = {"config", "show"}, .out = "Path:   {config}\nServer: {server}/\nToken:  set\n"},
      {.args = {"whoami", "--json"},
       .out = "{\n  \"auth_method\": \"token\",\n  \"name\": \"Ada Lovelace\",\n"
              "  \"permissions\": [\n    \"models:use\",\n    \"budget:read\"\n  ],\n"
              "  \"user_id\": \"u-1\"\n}\n"},
      {.args = {"logout"}, .out = "Logged out. Local token cleared.\n"},
      {.args = {"whoami"},
       .code = 1,
       .err = "zorvi: Not authenticated — run `zorvi login` first\n"},
      {.args = {"config", "show"}, .out = "Path:   {config}\nServer: {server}/\nToken:  (none)\n"},
      {.args = {"config", "clear"}, .out = "Cleared {config}.\n"},
      {.args = {"config", "show"},
       .out = "Path:   {config}\nServer: https://platform.zorvi.example\nToken:  (none)\n"},
  });
  // Nine requests for seventeen commands: the six `config` commands, `logout` and the `whoami`
  // after it send nothing. The second "GET /api/v1/me" was made with the trailing slash saved, and
  // its path must not show a doubled one.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "POST /auth/login",
                            "GET /api/v1/me",
                            "POST /api/v1/me/tokens",
                            "GET /api/v1/me/tokens",
                            "DELETE /api/v1/me/tokens/t-1",
                            "PUT /api/v1/me/budget",
                            "GET /api/v1/me/budget",
                            "GET /api/v1/me/usage",
                            "GET /api/v1/me",
                        }));
  // Compared as text, so member order and `remember_me` are checked too. The space inside the
  // password arrives, the line end after it does not.
  EXPECT_EQ(body_of("/auth/login"),
            R"({"username_or_email":"ada","password":"correct horse","remember_me":true})");
  // The sign-in request has no token to send yet, and each account request must carry the one just
  // issued.
  for (const auto& r : platform_.requests()) {
    if (r.path.starts_with("/auth/")) {
      EXPECT_FALSE(r.has_header("Authorization"));
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer password-token") << r.path;
    }
  }
}

TEST_F(LoginTest, LinkSignInThenWhoami) {
  FakePlatform::DeviceLink link;
  link.interval = 1;
  platform_.device_link(link);
  // Approved before the command starts, so the first poll already succeeds; the request list below
  // therefore holds a single "POST /auth/device/token".
  platform_.approve_device("link-token");
  platform_.require_token("link-token");
  expect_cases({
      {.args = {"login"}, .out = link_text() + kSaved},
      {.args = {"whoami"},
       .out = "User ID:     u-1\nName:        Ada Lovelace\nAuth method: token\n"
              "Permissions: models:use, budget:read\n"},
  });
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /auth/device/start",
                                                  "POST /auth/device/token", "GET /api/v1/me"}));
  // The poll names the device code, which differs from the WXYZ-1234 that the person is shown.
  EXPECT_EQ(body_of("/auth/device/token"), R"({"device_code":"dev-code-1"})");
  // `whoami` alone would not show where the token is kept, so the file is checked as well.
  EXPECT_NE(read_config().find("token = \"link-token\""), std::string::npos);
}

TEST_F(LoginTest, ExpiredLinkKeepsTheStoredToken) {
  // Gives the failed sign-in something it could lose.
  sign_in_config("old-token");
  // A 410 is the answer that the command must report as an expired link, not as a plain server
  // error.
  platform_.server().on("POST", "/auth/device/token", testkit::reply(410, "gone"));
  FakePlatform::DeviceLink link;
  link.interval = 1;
  platform_.device_link(link);
  // Read after the old token is written and before the command runs; the comparison at the end
  // covers the whole file, so a change to any other setting would fail too.
  const std::string before = read_config();
  // The link text is printed as usual, without kSaved after it, and the exit code is 1.
  expect_cases({{.args = {"login", "--no-start"},
                 .code = 1,
                 .out = link_text(),
                 .err = "zorvi: the sign-in link expired before it was approved — run `zorvi "
                        "login` again\n"}});
  EXPECT_EQ(read_config(), before);
}

// Covers three sign-ins: a wrong code, the right code, and one from a device the platform already
// knows.
TEST_F(LoginTest, AuthenticatorCodeAndRememberedDevice) {
  FakePlatform::PasswordAccount account;
  // The first run below types 000000 against this code and must fail; the second types 123456.
  account.code = "123456";
  account.remembered_device = "device-1";
  platform_.password_account(account);
  expect_cases({
      // One code prompt; a wrong code ends the command with the platform's answer.
      {.args = {"login", "--password"},
       .input = "ada\ncorrect horse\n000000\n",
       .code = 1,
       .out = "Username or email: Password: Authenticator code: ",
       .err = "zorvi: Server error 401: {\"error\":\"invalid authenticator code\"}\n"},
      {.args = {"login", "--password"},
       .input = "ada\ncorrect horse\n123456\n",
       .out = std::string("Username or email: Password: Authenticator code: ") + kSaved},
  });
  // The successful sign-in stored a device value of its own, different from the "device-1" set on
  // the account above.
  EXPECT_NE(read_config().find("known_device = \"device-2\""), std::string::npos);

  // A device the platform remembers is not asked for a code; its new value is kept.
  write_config(expand("server_url = \"{server}\"\nknown_device = \"device-1\"\n"));
  // Drops the two earlier sign-ins, so that index 0 below is the request of the next one.
  platform_.server().clear_requests();
  // Neither the input nor the expected output has a code step, so a prompt for one would fail the
  // comparison.
  expect_cases({{.args = {"login", "--password", "--no-start"},
                 .input = "ada\ncorrect horse\n",
                 .out = std::string("Username or email: Password: ") + kSaved}});
  // The stored value travels as a cookie; this is what stands in for the authenticator code.
  EXPECT_EQ(platform_.requests().at(0).header("Cookie"), "zorvi_known_device=device-1");
  // The whole file is compared: device-1 has given way to device-2, and the sign-in has also
  // written `daemon_url`, which was not in the file before.
  EXPECT_EQ(read_config(), expand("server_url = \"{server}\"\ntoken = \"password-token\"\n"
                                  "daemon_url = \"http://127.0.0.1:8090\"\n"
                                  "known_device = \"device-2\"\n"));
}

// A token is only ever sent to the server that issued it.
TEST_F(LoginTest, ServerNamedForTheSignInIsSavedWithItsToken) {
  // An address other than the fake platform's. If the sign-in left it in the file, the plain
  // `whoami` below would go there and not get the expected answer.
  write_config("server_url = \"http://127.0.0.1:9\"\n");
  platform_.require_token("password-token");
  // Only the first command names the server. The second has nothing but the file to go by, so its
  // success shows that address and token were saved together.
  expect_cases({
      {.args = {"-s", "{server}", "login", "--password", "--no-start"},
       .input = "ada\ncorrect horse\n",
       .out = std::string("Username or email: Password: ") + kSaved},
      {.args = {"whoami"},
       .out = "User ID:     u-1\nName:        Ada Lovelace\nAuth method: token\n"
              "Permissions: models:use, budget:read\n"},
  });
  // Checks just the first line, since the settings that follow it are not the subject here.
  EXPECT_TRUE(read_config().starts_with(expand("server_url = \"{server}\"\n"))) << read_config();
}

// The same for the sign-in a command starts itself (here `attach`, with no token stored): the
// server configured before never sees the token, nor any later plain command.
TEST_F(LoginTest, SignInStartedByACommandKeepsTheTokenWithTheServerThatIssuedIt) {
  // A second platform that plays the server configured earlier. It has to be a running one, so
  // that a request sent there by mistake would be recorded.
  FakePlatform configured;
  write_config("server_url = \"" + configured.url() + "\"\n");
  FakePlatform::DeviceLink link;
  link.interval = 1;
  platform_.device_link(link);
  // The approval is in place beforehand, so `attach` can finish its sign-in without anyone acting
  // meanwhile.
  platform_.approve_device("link-token");
  platform_.require_token("link-token");
  // An empty list lets `attach` end with its "No zorvi session" message, after the sign-in that
  // this test is about.
  platform_.server().on("GET", "/api/v1/me/terminals", testkit::reply_json(200, "[]"));
  // `-s` is given to the first command alone; the two that follow must find {server} and its token
  // in the file.
  expect_cases({
      {.args = {"-s", "{server}", "attach"},
       .out = link_text() + kSaved +
              "No zorvi session is running. Start one with `zorvi` in a folder.\n"},
      {.args = {"config", "show"}, .out = "Path:   {config}\nServer: {server}\nToken:  set\n"},
      {.args = {"whoami"},
       .out = "User ID:     u-1\nName:        Ada Lovelace\nAuth method: token\n"
              "Permissions: models:use, budget:read\n"},
  });
  // No request of any kind may arrive, with or without a token.
  EXPECT_EQ(configured.requests().size(), 0u);
  // The last plain command reached the platform that issued the token.
  EXPECT_EQ(requests().back(), "GET /api/v1/me");
}

TEST_F(LoginTest, TokenThatCannotBeSentIsRefusedAndAStoredOneIsExplained) {
  // A terminal escape, a line break that would begin another header, a non-ASCII letter, an empty
  // token, a tab, and a space inside and in front. Each one must be refused, and as nothing is
  // saved, each round starts without a token like the first.
  for (const std::string token :
       {"tok\x1b[2J", "tok\r\nX-Injected: 1", "caf\xc3\xa9", "", "\t", "tok en", " tok"}) {
    FakePlatform::PasswordAccount account;
    account.token = token;
    platform_.password_account(account);
    // The password was accepted, so the prompt appears as usual; the refusal concerns only the
    // token in the answer.
    expect_cases({{.args = {"login", "--password", "--no-start"},
                   .input = "ada\ncorrect horse\n",
                   .code = 1,
                   .out = "Username or email: Password: ",
                   .err = "zorvi: the server answered a token that is empty or holds characters "
                          "other than visible ASCII without spaces or tabs; nothing was saved — "
                          "run `zorvi login` again\n"}});
    // Looks for the bare word, so even a token key with an empty value would be found.
    EXPECT_EQ(read_config().find("token"), std::string::npos) << read_config();
  }

  // One that got into the file anyway (edited by hand) is explained before anything is sent.
  write_config(expand("server_url = \"{server}\"\ntoken = \"tok\\u0007en\"\n"));
  platform_.server().clear_requests();
  // Shared by both commands; `models` puts "HTTP error: " in front of it.
  const std::string why =
      "the stored token holds characters that cannot be sent (only visible ASCII without spaces "
      "or tabs can) — run `zorvi login` again\n";
  expect_cases({
      {.args = {"whoami"}, .code = 1, .err = "zorvi: " + why},
      {.args = {"models"}, .code = 1, .err = "zorvi: HTTP error: " + why},
  });
  // Both commands stopped before sending, so the malformed token did not leave the machine.
  EXPECT_TRUE(platform_.requests().empty());
}

// The address is checked before the person is asked anything: an empty or malformed one ends
// the command at once, naming it, and nothing is sent.
TEST_F(LoginTest, AnUnusableServerAddressIsNamedBeforeAnyQuestion) {
  // Three ways to sign in, each with another kind of bad address: an empty one, one without a
  // scheme, where "localhost" before the colon is taken for it, and a well-formed one whose scheme
  // is not allowed. No `out` is given, so a single printed prompt would fail the case, although
  // input stands ready for one.
  expect_cases({
      {.args = {"-s", "", "login", "--password"},
       .input = "ada\ncorrect horse\n",
       .code = 1,
       .err = "zorvi: the server address \"\" (--server) cannot be used: invalid URL: Bad "
              "scheme\n"},
      {.args = {"--server", "localhost:8080", "login", "--magic-link"},
       .input = "ada@example.com\n",
       .code = 1,
       .err = "zorvi: the server address \"localhost:8080\" (--server) cannot be used: invalid "
              "URL: Unsupported URL scheme\n"},
      {.args = {"-s", "ftp://127.0.0.1:1", "register"},
       .input = "ada@example.com\n",
       .code = 1,
       .err = "zorvi: the server address \"ftp://127.0.0.1:1\" (--server) cannot be used: URL "
              "scheme is not allowed: ftp\n"},
  });
  // The configured platform is not used as a substitute for the unusable address.
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(LoginTest, WrongPasswordEndsWithoutACodePrompt) {
  // Two lines of input and no "Authenticator code: " in the output: a wrong password must be
  // reported before a code is asked for.
  expect_cases({{.args = {"login", "--password"},
                 .input = "ada\nwrong\n",
                 .code = 1,
                 .out = "Username or email: Password: ",
                 .err = "zorvi: Server error 401: {\"error\":\"invalid credentials\"}\n"}});
  // The file from SetUp has no token, and the failed sign-in must not add one.
  EXPECT_EQ(read_config().find("token"), std::string::npos);
}

TEST_F(LoginTest, EmailedToken) {
  FakePlatform::EmailAccount account;
  // Comes back in the expected text as "~30 minutes", which shows that the figure is the
  // platform's and not a fixed one.
  account.expires_in_minutes = 30;
  platform_.email_account(account);
  // The two input lines answer different prompts: the address first, then the token from the
  // email.
  expect_cases({{.args = {"login", "--magic-link"},
                 .input = "ada@example.com\none-time-1\n",
                 .out = std::string("Email: If that account exists, a one-time login token has "
                                    "been sent to ada@example.com.\n"
                                    "Check your inbox and paste the token below (expires in ~30 "
                                    "minutes).\nToken: ") +
                        kSaved}});
  // One request for each answer typed, with no further one to fetch the account.
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /auth/magic-link/send",
                                                  "POST /auth/magic-link/verify"}));
  EXPECT_EQ(body_of("/auth/magic-link/send"), R"({"email":"ada@example.com"})");
  EXPECT_EQ(body_of("/auth/magic-link/verify"), R"({"token":"one-time-1"})");
  // What is stored is the token from the answer, not the "one-time-1" that was typed.
  EXPECT_NE(read_config().find("token = \"email-token\""), std::string::npos);
}

TEST_F(LoginTest, RegisterSignsTheNewAccountIn) {
  // Both runs print the same text, because the refusal comes only after the last question. The
  // prompts run together since input from a pipe is not echoed and adds no line ends.
  const std::string asked =
      "Email: Check your email. If it says you already have an account, run `zorvi login` "
      "instead.\nCode from the email: Username: Password (min 12 chars): ";
  // "short" has 5 characters, fewer than the prompt's 12, and is sent all the same; the error
  // shown is the platform's answer. The second password has 18, counting the space at either end.
  expect_cases({
      // The length is the platform's to judge.
      {.args = {"register"},
       .input = "new@example.com\n246810\nnewbie\nshort\n",
       .code = 1,
       .out = asked,
       .err = "zorvi: Server error 400: {\"error\":\"password too short\"}\n"},
      {.args = {"register"},
       .input = "new@example.com\n246810\nnewbie\n long enough pass \n",
       .out = asked + kSaved},
  });
  // Both runs post the same address here, and body_of looks at the first.
  EXPECT_EQ(body_of("/auth/register"), R"({"email":"new@example.com"})");
  // Hides the fixture's method of the same name, as the bodies are needed here and not just method
  // and path.
  const auto requests = platform_.requests();
  // The last request belongs to the second run. The spaces around the password must arrive
  // untouched, since trimming them would register a different password.
  EXPECT_EQ(requests.back().body,
            R"({"email":"new@example.com","code":"246810","username":"newbie",)"
            R"("password":" long enough pass "})");
  EXPECT_NE(read_config().find("token = \"email-token\""), std::string::npos);
}

// The browser is a script that completes the ceremony at once: it posts the hand-off to the
// loopback address of the page it was given.
TEST_F(LoginTest, PasskeyHandOff) {
  // The script below posts with curl, and without it nobody would complete the sign-in.
  if (!os::find_program("curl")) GTEST_SKIP() << "curl is not installed";
  const fs::path browser = home_.root() / "browser.sh";
  // The script takes `port` and `state` out of the address it is given and sends the same state
  // back with the token. It needs the execute permission, and an assertion guards the write
  // because the rest of the test depends on it.
  ASSERT_TRUE(os::replace_file(
      browser,
      "#!/bin/sh\n"
      "port=$(printf '%s' \"$1\" | sed -n 's/.*port=\\([0-9]*\\).*/\\1/p')\n"
      "state=$(printf '%s' \"$1\" | sed -n 's/.*state=\\([0-9a-f]*\\).*/\\1/p')\n"
      "curl -s -o /dev/null -H 'Content-Type: application/json' --data "
      "\"{\\\"token\\\":\\\"passkey-token\\\",\\\"email\\\":\\\"ada@example.com\\\","
      "\\\"state\\\":\\\"$state\\\"}\" \"http://127.0.0.1:$port/\"\n",
      fs::perms::owner_all));
  // Reaches zorvi through the BROWSER variable that the runner sets.
  browser_ = browser.string();
  // Trailing slashes of the server never double the one before "login/cli".
  write_config(expand("server_url = \"{server}//\"\n"));
  // Run directly instead of through expect_cases, because port and state are not known beforehand
  // and the output has to be matched by a pattern.
  const Result r = zorvi({"login", "--webauthn"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The group captures the server without its slashes. As "/login/cli" must follow the port at
  // once, the two trailing slashes saved above would fail the match if they were kept. The address
  // in the last line is the one the script posted.
  const std::regex shown(
      "Opening browser: "
      "(http://127\\.0\\.0\\.1:[0-9]+)/login/cli\\?port=[0-9]+&state=[0-9a-f]{32}\n"
      "\\(if it doesn't open automatically, paste that URL into your browser\\)\n"
      "Waiting for passkey ceremony to complete…\n"
      "Logged in as ada@example.com\\. Token saved\\.\n");
  std::smatch match;
  // An assertion, because the group read next exists only after a match. The whole output must fit
  // the pattern, not just a part of it.
  ASSERT_TRUE(std::regex_match(r.out, match, shown)) << r.out;
  EXPECT_EQ(match[1], platform_.url());
  EXPECT_NE(read_config().find("token = \"passkey-token\""), std::string::npos);
  // The token came over the loopback address alone: the script does not open the page, and zorvi
  // itself asks the platform for nothing.
  EXPECT_TRUE(platform_.requests().empty());
}

}  // namespace
}  // namespace zorvi::e2e
