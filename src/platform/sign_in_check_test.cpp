/*
 * Runs ensure_signed_in against a fake platform and a temporary home, and judges it by what it
 * leaves behind: the requests in order, the printed text, the config in memory and the config
 * file. The fixture approves the device link in advance, so a sign-in needs nobody to act and
 * finishes at its first poll. Tests that need another outcome override single routes of the fake.
 */
#include "platform/sign_in_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/console_streams.h"
#include "testkit/fake_platform.h"
#include "testkit/temp_home.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;
using testkit::FakePlatform;
using testkit::reply;
using testkit::reply_json;

class SignInCheckTest : public ::testing::Test {
 protected:
  // Standard input is a pipe here, so no reader for Enter is started and the browser opener is not
  // asked. An interval of 1 with a second of 5 ms makes the flow poll after 5 ms.
  SignInCheckTest() {
    options_.console = {pipe_.fd(), &out_};
    options_.open_browser = [](std::string_view) { return false; };
    options_.second = 5ms;
    FakePlatform::DeviceLink link;
    link.interval = 1;
    fake_.device_link(link);
    fake_.approve_device("new-token");
  }

  ClientResult<SignedIn> check() { return ensure_signed_in(fake_.url(), config_, options_); }

  // Method and path of every request, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The file appears when a sign-in is saved, so its absence shows that nothing was written.
  bool saved() const { return std::filesystem::exists(home_.config() / "zorvi" / "config.toml"); }

  // Declared first, so the temporary home is in place before default_config() runs and is removed
  // after the other members are gone.
  testkit::TempHome home_;
  FakePlatform fake_;
  testkit::InputPipe pipe_{""};
  std::ostringstream out_;
  sign_in_link::Options options_;
  CliConfig config_ = default_config();
};

// One complete sign-in: the first account request, the start of the link, a single poll because
// the approval is already there, and the account request with the new token.
const std::vector<std::string> kSignInThenMe = {"GET /api/v1/me", "POST /auth/device/start",
                                                "POST /auth/device/token", "GET /api/v1/me"};

TEST_F(SignInCheckTest, AcceptedTokenIsUsedAsItIs) {
  config_.token = "stored";
  fake_.require_token("stored");
  auto signed_in = check();
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_EQ(signed_in->me.user_id, "u-1");
  EXPECT_EQ(signed_in->client.token(), "stored");
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/v1/me"});
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(saved());
}

TEST_F(SignInCheckTest, RefusedOrMissingTokenSignsInOnceAndSaves) {
  // The first pass has a token the platform refuses, the second has none; both must take the same
  // path.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>("expired"), std::optional<std::string>()}) {
    // Each pass is compared with the full sequence, so requests of the pass before must not
    // remain.
    fake_.server().clear_requests();
    config_.token = stored;
    fake_.require_token("new-token");  // the platform answers 401 to anything else
    auto signed_in = check();
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    EXPECT_EQ(signed_in->client.token(), "new-token");
    EXPECT_EQ(config_.token, "new-token");
    // Reads the file back, which shows that the token reached the disk and not just config_.
    EXPECT_EQ(load_config()->token, "new-token");
    // The token is kept with the server that issued it, not the one configured before.
    EXPECT_EQ(config_.server_url, fake_.url());
    EXPECT_EQ(load_config()->server_url, fake_.url());
    EXPECT_EQ(requests(), kSignInThenMe);
    EXPECT_TRUE(out_.str().ends_with("Logged in as ada. Token saved.\n")) << out_.str();
    // Without this the line from the first pass could satisfy the check of the second.
    out_.str("");
  }
}

TEST_F(SignInCheckTest, NoStoredTokenSignsInEvenWhenThePlatformAnswers) {
  // No require_token was set, so the first account request succeeds without a token. The check
  // signs in all the same, because it must return a client that carries one.
  auto signed_in = check();
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_EQ(requests(), kSignInThenMe);
  EXPECT_EQ(config_.token, "new-token");
}

TEST_F(SignInCheckTest, OtherFailuresAreReturnedWithoutSigningIn) {
  config_.token = "stored";
  // A 403 also speaks of permission, yet it does not start a sign-in: only 401 does.
  fake_.server().on("GET", "/api/v1/me", reply(403, "forbidden"));
  EXPECT_EQ(check().error(), ClientError::server(403, "forbidden"));
  fake_.server().on("GET", "/api/v1/me", reply(500, "down"));
  EXPECT_EQ(check().error(), ClientError::server(500, "down"));
  // One account request from each of the two checks and nothing sent to /auth/device.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/me", "GET /api/v1/me"}));
  EXPECT_FALSE(saved());
}

TEST_F(SignInCheckTest, SecondRefusalEndsTheCheck) {
  config_.token = "expired";
  // This route answers 401 whatever token is sent, so the request after the sign-in is refused as
  // well.
  fake_.server().on("GET", "/api/v1/me", reply(401, "no"));
  EXPECT_EQ(check().error(), ClientError::server(401, "no"));
  EXPECT_EQ(requests(), kSignInThenMe);
  // The new token was saved before the second refusal.
  EXPECT_EQ(load_config()->token, "new-token");
  // The same position from the front and from the back means the line was not printed twice.
  EXPECT_EQ(out_.str().find("Logged in as"), out_.str().rfind("Logged in as"));
}

TEST_F(SignInCheckTest, FailedSignInLeavesTheStoredToken) {
  config_.token = "expired";
  fake_.require_token("someone-else");
  // The 410 ends the link flow with kExpired before save_sign_in is reached, so config_ and the
  // file stay as they were.
  fake_.server().on("POST", "/auth/device/token", reply(410, "gone"));
  EXPECT_EQ(check().error(), ClientError::other(std::string(sign_in_link::kExpired)));
  EXPECT_EQ(config_.token, "expired");
  EXPECT_FALSE(saved());
}

}  // namespace
}  // namespace zorvi::platform
