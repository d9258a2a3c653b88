/*
 * Tests parsing as a table of texts, then whole commands against a fake platform, comparing the
 * requests sent and the lines shown. The fixture serves a fixed bar of revision 1 and answers each
 * change with a different bar of revision 2, so the revision held afterwards tells whether an
 * answer was taken in. Its connect() draws the card before a command runs, because row numbers
 * mean nothing without one, and then clears the log and the recorded requests so that only the
 * command's own effects remain.
 */
#include "bar/agents_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bar/bar_test_util.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::bar {
namespace {

using namespace std::chrono_literals;
using testing::AgentJson;
using testing::bar_json;
using testing::FakeBarScreen;
using testkit::FakePlatform;
using C = AgentsCommand;

TEST(AgentsCommandParse, ReadsEveryFormAndRefusesTheRest) {
  struct Case {
    std::string text;
    // Empty means that the text is refused as no command.
    std::optional<AgentsCommand> parsed;
  };
  // The pairs sit on the edges of the rules: text after show, help or pause is ignored, but a
  // third number after send is not; 2^64 - 1 is accepted and the next number refused; inner
  // spacing and tabs survive in the text of add and in titles.
  const Case cases[] = {
      {"", C{C::Show{}}},
      {" \t\u3000 ", C{C::Show{}}},
      {"show", C{C::Show{}}},
      {"list everything", C{C::Show{}}},
      {"Show", std::nullopt},
      {"help me", C{C::Help{}}},
      {"add", std::nullopt},
      {"add   ", std::nullopt},
      {"  add   fix  the\tbuild  ", C{C::Add{"fix  the\tbuild"}}},
      {"add\u00a0tidy up", C{C::Add{"tidy up"}}},
      {"pause +2", C{C::PauseResume{2, true}}},
      {"pause 2 now", C{C::PauseResume{2, true}}},
      {"resume 7", C{C::PauseResume{7, false}}},
      {"pause -2", std::nullopt},
      {"pause 0", std::nullopt},
      {"pause two", std::nullopt},
      {"pause +", std::nullopt},
      {"pause ++2", std::nullopt},
      {"pause", std::nullopt},
      {"pause 18446744073709551615", C{C::PauseResume{18446744073709551615u, true}}},
      {"pause 18446744073709551616", std::nullopt},
      {"end 3", C{C::EndReopen{3, true}}},
      {"reopen 3", C{C::EndReopen{3, false}}},
      {"send 3 1", C{C::Send{3, 1}}},
      {"send 3 1 2", std::nullopt},
      {"send 3", std::nullopt},
      {"move 5 2", C{C::Move{5, 2}}},
      {"move 5 +2 ", C{C::Move{5, 2}}},
      {"rename 2", std::nullopt},
      {"edit 2 New  name ", C{C::Rename{2, "New  name"}}},
      {"rename 2 x", C{C::Rename{2, "x"}}},
      {"delete 2", std::nullopt},
      {"PAUSE 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentsCommand::parse(c.text), c.parsed) << c.text;
}

// Rows of the card: 1 "a b/c", 2 its step, 3 b, 4 c, 5 d (group 0), 6 e (group 1).
const std::vector<AgentJson> kAgents = {
    {.id = "a b/c", .title = "A", .steps = {{"1", "active"}}},
    {.id = "b", .title = "B"},
    {.id = "c", .title = "C"},
    {.id = "d", .title = "D"},
    {.id = "e", .title = "E", .group = 1},
};
// Its only id, "n", does not occur in kAgents, so a card showing "n" can only have been drawn from
// this answer.
const std::string kAnswer = bar_json(2, {{.id = "n", .title = "New"}});

class AgentsCommandTest : public ::testing::Test {
 protected:
  AgentsCommandTest() {
    platform_.server().on("GET", "/api/v1/me/agents/bar",
                          testkit::reply_json(200, bar_json(1, kAgents)));
    // The stream never delivers anything, so a command's answer is the one thing that can change
    // the bar during a test.
    platform_.server().on("GET", "/api/v1/me/agents/bar/stream", testkit::stall());
    answer(testkit::reply_json(200, kAnswer));
  }

  // Connects and draws the card (inline), then forgets what that showed.
  AgentBarClient connect() {
    auto [sender, receiver] = base::make_channel<coding::RunEvent>();
    // The client keeps working with platform_ and screen_ after this returns. Both are fixture
    // members, so they outlive the client that a test holds as a local.
    auto bar = AgentBarClient::connect(platform_.url(), "tok", std::move(sender), screen_,
                                       {.reconnect_pause = 10ms, .http = {}});
    bar.refresh_card(screen_, false);
    screen_.clear();
    // Removes the first fetch from the record, so a later GET of the bar would count as a request
    // of the command.
    platform_.server().clear_requests();
    return bar;
  }
  // The answer of every change the command can make.
  void answer(testkit::Reply reply) {
    // GET is left out, so the routes for the bar and its stream set in the constructor stay as
    // they are.
    for (const char* method : {"POST", "PUT", "PATCH"}) {
      platform_.server().on(method, testkit::PathMatch::prefix("/api/v1/me/agents/bar/"), reply);
    }
  }
  std::vector<testkit::RecordedRequest> changes() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : platform_.requests()) {
      // The stream request is made in the background and may be recorded before or after connect()
      // clears the list, so it is never counted.
      if (r.path != "/api/v1/me/agents/bar/stream") out.push_back(r);
    }
    return out;
  }

  // Requests are checked through `target`, the path as sent with its escapes, while changes()
  // filters on `path`.
  FakePlatform platform_;
  FakeBarScreen screen_{BarScreen::Kind::Inline};
};

TEST_F(AgentsCommandTest, EachActionSendsItsRequestTakesTheAnswerAndRedrawsTheCard) {
  struct Case {
    std::string text;
    std::string method;
    std::string target;
    std::string body;
  };
  // Row 3 is "b" because row 2 is the step of the first agent. The first id holds a space and a
  // slash, which have to be sent as %20 and %2F; a bare slash would split the id into two path
  // segments.
  const Case cases[] = {
      {"add  write  the notes ", "POST", "/api/v1/me/agents/bar/work",
       R"({"text":"write  the notes"})"},
      {"send 3 1", "POST", "/api/v1/me/agents/bar/b/send/a%20b%2Fc", ""},
      {"pause 1", "POST", "/api/v1/me/agents/bar/a%20b%2Fc/pause", ""},
      {"resume 3", "POST", "/api/v1/me/agents/bar/b/resume", ""},
      {"end 4", "POST", "/api/v1/me/agents/bar/c/end", ""},
      {"reopen 5", "POST", "/api/v1/me/agents/bar/d/reopen", ""},
      {"rename 1 Write \"docs\"", "PATCH", "/api/v1/me/agents/bar/a%20b%2Fc",
       R"({"title":"Write \"docs\""})"},
      {"edit 6 E2", "PATCH", "/api/v1/me/agents/bar/e", R"({"title":"E2"})"},
      // Within one group: down lands after the target, up before it.
      {"move 1 4", "PUT", "/api/v1/me/agents/bar/order",
       R"({"group":0,"ids":["b","c","a b/c","d"]})"},
      {"move 4 1", "PUT", "/api/v1/me/agents/bar/order",
       R"({"group":0,"ids":["c","a b/c","b","d"]})"},
      {"move 3 5", "PUT", "/api/v1/me/agents/bar/order",
       R"({"group":0,"ids":["a b/c","c","d","b"]})"},
      // Onto an agent of another group: it joins that group.
      {"move 3 6", "PUT", "/api/v1/me/agents/bar/order", R"({"group":1,"ids":["e","b"]})"},
      {"move 6 1", "PUT", "/api/v1/me/agents/bar/order",
       R"({"group":0,"ids":["e","a b/c","b","c","d"]})"},
  };
  for (const auto& c : cases) {
    // Each case needs a new client: after one command the card shows only "n", and rows 2 to 6 no
    // longer exist.
    auto bar = connect();
    agents_command(bar, c.text, screen_);
    const auto sent = changes();
    // Stops here on a wrong count, because the checks below read sent[0].
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_EQ(sent[0].method, c.method) << c.text;
    EXPECT_EQ(sent[0].target, c.target) << c.text;
    EXPECT_EQ(sent[0].body, c.body) << c.text;
    // The header is expected only with a body; the calls without one must not claim to carry JSON.
    EXPECT_EQ(sent[0].header("Content-Type"),
              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
        << c.text;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok") << c.text;
    // The answer is the new bar: no note, just the card again.
    EXPECT_EQ(screen_.log(), std::vector<std::string>{"card: n"}) << c.text;
    EXPECT_EQ(bar.snapshot()->revision, 2) << c.text;
    // The person asked for this change, so no change lines may be printed for it.
    EXPECT_TRUE(screen_.fake_printer().changes().empty()) << c.text;
    screen_.clear();
  }
}

TEST_F(AgentsCommandTest, AMoveOntoTheSameAgentChangesNothingAndSendsNothing) {
  auto bar = connect();
  agents_command(bar, "move 3 3", screen_);
  // Sending an order here would be more than useless: with the agent taken out of the list, its
  // own id could not be found as the target and it would land near the front.
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(screen_.log(),
            std::vector<std::string>{"note: Nothing moved: row 3 is already in its place."});
  EXPECT_EQ(bar.snapshot()->revision, 1);
}

TEST_F(AgentsCommandTest, AMoveReadsGroupsFromTheLatestBarWhileRowsMeanTheCardOnScreen) {
  auto bar = connect();
  // Revision 5 is newer than the held 1, so it is taken in. The card is not redrawn: row 1 is
  // still "a b/c" and row 3 still "b".
  bar.take_answer(*records::Bar::from_json(bar_json(5, {{.id = "x", .title = "X"},
                                                        {.id = "a b/c", .title = "A", .group = 3},
                                                        {.id = "y", .title = "Y"}})));
  // Row 3 (b) is gone from the bar: group 0, and the agent goes in after the first place.
  agents_command(bar, "move 1 3", screen_);
  ASSERT_EQ(changes().size(), 1u);
  // The group's ids without the moved agent are x and y. The missing target gives place 0, and
  // moving down from 1 to 3 makes it 1, between the two. The agent's own group 3 plays no part.
  EXPECT_EQ(changes()[0].body, R"({"group":0,"ids":["x","a b/c","y"]})");
}

TEST_F(AgentsCommandTest, ARowThatNamesNoAgentStopsTheCommandBeforeAnyCall) {
  // The card has six rows: five agents and one step. A step has a row number but cannot be
  // steered, so it gets a message of its own.
  const std::string past = "problem: The card on screen has rows 1 to 6; there is no 7.";
  const std::string step = "problem: Row 2 is a step of an agent's plan; name the agent's own row.";
  // The two-row commands appear with the bad row in either position, so both lookups are covered.
  const std::pair<std::string, std::string> cases[] = {
      {"pause 7", past},
      {"end 2", step},
      {"send 2 1", step},
      {"send 1 7", past},
      {"move 7 1", past},
      {"move 1 2", step},
      {"rename 9 x",
       "problem: The card on screen has "
       "rows 1 to 6; there is no 9."},
  };
  // One client serves all cases, since a refused command leaves both the card and the bar
  // unchanged.
  auto bar = connect();
  for (const auto& [text, problem] : cases) {
    agents_command(bar, text, screen_);
    EXPECT_EQ(screen_.log(), std::vector<std::string>{problem}) << text;
    screen_.clear();
  }
  EXPECT_TRUE(changes().empty());
}

TEST_F(AgentsCommandTest, WithoutACardOrABarTheCommandSaysSo) {
  auto [sender, receiver] = base::make_channel<coding::RunEvent>();
  auto bar = AgentBarClient::connect(platform_.url(), "tok", std::move(sender), screen_,
                                     {.reconnect_pause = 10ms, .http = {}});
  // No refresh has run yet, so there are no rows, although the bar itself was fetched.
  agents_command(bar, "pause 1", screen_);
  EXPECT_EQ(screen_.log(), std::vector<std::string>{"problem: " + std::string(kNoCardYet)});
  screen_.clear();
  bar.refresh_card(screen_, false);
  {
    // The stream task shares this state, so the bar is removed under the mutex, and the block ends
    // before the command reads the state. The drawn rows stay, so both rows of the move are found
    // and only the snapshot is missing.
    std::lock_guard lock(bar.state()->mutex);
    bar.state()->latest.reset();
  }
  screen_.clear();
  agents_command(bar, "move 1 3", screen_);
  EXPECT_EQ(screen_.log(), std::vector<std::string>{"problem: The agents could not be read."});
}

TEST_F(AgentsCommandTest, AFailedCallShowsOneLineAndLeavesTheBarAsItWas) {
  struct Case {
    testkit::Reply reply;
    std::string problem;
  };
  // An error message in a JSON body is shown as it is; otherwise the status decides the text, and
  // the plain body of the 502 is not shown. A 200 whose body is no bar counts as a failure too.
  const Case cases[] = {
      {testkit::reply(404, ""), "problem: the portal does not know that agent"},
      {testkit::reply_json(409, R"({"error":{"message":"That agent is already running."}})"),
       "problem: That agent is already running."},
      {testkit::reply(502, "bad gateway"), "problem: the portal answered 502"},
      {testkit::reply_json(200, R"({"revision":"x"})"),
       "problem: HTTP error: error decoding response body"},
  };
  for (const auto& c : cases) {
    // Replaces the good answer set by the constructor, and on later turns the answer of the case
    // before.
    answer(c.reply);
    auto bar = connect();
    agents_command(bar, "pause 1", screen_);
    EXPECT_EQ(screen_.log(), std::vector<std::string>{c.problem});
    EXPECT_EQ(bar.snapshot()->revision, 1);
    // The old rows must survive a failure, so the person can repeat the command with the same
    // numbers.
    EXPECT_EQ(FakeBarScreen::ids(bar.rows_on_screen()), "a b/c a b/c/1 b c d e");
    screen_.clear();
  }
}

TEST_F(AgentsCommandTest, ShowHelpAndWhatIsNoCommand) {
  // The usages are padded to 33 columns, so all descriptions start in the same column. The "note:
  // " in front comes from the fake screen's log.
  const std::vector<std::string> help = {
      "note: /agents                          show your agents",
      "note: /agents add <what>               write work for an agent (held until you send it)",
      "note: /agents send <n> <to>            send held work n to agent <to>",
      "note: /agents pause|resume <n>         pause agent n, or carry on with it",
      "note: /agents end|reopen <n>           end agent n, or bring an ended one back",
      "note: /agents rename <n> <title>       rename agent n",
      "note: /agents move <n> <to>            put agent n where agent <to> is, in its group",
  };
  auto bar = connect();
  agents_command(bar, "help", screen_);
  EXPECT_EQ(screen_.log(), help);
  screen_.clear();

  agents_command(bar, "pause 0", screen_);
  // A refused text shows the problem line first and then the same seven notes as help.
  auto refused = help;
  refused.insert(refused.begin(), "problem: That is not an /agents command. They are:");
  EXPECT_EQ(screen_.log(), refused);
  screen_.clear();

  // Blank text is Show, which on an inline screen prints the card.
  agents_command(bar, "  ", screen_);
  EXPECT_EQ(screen_.log(), std::vector<std::string>{"card: a b/c a b/c/1 b c d e"});
  // Nothing was sent, not even a fetch: Show draws the bar already held.
  EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace zorvi::bar
