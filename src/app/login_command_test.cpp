#include "app/login_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/dispatch.h"
#include "testkit/console_streams.h"
#include "testkit/fake_platform.h"
#include "testkit/temp_home.h"

namespace zorvi::app {
namespace {

// After signing in on a terminal, login goes on into the coding session; with --no-start or
// without a terminal it ends there.
class LoginStartTest : public ::testing::Test {
 protected:
  platform::ClientResult<void> login(cli::Login flags, int input, int output) {
    RunContext context{.config = config_, .server = fake_.url(), .out = out_};
    context.input = input;
    context.output = output;
    return run_login(flags, context);
  }

  testkit::TempHome home_;
  testkit::FakePlatform fake_;
  platform::CliConfig config_ = platform::default_config();
  std::ostringstream out_;
};

TEST_F(LoginStartTest, OnATerminalTheSessionFollows) {
  // The session's own sign-in check is refused, so it ends before it opens a screen.
  fake_.server().on("GET", "/api/v1/me",
                    [](const testkit::RecordedRequest&) { return testkit::reply(500, "boom"); });
  testkit::PseudoTerminal terminal;
  terminal.type("ada\ncorrect horse\n");
  auto result = login({.password = true}, terminal.fd(), terminal.fd());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status(), 500);
  const auto requests = fake_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/api/v1/me");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer password-token");
  // Signed in and saved before the session was asked for.
  EXPECT_EQ(config_.token, "password-token");
  EXPECT_EQ(platform::load_config()->token, "password-token");
  EXPECT_TRUE(out_.str().ends_with("Logged in as ada. Token saved.\n"));
}

TEST_F(LoginStartTest, NoStartOrNoTerminalEndsAfterSigningIn) {
  testkit::PseudoTerminal terminal;
  terminal.type("ada\ncorrect horse\n");
  EXPECT_TRUE(login({.password = true, .no_start = true}, terminal.fd(), terminal.fd()));
  testkit::InputPipe typed("ada\ncorrect horse\n");
  EXPECT_TRUE(login({.password = true}, typed.fd(), terminal.fd()));
  testkit::PseudoTerminal second;
  second.type("ada\ncorrect horse\n");
  testkit::InputPipe output;  // standard output redirected
  EXPECT_TRUE(login({.password = true}, second.fd(), output.fd()));
}

}  // namespace
}  // namespace zorvi::app
