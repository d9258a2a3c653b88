/*
 * Checks model choice against a fake platform: first that a given name comes back with no request
 * sent, then what each shape of the models reply leads to when no name is given.
 */
#include "admin/running_models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::admin {
namespace {

using testkit::reply_json;

TEST(ChooseRunningModel, ANamedModelIsTakenWithoutAskingThePlatform) {
  testkit::FakePlatform platform;
  const platform::HttpClient client(platform.url(), "t");
  EXPECT_EQ(choose_running_model("team/model", client), "team/model");
  EXPECT_EQ(choose_running_model("", client), "");
  EXPECT_TRUE(platform.requests().empty());
}

TEST(ChooseRunningModel, OtherwiseThePlatformsDefaultDecides) {
  testkit::FakePlatform platform;
  const platform::HttpClient client(platform.url(), "t");
  const std::string no_model = "no model is running right now — start one, or name it with --model";
  struct Case {
    std::string answer;
    std::string chosen;  // or the error's display
  };
  // An absent `default` acts like a null one, while a reply without `models` fails to decode even
  // though its default is there.
  const std::vector<Case> cases = {
      {R"({"models":[{"id":"a","workers":1}],"default":"a"})", "a"},
      // The list is not consulted: a default with no model running is still chosen.
      {R"({"models":[],"default":"b"})", "b"},
      {R"({"models":[{"id":"a","workers":2}],"default":null})", no_model},
      {R"({"models":[{"id":"a","workers":2}]})", no_model},
      {R"({"default":"a"})", "HTTP error: error decoding response body"},
  };
  for (const Case& c : cases) {
    platform.server().on("GET", "/api/v1/me/models", reply_json(200, c.answer));
    const auto chosen = choose_running_model(std::nullopt, client);
    EXPECT_EQ(chosen ? *chosen : chosen.error().display(), c.chosen) << c.answer;
  }
  // Counts bytes, not characters: the dash takes three bytes in UTF-8, so the 66 characters make
  // 68.
  EXPECT_EQ(no_model.size(), 68u);
}

}  // namespace
}  // namespace zorvi::admin
