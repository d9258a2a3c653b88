// `zorvi --remote`: the placed session's start on standard input.
#include <gtest/gtest.h>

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

TEST_F(ZorviTest, APlacedStartSignsInWithItsOwnServerAndToken) {
  sign_in_config("stored");
  const Result r = zorvi({"--remote"}, start_line(platform_.url(), false));
  const auto requests = platform_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& me = requests.front();
  EXPECT_EQ(me.path, "/api/v1/me");
  EXPECT_EQ(me.header("Authorization"), "Bearer placed-token");
  EXPECT_EQ(r.out, "");

  platform_.require_token("another");
  const Result refused = zorvi({"--remote"}, start_line(platform_.url(), false));
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("zorvi: ")) << refused.err;
}

}  // namespace
}  // namespace zorvi::e2e
