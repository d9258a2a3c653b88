/*
 * Runs the budget refresh against a fake platform server and reads what reached the screen from
 * the recording screen's log. Each case sets a server answer, refreshes once and compares the
 * whole log, so an extra or absent call to the screen fails too. The helpers build variants of the
 * fake's stock overview by swapping its tile rows.
 */
#include "bar/budget_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bar/bar_test_util.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::bar {
namespace {

using testing::FakeBarScreen;
using testkit::FakePlatform;

constexpr std::string_view kOverviewPath = "/api/v1/me/budget/overview";

// The fake's overview with its tile panel replaced by `rows`.
std::string overview_with(std::string_view rows) {
  std::string text(FakePlatform::kBudgetOverview);
  // 16 is the length of the searched text, so `start` lies just behind the opening bracket and
  // both brackets stay in place; empty `rows` leaves an empty list.
  const auto start = text.find(R"("tile":{"rows":[)") + 16;
  const auto end = text.find(R"(],"unreadable")", start);
  return text.replace(start, end - start, rows);
}

// A tile; an empty `cap` leaves the key out.
std::string tile(std::string_view spent, std::string_view cap) {
  // `cap` goes in as raw JSON, so a string needs its own quotes, while null gives a key that is
  // present without a value.
  const std::string cap_member = cap.empty() ? "" : fmt::format(R"("cap":{},)", cap);
  return fmt::format(
      R"({{"policy":"monthly","spent_mtd":"{}","mcp_accrual":null,{}"remaining":null,)"
      R"("used":null,"state":"ok","hard_cap":false,"resets":"2027-01-01","days_left":9,)"
      R"("projection":"$1","daily_average":"$1","prior_month":"$1"}})",
      spent, cap_member);
}

TEST(BudgetLine, TheFirstTileGivesTheTextAndAFailureClearsIt) {
  struct Case {
    std::string name;
    testkit::Reply answer;
    std::string shown;
  };
  // A null cap and an absent one both give the spend alone; the second tile's $9 must not show.
  const Case cases[] = {
      {"with a cap", testkit::reply_json(200, FakePlatform::kBudgetOverview),
       "budget: $12.40 of $100.00"},
      {"without a cap",
       testkit::reply_json(200,
                           overview_with(tile("€3,10", "null") + "," + tile("$9", R"("$10")"))),
       "budget: €3,10"},
      {"cap missing", testkit::reply_json(200, overview_with(tile("7 kr", ""))), "budget: 7 kr"},
      {"no tile", testkit::reply_json(200, overview_with("")), "budget: none"},
      {"not signed in", testkit::reply(401, "unauthorized"), "budget: none"},
      {"server fault", testkit::reply(500, "oops"), "budget: none"},
      {"not an overview", testkit::reply_json(200, R"({"tile":{"rows":[]}})"), "budget: none"},
  };
  FakePlatform platform;
  const platform::HttpClient client(platform.url(), "tok");
  for (const auto& c : cases) {
    platform.server().on("GET", std::string(kOverviewPath), c.answer);
    // A new screen for each case keeps the log to one line.
    FakeBarScreen screen(BarScreen::Kind::Full);
    refresh_budget(client, screen);
    EXPECT_EQ(screen.log(), std::vector<std::string>{c.shown}) << c.name;
  }
  // An unreachable portal clears it too.
  const platform::HttpClient nowhere("http://127.0.0.1:1", std::nullopt);
  FakeBarScreen screen(BarScreen::Kind::Full);
  refresh_budget(nowhere, screen);
  EXPECT_EQ(screen.log(), std::vector<std::string>{"budget: none"});
}

TEST(BudgetLine, OtherScreensGetNothingButTheOverviewIsStillFetched) {
  FakePlatform platform;
  const platform::HttpClient client(platform.url(), "tok");
  for (auto kind : {BarScreen::Kind::Inline, BarScreen::Kind::None}) {
    FakeBarScreen screen(kind);
    refresh_budget(client, screen);
    EXPECT_TRUE(screen.log().empty());
  }
  // One request for each of the two kinds: the fetch comes before the check of the kind.
  EXPECT_EQ(platform.server().request_count(), 2u);
  EXPECT_EQ(platform.requests().at(0).path, kOverviewPath);
}

}  // namespace
}  // namespace zorvi::bar
