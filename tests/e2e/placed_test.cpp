// `zorvi --remote`: the placed session's start on standard input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "harness.h"

namespace zorvi::e2e {
namespace {

std::string start_line(const std::string& server, bool confine) {
  return R"({"server":")" + server + R"(","token":"placed-token","terminal":"t-1",)" +
         R"("idle_minutes":5,"confine":)" + (confine ? "true" : "false") + "}\n";
}

TEST_F(ZorviTest, PlacedStartsThatCannotRunEndBeforeAnythingIsSent) {
  sign_in_config("stored");
  const std::string no_start =
      "zorvi: I/O error: no start on standard input: `zorvi --remote` is started by a session "
      "host\n";
  expect_cases({
      {.args = {"--remote"}, .code = 1, .err = no_start},
      {.args = {"--remote"}, .input = "   \n{\"server\":1}\n", .code = 1, .err = no_start},
      {.args = {"--remote"},
       .input = R"({"server":"s","token":"tok\r\nX-Evil: 1","terminal":"t-1","idle_minutes":5,)"
                R"("confine":false})"
                "\n",
       .code = 1,
       .err = "zorvi: the token of the session's start holds characters that cannot be sent "
              "(only visible ASCII without spaces or tabs can)\n"},
      {.args = {"--remote", "whoami"},
       .input = start_line(platform_.url(), true),
       .code = 1,
       .err = "zorvi: this zorvi was built without the sandbox; a placed session needs it\n"},
  });
  const Result unreadable = zorvi({"--remote"}, R"({"server":"s","terminal":"t"})"
                                                "\n");
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_TRUE(unreadable.err.starts_with("zorvi: the session's start is not readable: "))
      << unreadable.err;
  EXPECT_EQ(unreadable.out, "");
  EXPECT_TRUE(platform_.requests().empty());
}

// The session's link posts and listens below its terminal's path: a start naming a terminal that
// cannot be one segment of it would run a session whose every post fails unseen. It is refused
// naming the id, and a server address that cannot be used is named as the start's setting, as
// every command names its own; in both cases nothing is asked or posted.
TEST_F(ZorviTest, APlacedStartWithABadTerminalIdOrServerEndsBeforeAnythingIsSent) {
  const auto start = [](const std::string& server, const std::string& terminal) {
    return R"({"server":")" + server + R"(","token":"placed-token","terminal":")" + terminal +
           R"(","idle_minutes":0,"confine":false})"
           "\n";
  };
  std::vector<Case> cases;
  for (const std::string terminal : {"", ".", ".."}) {
    cases.push_back({.args = {"--remote"},
                     .input = start(platform_.url(), terminal),
                     .code = 1,
                     .err = "zorvi: the session's start names the terminal \"" + terminal +
                            "\", which cannot be one segment of a request path\n"});
  }
  cases.push_back(
      {.args = {"--remote"},
       .input = start(platform_.url() + R"(\u0000.example)", "t-1"),
       .code = 1,
       .err = "zorvi: the server address \"" + platform_.url() +
              "\\0.example\" (\"server\" of the session's start) cannot be used: invalid URL: it "
              "holds a NUL character\n"});
  cases.push_back({.args = {"--remote"},
                   .input = start("localhost:1", "t-1"),
                   .code = 1,
                   .err = "zorvi: the server address \"localhost:1\" (\"server\" of the session's "
                          "start) cannot be used: invalid URL: Unsupported URL scheme\n"});
  expect_cases(cases);
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(ZorviTest, APlacedStartWhoseTokenIsRefusedEndsWithoutSigningIn) {
  sign_in_config("stored");
  platform_.require_token("another");
  const Result refused = zorvi({"--remote"}, start_line(platform_.url(), false));
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("zorvi: ")) << refused.err;
  EXPECT_EQ(refused.out, "");
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().path, "/api/v1/me");
  EXPECT_EQ(requests.front().header("Authorization"), "Bearer placed-token");
}

// A placed session runs without a screen, driven from the Terminal page: it takes its terminal id
// and mode from the start, answers the page's request, says "attached" once on standard output
// and ends when the page ends it.
TEST_F(ZorviTest, APlacedSessionAnswersTheTerminalPageAndEndsWhenItSaysSo) {
  platform_.script({"Hi from the node."});
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::vector<std::string> posted;
  auto& server = platform_.server();
  server.on("POST", "/api/v1/me/terminals/t-1/entries", [&](const testkit::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    posted.push_back(r.body);
    if (r.body.find("Hi from the node.") != std::string::npos) {
      answered = true;
      answered_cv.notify_all();
    }
    return testkit::reply(200);
  });
  std::atomic<int> connections{0};
  server.on("POST", "/api/v1/me/terminals/t-1/attach", [&](const testkit::RecordedRequest&) {
    if (connections++ == 0) {
      return testkit::reply_sse(
          {testkit::sse_event(R"({"kind":"message","text":"say hi"})", "command")});
    }
    // Later connections end the session once the answer has reached the page.
    std::unique_lock lock(mutex);
    answered_cv.wait_for(lock, wait_limit(), [&] { return answered; });
    return testkit::reply_sse({testkit::sse_event(R"({"kind":"end","run":"any"})", "command")});
  });

  const std::string start = R"({"server":")" + platform_.url() +
                            R"(","token":"placed-token","terminal":"t-1","mode":"auto",)"
                            R"("idle_minutes":0,"confine":false,"model":"zorvi-small"})"
                            "\n";
  // The configuration names another server and token: the start's own are used.
  write_config("server_url = \"http://127.0.0.1:9\"\ntoken = \"stored\"\n");
  const Result r = zorvi({"--remote"}, start);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "attached\n");
  std::string all;
  {
    std::lock_guard lock(mutex);
    for (const auto& body : posted) all += body;
  }
  const auto mode = all.find("auto");
  const auto request = all.find("say hi");
  const auto answer = all.find("Hi from the node.");
  ASSERT_NE(mode, std::string::npos) << all;
  ASSERT_NE(request, std::string::npos) << all;
  ASSERT_NE(answer, std::string::npos) << all;
  EXPECT_LT(mode, request);
  EXPECT_LT(request, answer);
  const auto requests = platform_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/api/v1/me");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer placed-token") << request.path;
  }
}

}  // namespace
}  // namespace zorvi::e2e
