/*
 * Drives DaemonClient::journal_preload against a fake platform and checks both sides of a call:
 * the value or error the caller gets and the requests the fake recorded. Passing no value reads
 * the preference with GET, passing a bool writes it with PUT. The first test takes one client
 * through read, on and off; the second provokes a failure before sending, by status, in decoding
 * and in connecting.
 */
#include "platform/daemon_client.h"

#include <gtest/gtest.h>

#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::platform {
namespace {

using testkit::FakePlatform;

TEST(DaemonClient, ReadsAndSetsThePreloadPreference) {
  FakePlatform daemon;
  // The URL is handed in with extra slashes at its end and base_url() must drop them, or the
  // targets checked below would start with more than one slash.
  const DaemonClient client =
      DaemonClient::with_user_token(daemon.url("//"), std::nullopt, std::nullopt);
  EXPECT_EQ(client.base_url(), daemon.url());

  const auto read = client.journal_preload("minted-1", std::nullopt);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->preload_enabled);
  const auto on = client.journal_preload("minted-1", true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->preload_enabled);
  const auto off = client.journal_preload("minted-1", false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->preload_enabled);

  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/me/journal-preload");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, R"({"enabled":true})");
  EXPECT_EQ(requests[2].body, R"({"enabled":false})");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("x-zorvi-user-token"), "minted-1");
    EXPECT_FALSE(request.has_header("Authorization"));
    EXPECT_FALSE(request.has_header("User-Agent"));
  }
}

TEST(DaemonClient, Failures) {
  FakePlatform daemon;
  const DaemonClient client(daemon.url(), std::nullopt);

  const auto bad_token = client.journal_preload("tok\nen", std::nullopt);
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().display(),
            "HTTP error: x-zorvi-user-token is not a valid HTTP header value: it holds the control "
            "character U+000A");
  // The token is refused before anything goes out, so the fake has recorded no request.
  EXPECT_EQ(daemon.requests().size(), 0u);

  daemon.server().on("GET", "/api/v1/me/journal-preload", testkit::reply(503, "warming up"));
  const auto down = client.journal_preload("t", std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().display(), "Server error 503: warming up");

  // Status 200 and well-formed JSON, but text where a bool is expected: the failure comes from
  // decoding, not from the status.
  daemon.server().on("GET", "/api/v1/me/journal-preload",
                     testkit::reply_json(200, R"({"preload_enabled":"yes"})"));
  const auto unreadable = client.journal_preload("t", std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), "HTTP error: error decoding response body");

  // The inner scope destroys the server before the client connects, which leaves a port number
  // that nobody is expected to listen on.
  int closed_port = 0;
  {
    testkit::FakeServer gone;
    closed_port = gone.port();
  }
  const DaemonClient nowhere("http://127.0.0.1:" + std::to_string(closed_port), std::nullopt);
  const auto refused = nowhere.journal_preload("t", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Http);
}

}  // namespace
}  // namespace zorvi::platform
