/*
 * Runs single login attempts and whole prompted sign-ins against a fake platform, then checks the
 * result, the prompts written and the requests recorded. Tests of one attempt call login directly;
 * the others feed typed lines through a pipe, or through a pseudo-terminal where echo matters.
 * Counting the recorded logins is what proves whether a retry took place, since the returned error
 * alone does not show it.
 */
#include "platform/password_sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/console_streams.h"
#include "testkit/fake_platform.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;
using testkit::FakePlatform;
using testkit::reply;
using testkit::reply_json;

// Gives each test a fresh fake platform, a client without a token pointed at it, and a stream that
// collects the prompts.
class PasswordSignInTest : public ::testing::Test {
 protected:
  ClientResult<PasswordSignIn> attempt(const SignInAttempt& a) { return login(client_, a); }
  ClientResult<PasswordSignIn> sign_in(std::string_view typed,
                                       std::optional<std::string> known_device = std::nullopt) {
    // The pipe is a local, so its descriptor stays open until the sign-in has returned.
    testkit::InputPipe in(typed);
    return sign_in_with_password(client_, std::move(known_device), {in.fd(), &out_});
  }
  // Returns copies of the recorded requests for the login path only, in the order they are held,
  // so that sent[1] is the retry.
  std::vector<testkit::RecordedRequest> logins() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path == "/auth/login") out.push_back(r);
    }
    return out;
  }

  // Must be declared before client_, whose initializer asks it for its address; members are built
  // in declaration order.
  FakePlatform fake_;
  HttpClient client_{fake_.url(), std::nullopt};
  std::ostringstream out_;
};

// With remember_me true the fake sets the cookie value "device-2", which must come back beside the
// token.
TEST_F(PasswordSignInTest, FirstAttemptBodyAndRememberedDevice) {
  auto signed_in = attempt({"ada", "correct horse", std::nullopt, std::nullopt, true});
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
  EXPECT_EQ(signed_in->login.token, "password-token");
  EXPECT_EQ(signed_in->known_device, "device-2");
  const auto sent = logins();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The whole body is compared as text, so this fixes the key order and the absence of "code" as
  // well as the values.
  EXPECT_EQ(sent[0].body,
            R"({"username_or_email":"ada","password":"correct horse","remember_me":true})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("Cookie"));
  EXPECT_FALSE(sent[0].has_header("Authorization"));
}

// The device value contains "=" and "/" to show that it goes into the Cookie header unchanged,
// without quoting or escaping.
TEST_F(PasswordSignInTest, CodeAndKnownDeviceAreSent) {
  FakePlatform::PasswordAccount account;
  account.code = "123456";
  fake_.password_account(account);
  auto signed_in = attempt({"ada", "correct horse", "123456", "dev=1/x", false});
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
  EXPECT_FALSE(signed_in->known_device.has_value());  // not remembered, no cookie set
  const auto sent = logins();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"username_or_email":"ada","password":"correct horse","code":"123456",)"
            R"("remember_me":false})");
  EXPECT_EQ(sent[0].header("Cookie"), "zorvi_known_device=dev=1/x");
}

// Each case gives the Set-Cookie headers of one successful answer and the value that login should
// pick from them. The sign-in succeeds in every case; a cookie that does not fit only leaves
// known_device empty or lets a later one win.
TEST_F(PasswordSignInTest, RememberedDeviceCookieIsTheFirstValidOne) {
  struct Case {
    std::string_view what;
    std::vector<std::string> set_cookies;
    std::optional<std::string> expected;
  };
  // Only blanks at the ends of the pair are trimmed: "  zorvi_known_device=v w  ; Max-Age=9" gives
  // "v w", with its inner space kept. The header name ignores letter case, but the cookie name
  // does not.
  const std::vector<Case> cases = {
      {"another cookie first",
       {"session=s1; Path=/", "zorvi_known_device=abc; Path=/; HttpOnly; Secure"},
       "abc"},
      {"empty value passed over", {"zorvi_known_device=", "zorvi_known_device=z"}, "z"},
      {"name in another letter case", {"ZORVI_KNOWN_DEVICE=x"}, std::nullopt},
      {"not visible ASCII", {"zorvi_known_device=caf\xc3\xa9", "zorvi_known_device=ok"}, "ok"},
      {"blanks around the pair", {"  zorvi_known_device=v w  ; Max-Age=9"}, "v w"},
      {"longer name", {"zorvi_known_device2=x"}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::Reply answer = reply_json(200, FakePlatform::login_response("t"));
    for (const auto& cookie : c.set_cookies) answer.header("Set-Cookie", cookie);
    fake_.server().on("POST", "/auth/login", answer);
    auto signed_in = attempt({"ada", "pw", std::nullopt, std::nullopt, true});
    ASSERT_TRUE(signed_in.has_value()) << c.what;
    EXPECT_EQ(signed_in->known_device, c.expected) << c.what;
  }
}

// Covers a request that is never sent, an answer outside 200-299 and a 200 whose body cannot be
// read.
TEST_F(PasswordSignInTest, FailuresKeepTheirKinds) {
  // A stored value that cannot be a header value: nothing is sent.
  auto bad_cookie = attempt({"ada", "pw", std::nullopt, "line\r\nX-Evil: 1", true});
  ASSERT_FALSE(bad_cookie.has_value());
  EXPECT_EQ(bad_cookie.error().kind(), ClientError::Kind::Http);
  EXPECT_TRUE(logins().empty());

  fake_.server().on("POST", "/auth/login", reply(500, "database down"));
  EXPECT_EQ(attempt({"ada", "pw", {}, {}, true}).error(),
            ClientError::server(500, "database down"));

  // The body is valid JSON but has only a token, which is not enough for a LoginResponse. The good
  // cookie beside it must not rescue the sign-in.
  testkit::Reply unreadable = reply_json(200, R"({"token":"t"})");
  unreadable.header("Set-Cookie", "zorvi_known_device=new");
  fake_.server().on("POST", "/auth/login", unreadable);
  auto bad_body = attempt({"ada", "pw", {}, {}, true});
  ASSERT_FALSE(bad_body.has_value());
  EXPECT_EQ(bad_body.error().kind(), ClientError::Kind::Http);
}

// ---- The whole password sign-in, typed through standard input ----

TEST_F(PasswordSignInTest, WithoutCode) {
  auto signed_in = sign_in("  ada \ncorrect horse\n");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
  EXPECT_EQ(signed_in->login.token, "password-token");
  // Two prompts and no third show that no code was asked for.
  EXPECT_EQ(out_.str(), "Username or email: Password: ");
  EXPECT_EQ(logins().size(), 1u);
}

// The account demands a code and does not know "stale-device", so the first attempt gets the 401
// that leads to the code prompt.
TEST_F(PasswordSignInTest, CodeAskedForOnceThenAccepted) {
  FakePlatform::PasswordAccount account;
  account.code = "123456";
  fake_.password_account(account);
  auto signed_in = sign_in("ada\ncorrect horse\n 123456 \n", "stale-device");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
  EXPECT_EQ(signed_in->known_device, "device-2");
  EXPECT_EQ(out_.str(), "Username or email: Password: Authenticator code: ");
  const auto sent = logins();
  ASSERT_EQ(sent.size(), 2u);
  // The code was typed with blanks around it and must arrive without them. The user name, password
  // and device value are repeated from the first attempt.
  EXPECT_EQ(sent[1].body,
            R"({"username_or_email":"ada","password":"correct horse","code":"123456",)"
            R"("remember_me":true})");
  EXPECT_EQ(sent[1].header("Cookie"), "zorvi_known_device=stale-device");
}

// The account still has a code, but the matching device value makes it unnecessary; only two lines
// are typed.
TEST_F(PasswordSignInTest, RememberedDeviceNeedsNoCode) {
  FakePlatform::PasswordAccount account;
  account.code = "123456";
  account.remembered_device = "device-1";
  fake_.password_account(account);
  auto signed_in = sign_in("ada\ncorrect horse\n", "device-1");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
  EXPECT_EQ(out_.str(), "Username or email: Password: ");
}

// Each case lists what is typed, the error that must come back unchanged and the number of login
// requests. A wrong code costs two requests and is not asked for again, while a 401 with other
// text ends after one.
TEST_F(PasswordSignInTest, RefusalsEndTheSignIn) {
  FakePlatform::PasswordAccount account;
  account.code = "123456";
  fake_.password_account(account);
  struct Case {
    std::string_view what;
    std::string_view typed;
    ClientError expected;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"wrong code: one retry only", "ada\ncorrect horse\n000000\n",
       ClientError::server(401, R"({"error":"invalid authenticator code"})"), 2},
      {"wrong password: no code prompt", "ada\nwrong\n",
       ClientError::server(401, R"({"error":"invalid credentials"})"), 1},
      {"end of input gives empty answers", "",
       ClientError::server(401, R"({"error":"invalid credentials"})"), 1},
  };
  for (const auto& c : cases) {
    // Requests pile up in the shared fake, so they are cleared to make the count below cover this
    // case only.
    fake_.server().clear_requests();
    auto signed_in = sign_in(c.typed);
    ASSERT_FALSE(signed_in.has_value()) << c.what;
    EXPECT_EQ(signed_in.error(), c.expected) << c.what;
    EXPECT_EQ(logins().size(), c.attempts) << c.what;
  }
}

// The phrase may stand anywhere in the 401 body, whatever the JSON around it, but its letter case
// must match.
TEST_F(PasswordSignInTest, CodeRequiredIsAPlainSubstringTest) {
  // The raw string needs the x delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain one. The second reply, a 403, shows that the retry's error is
  // returned and not the first 401.
  fake_.server().on_sequence(
      "POST", "/auth/login",
      {reply(401, R"x({"detail":"login failed: authenticator code required (totp)"})x"),
       reply(403, "locked")});
  auto signed_in = sign_in("ada\npw\n42\n");
  EXPECT_EQ(signed_in.error(), ClientError::server(403, "locked"));
  EXPECT_EQ(logins().size(), 2u);

  // With capitals the phrase is not found, so the 401 is final and the typed 42 is never sent.
  fake_.server().clear_requests();
  fake_.server().on("POST", "/auth/login", reply(401, "Authenticator Code Required"));
  EXPECT_EQ(sign_in("ada\npw\n42\n").error().status(), 401);
  EXPECT_EQ(logins().size(), 1u);
}

// Any status other than 401 ends the sign-in without a code prompt.
TEST_F(PasswordSignInTest, ServerErrorOnFirstAttempt) {
  fake_.server().on("POST", "/auth/login", reply(500, "boom"));
  EXPECT_EQ(sign_in("ada\npw\n").error(), ClientError::server(500, "boom"));
}

// At a terminal the password is read with the echo off.
TEST_F(PasswordSignInTest, PasswordIsNotShownOnTheTerminal) {
  testkit::PseudoTerminal terminal;
  terminal.type("ada\n");
  // The sign-in blocks while it reads the terminal, so it runs on its own thread and leaves this
  // one free to type.
  auto signed_in = std::async(std::launch::async, [&] {
    return sign_in_with_password(client_, std::nullopt, {terminal.fd(), &out_});
  });
  // The password may be typed only after echo is off; sent earlier, the terminal itself could show
  // it and the test would fail by chance.
  ASSERT_TRUE(terminal.wait_echo(false));
  terminal.type("correct horse\n");
  // Waits for the sign-in to finish, so the terminal output read below covers all of it.
  auto result = signed_in.get();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const std::string shown = terminal.shown();
  EXPECT_EQ(shown.find("horse"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ada"), std::string::npos) << shown;  // the user name was echoed
}

}  // namespace
}  // namespace zorvi::platform
