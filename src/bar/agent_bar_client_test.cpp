/*
 * Checks how a bar reaches the shared state and the screen, first by calling apply_bar and
 * on_bar_event directly on a state, then with a whole AgentBarClient against a fake platform. The
 * client tests script the first fetch and the stream connections after it, and then wait on the
 * fake printer, because stream updates arrive in the background. The same revision rule runs
 * through both halves: a higher one replaces the held bar, an equal one redraws without change
 * lines, a lower one is dropped. Routes have to be set before connecting, since the first fetch
 * and the stream use them at once.
 */
#include "bar/agent_bar_client.h"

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
using testing::FakeBarPrinter;
using testing::FakeBarScreen;
using testkit::FakePlatform;
using testkit::Reply;
using testkit::ReplyEnd;
using testkit::sse_event;
using Kind = BarScreen::Kind;

constexpr std::string_view kBarPath = "/api/v1/me/agents/bar";
constexpr std::string_view kStreamPath = "/api/v1/me/agents/bar/stream";

records::Bar bar_of(std::int64_t revision, const std::vector<AgentJson>& agents) {
  auto bar = records::Bar::from_json(bar_json(revision, agents));
  // The message after << is evaluated only when the check fails, so error() is not called on a bar
  // that was read.
  EXPECT_TRUE(bar) << bar.error().to_string();
  return std::move(*bar);
}

// Keeps order and repeats, so comparing the result checks the sequence of changes as well as their
// kinds.
std::vector<BarChange::Kind> kinds(const std::vector<BarChange>& changes) {
  std::vector<BarChange::Kind> out;
  for (const auto& c : changes) out.push_back(c.kind);
  return out;
}

// The shared state as the stream task sees it, over a recording printer and a run-event channel.
struct StateFixture {
  // `panel` decides whether the fake printer can draw a panel; with false it stands for a plain
  // writer that takes only change lines. The fixture keeps the receiving end of the channel, so
  // events sent by apply_bar stay queued until a test drains them.
  explicit StateFixture(bool panel) : printer(std::make_shared<FakeBarPrinter>(panel)) {
    auto [sender, receiver] = base::make_channel<coding::RunEvent>();
    events = std::move(receiver);
    state.run_events = std::move(sender);
    state.printer = printer;
  }
  // apply_bar is called with state.mutex held. `report` is true for a bar from the stream and
  // false for the answer to the person's own change, which must not be announced.
  void apply(records::Bar bar, bool report) {
    std::lock_guard lock(state.mutex);
    apply_bar(state, std::move(bar), report);
  }
  // Drains the channel without waiting, so a second call returns only what was queued since. Any
  // run event other than a bar change makes std::get throw and fails the test.
  std::vector<BarChange> queued_changes() {
    std::vector<BarChange> out;
    while (auto event = events.try_recv()) {
      out.push_back(std::get<coding::RunEvent::BarChange>(event->value).change);
    }
    return out;
  }

  std::shared_ptr<FakeBarPrinter> printer;
  AgentBarState state;
  base::Receiver<coding::RunEvent> events;
};

// Going from kOne to kTwo yields two changes: "a" has a new title (Changed) and "b" appears
// (Added). Going back yields Changed and Left. The counts of 2 and 4 in the tests below come from
// this.
const std::vector<AgentJson> kOne = {{.id = "a", .title = "A"}};
const std::vector<AgentJson> kTwo = {{.id = "a", .title = "A2"}, {.id = "b", .title = "B"}};

TEST(ApplyBar, TheFirstBarAfterNoneIsDrawnWithoutChangeLines) {
  StateFixture f(true);
  // Reporting is on, yet no lines are expected: with no earlier bar there is nothing to compare
  // with, and listing every agent as added would be noise.
  f.apply(bar_of(7, kTwo), true);
  ASSERT_EQ(f.printer->panels().size(), 1u);
  EXPECT_EQ(FakeBarScreen::ids(f.printer->panels()[0]), "a b");
  EXPECT_EQ(FakeBarScreen::ids(f.state.card_rows), "a b");
  EXPECT_TRUE(f.printer->changes().empty());
  EXPECT_EQ(f.state.latest->revision, 7);
}

TEST(ApplyBar, ANewerRevisionPrintsItsChangesAndAnEqualOneOnlyRedraws) {
  StateFixture f(true);
  f.apply(bar_of(1, kOne), true);
  f.apply(bar_of(2, kTwo), true);
  EXPECT_EQ(kinds(f.printer->changes()),
            (std::vector{BarChange::Kind::Changed, BarChange::Kind::Added}));
  // Same revision, other contents: drawn and kept, but no lines.
  f.apply(bar_of(2, kOne), true);
  // Three bars applied make three panels, while the change count stays at the 2 of the step from
  // revision 1 to 2.
  EXPECT_EQ(f.printer->panels().size(), 3u);
  EXPECT_EQ(f.printer->changes().size(), 2u);
  EXPECT_EQ(FakeBarScreen::ids(f.state.card_rows), "a");
  EXPECT_EQ(f.state.latest->agents.size(), 1u);
}

TEST(ApplyBar, AnOlderRevisionChangesNothing) {
  StateFixture f(true);
  f.apply(bar_of(5, kTwo), true);
  // Revision 4 arrives after 5, as a late or repeated message might. It must leave the panel
  // count, the held bar and the card rows alone, or the card would step back in time.
  f.apply(bar_of(4, kOne), true);
  EXPECT_EQ(f.printer->panels().size(), 1u);
  EXPECT_EQ(f.state.latest->revision, 5);
  EXPECT_EQ(FakeBarScreen::ids(f.state.card_rows), "a b");
  EXPECT_TRUE(f.printer->changes().empty());
}

TEST(ApplyBar, AnAnswerIsTakenInSilentlyAndTheStreamsEchoOfItToo) {
  StateFixture f(true);
  f.apply(bar_of(1, kOne), true);
  // The answer raises the revision to 2 without lines. The stream then brings the same revision
  // with reporting on; being equal, it only redraws, so the person's own change is not reported
  // back.
  f.apply(bar_of(2, kTwo), false);
  f.apply(bar_of(2, kTwo), true);
  EXPECT_EQ(f.printer->panels().size(), 3u);
  EXPECT_TRUE(f.printer->changes().empty());
  EXPECT_EQ(f.state.latest->revision, 2);
}

TEST(ApplyBar, WhileATurnRunsChangesTravelAsRunEventsInOrder) {
  StateFixture f(true);
  f.apply(bar_of(1, kOne), true);
  // With `running` set, changes go to the run-event channel instead of the printer, so they take
  // their place among the other events of the turn.
  f.state.running = true;
  f.apply(bar_of(2, kTwo), true);
  EXPECT_TRUE(f.printer->changes().empty());
  const auto queued = f.queued_changes();
  EXPECT_EQ(kinds(queued), (std::vector{BarChange::Kind::Changed, BarChange::Kind::Added}));
  // The change carries the row as it is after the update: "A2", not the earlier "A".
  EXPECT_EQ(queued[0].row.text, "A2");
  // A closed channel drops the changes without trouble.
  f.events = {};
  f.apply(bar_of(3, kOne), true);
  EXPECT_EQ(f.state.latest->revision, 3);
}

TEST(ApplyBar, AWriterPrintsLinesButKeepsTheCardRowsAndAGoneScreenKeepsThemToo) {
  StateFixture writer(false);
  // The rows are seeded by hand from a revision 0 bar, standing for a card drawn earlier. A writer
  // draws no panel, so these rows must still be "a" after two newer bars; row numbers refer to
  // what the person last saw.
  writer.state.card_rows = card_rows(bar_of(0, kOne).agents);
  writer.apply(bar_of(1, kOne), true);
  writer.apply(bar_of(2, kTwo), true);
  EXPECT_TRUE(writer.printer->panels().empty());
  EXPECT_EQ(writer.printer->changes().size(), 2u);
  EXPECT_EQ(FakeBarScreen::ids(writer.state.card_rows), "a");

  StateFixture gone(true);
  gone.apply(bar_of(1, kOne), true);
  // From here the printer can no longer draw. The second bar still becomes the latest, but the
  // rows stay at "a", because "a b" never reached a screen.
  gone.printer->go_away();
  gone.apply(bar_of(2, kTwo), true);
  EXPECT_EQ(FakeBarScreen::ids(gone.state.card_rows), "a");
  EXPECT_EQ(gone.state.latest->revision, 2);
}

TEST(OnBarEvent, HandlesBarEventsAndEndsTheConnectionOnErrors) {
  StateFixture f(true);
  // An event without a name or with an unknown one is skipped and reported as success, so the
  // connection goes on. The data is a valid bar on purpose: only the name can be the reason that
  // it is not applied.
  EXPECT_TRUE(on_bar_event("bar", f.state, std::nullopt, bar_json(1, kOne)));
  EXPECT_TRUE(on_bar_event("bar", f.state, "ping", bar_json(1, kOne)));
  EXPECT_FALSE(f.state.latest);

  EXPECT_TRUE(on_bar_event("bar", f.state, "bar", bar_json(1, kOne)));
  EXPECT_EQ(f.state.latest->revision, 1);

  // The data of an "error" event becomes the error text unchanged, and the failed result is what
  // ends the connection.
  const auto error = on_bar_event("bar", f.state, "error", "stream closed by the portal");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().display(), "stream closed by the portal");

  // The missing `agents` field makes the whole event fail before the state is touched, so revision
  // 1 is still held at the end although the event said 2.
  const auto unreadable = on_bar_event("bar", f.state, "bar", R"({"revision":2})");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(
      unreadable.error().display().starts_with("unreadable bar event: missing field `agents`"))
      << unreadable.error().display();
  EXPECT_EQ(f.state.latest->revision, 1);
}

TEST(AuditRelay, OnlyTheRunInProgressIsCurrent) {
  auto [sender, receiver] = base::make_channel<coding::RunEvent>();
  AuditRelay relay(std::move(sender));
  // With no run set, even an empty id must not match; absence of a run is not the same as a run
  // named "".
  EXPECT_FALSE(relay.is_current_run(""));
  relay.set_run("run-1");
  EXPECT_TRUE(relay.is_current_run("run-1"));
  // Ids are compared exactly, with no folding of case and no trimming.
  EXPECT_FALSE(relay.is_current_run("RUN-1"));
  EXPECT_FALSE(relay.is_current_run("run-1 "));
  relay.set_run(std::nullopt);
  EXPECT_FALSE(relay.is_current_run("run-1"));
}

// A bar client against the fake platform, with a short pause between stream connections.
AgentBarClient connect(const FakePlatform& platform, const FakeBarScreen& screen,
                       AgentBarOptions options = {.reconnect_pause = 10ms, .http = {}}) {
  // The receiver dies when this function returns, so nobody listens for run events here; the tests
  // below look for changes at the printer.
  auto [sender, receiver] = base::make_channel<coding::RunEvent>();
  return AgentBarClient::connect(platform.url(), "zorvi_pat_secret", std::move(sender), screen,
                                 options);
}

TEST(AgentBarStream, KeepsTheCardInStepAcrossUpdatesAndADroppedStream) {
  FakePlatform platform;
  // The fetch gives revision 1. The first stream brings 2 and then 1, which is dropped; the second
  // brings 3. It uses CRLF line ends, which the event parser must accept as well as LF.
  platform.server().on("GET", std::string(kBarPath), testkit::reply_json(200, bar_json(1, kOne)));
  platform.server().on_sequence(
      "GET", std::string(kStreamPath),
      {// Two updates (one of them a stale repeat), then the connection drops.
       testkit::reply_sse({sse_event(bar_json(2, kTwo), "bar"), ": comment\n\n",
                           sse_event(bar_json(1, kOne), "bar")})
           .end(ReplyEnd::Close),
       // The next connection brings the next bar and stays open.
       testkit::reply_sse({"event: bar\r\ndata: " + bar_json(3, kOne) + "\r\n\r\n"})
           .end(ReplyEnd::Hang)});
  FakeBarScreen screen(Kind::Full);
  auto bar = connect(platform, screen);
  EXPECT_EQ(bar.snapshot()->revision, 1);

  // Two changes from revision 1 to 2 and two from 2 to 3 make four. Reaching that count proves
  // that both connections were used, and the checks below can then read a settled state.
  ASSERT_TRUE(screen.fake_printer().wait_changes(4));
  const auto panels = screen.fake_printer().panels();
  EXPECT_EQ(FakeBarScreen::ids(panels[0]), "a b");
  EXPECT_EQ(FakeBarScreen::ids(panels[1]), "a");
  EXPECT_EQ(kinds(screen.fake_printer().changes()),
            (std::vector{BarChange::Kind::Changed, BarChange::Kind::Added, BarChange::Kind::Changed,
                         BarChange::Kind::Left}));
  EXPECT_EQ(bar.snapshot()->revision, 3);
  EXPECT_EQ(FakeBarScreen::ids(bar.rows_on_screen()), "a");

  const auto requests = platform.requests();
  // One fetch and two stream connections. The second stream hangs open, so no third one follows.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    // This token is sent under the ApiKey scheme, whereas the plain "tok" in the command tests is
    // sent as Bearer.
    EXPECT_EQ(request.header("Authorization"), "ApiKey zorvi_pat_secret");
  }
  EXPECT_EQ(requests[1].path, kStreamPath);
  EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[2].path, kStreamPath);
}

TEST(AgentBarStream, ASilentStreamOrAnErrorEventEndsTheConnectionAndTheNextOneCarriesOn) {
  FakePlatform platform;
  // The first fetch fails, so the client starts without a bar and the stream has to supply the
  // first one.
  platform.server().on("GET", std::string(kBarPath), Reply(500));
  platform.server().on_sequence(
      "GET", std::string(kStreamPath),
      {testkit::reply_sse({": hello\n\n"})
           .end(ReplyEnd::Hang),  // then silence: the idle limit
                                  // An error event: the bar after it on the same connection is
                                  // never applied.
       testkit::reply_sse({sse_event("going away", "error") + sse_event(bar_json(9, kTwo), "bar")})
           .end(ReplyEnd::Hang),
       testkit::reply(503, "busy"),
       testkit::reply_sse({sse_event(bar_json(2, kOne), "bar")}).end(ReplyEnd::Hang)});
  FakeBarScreen screen(Kind::Full);
  auto bar =
      connect(platform, screen, {.reconnect_pause = 10ms, .http = {.stream_read_timeout = 300ms}});
  // A failed fetch does not fail the connect; it only leaves the snapshot empty.
  EXPECT_FALSE(bar.snapshot());

  ASSERT_TRUE(screen.fake_printer().wait_panels(1));
  EXPECT_EQ(FakeBarScreen::ids(screen.fake_printer().panels().at(0)), "a");
  // Had the bar behind the error event been applied, revision 9 would be held and this revision 2
  // dropped as older.
  EXPECT_EQ(bar.snapshot()->revision, 2);
  EXPECT_TRUE(screen.fake_printer().changes().empty()) << "the first bar after none";
  // The first fetch and four connections at least (the idle limit may already have ended the
  // fourth one on a slow machine).
  EXPECT_GE(platform.server().request_count(), 5u);
  EXPECT_TRUE(screen.log().empty()) << "stream failures are never shown";
}

TEST(AgentBarStream, AnEventLongerThanTheLimitWithoutABoundaryEndsTheConnection) {
  FakePlatform platform;
  platform.server().on("GET", std::string(kBarPath), Reply(500));
  // One byte over 8 MiB without a boundary, then nothing: with an idle limit far beyond the
  // test's wait, only the size limit can end this connection.
  const std::string huge = "data: " + std::string(8 * 1024 * 1024 - 5, 'x');
  platform.server().on_sequence(
      "GET", std::string(kStreamPath),
      {testkit::reply_sse({huge}).end(ReplyEnd::Hang),
       testkit::reply_sse({sse_event(bar_json(2, kOne), "bar")}).end(ReplyEnd::Hang)});
  FakeBarScreen screen(Kind::Full);
  auto bar =
      connect(platform, screen, {.reconnect_pause = 10ms, .http = {.stream_read_timeout = 600s}});
  // The panel can come only from the second connection, so its arrival shows that the first was
  // given up.
  ASSERT_TRUE(screen.fake_printer().wait_panels(1));
  EXPECT_EQ(bar.snapshot()->revision, 2);
}

TEST(AgentBarClient, DroppingTheClientStopsTheStreamWhereverItWaits) {
  FakePlatform platform;
  platform.server().on("GET", std::string(kStreamPath), testkit::stall());
  FakeBarScreen screen(Kind::None);
  {
    // The fetch and the stalled stream request make two. Waiting for both puts the task inside a
    // stream read when the block ends and the client is destroyed.
    auto bar = connect(platform, screen, {});  // the default pause of 15 s
    ASSERT_TRUE(platform.server().wait_for_requests(2));
  }
  // Here only when the task has stopped; no connection outlives the client.
  const auto count = platform.server().request_count();
  EXPECT_EQ(count, 2u);
}

TEST(RefreshCard, DrawsByTheKindOfScreenAndKeepsTheRowsThatWereDrawn) {
  FakePlatform platform;
  // The active step gets a row of its own, so the card reads 1 "a", 2 "a/1", 3 "b". That is why
  // row 3 below is "b", and why "a" is the working row.
  platform.server().on(
      "GET", std::string(kBarPath),
      testkit::reply_json(200, bar_json(1, {{.id = "a", .title = "A", .steps = {{"1", "active"}}},
                                            {.id = "b", .title = "B"}})));
  platform.server().on("GET", std::string(kStreamPath), testkit::stall());
  struct Case {
    Kind kind;
    bool announce;
    std::vector<std::string> log;
  };
  // A full screen updates its panel and adds a card only when announced; an inline screen prints
  // the card either way; no screen prints nothing.
  const Case cases[] = {
      {Kind::Full, false, {"panel: a a/1 b"}},
      {Kind::Full, true, {"panel: a a/1 b", "card: a a/1 b"}},
      {Kind::Inline, false, {"card: a a/1 b"}},
      {Kind::Inline, true, {"card: a a/1 b"}},
      {Kind::None, true, {}},
  };
  for (const auto& c : cases) {
    FakeBarScreen screen(c.kind);
    auto bar = connect(platform, screen);
    // Connecting fetches a bar but draws nothing, so there are no rows until the first refresh.
    EXPECT_TRUE(bar.rows_on_screen().empty());
    bar.refresh_card(screen, c.announce);
    EXPECT_EQ(screen.log(), c.log) << static_cast<int>(c.kind) << c.announce;
    // The rows are kept for Kind::None too, so row numbers work there although the log is empty.
    EXPECT_EQ(FakeBarScreen::ids(bar.rows_on_screen()), "a a/1 b");
    EXPECT_EQ(bar.card_row(3)->id, "b");
    EXPECT_EQ(bar.working_row()->id, "a");
  }
}

TEST(RefreshCard, WithoutABarThePanelSaysSoAndTheNoteComesWhenAskedOrInline) {
  FakePlatform platform;  // the bar is not routed: 404
  platform.server().on("GET", std::string(kStreamPath), testkit::stall());
  const std::string note = "note: " + std::string(kBarUnreachable);
  struct Case {
    Kind kind;
    bool announce;
    std::vector<std::string> log;
  };
  // Unlike the card, the note does appear with Kind::None when it was asked for.
  const Case cases[] = {
      {Kind::Full, false, {"panel: none"}}, {Kind::Full, true, {"panel: none", note}},
      {Kind::Inline, false, {note}},        {Kind::None, false, {}},
      {Kind::None, true, {note}},
  };
  for (const auto& c : cases) {
    FakeBarScreen screen(c.kind);
    auto bar = connect(platform, screen);
    bar.refresh_card(screen, c.announce);
    bar.refresh_if_any(screen);  // no bar: nothing
    EXPECT_EQ(screen.log(), c.log) << static_cast<int>(c.kind) << c.announce;
    EXPECT_FALSE(bar.context_block());
    EXPECT_FALSE(bar.working_row());
    EXPECT_EQ(bar.card_row(1).error(), kNoCardYet);
  }
}

TEST(RefreshCard, RowNumbersMeanTheCardLastDrawnNotTheLatestBar) {
  FakePlatform platform;
  platform.server().on("GET", std::string(kBarPath), testkit::reply_json(200, bar_json(1, kTwo)));
  platform.server().on("GET", std::string(kStreamPath), testkit::stall());
  FakeBarScreen screen(Kind::Inline);
  auto bar = connect(platform, screen);
  bar.refresh_card(screen, false);
  // Taking an answer replaces the bar but does not redraw. Row 2 therefore still means "b" from
  // the drawn card, while the snapshot already holds only "z".
  bar.take_answer(bar_of(2, {{.id = "z", .title = "Z"}}));
  EXPECT_EQ(bar.card_row(2)->id, "b");
  EXPECT_EQ(bar.snapshot()->agents.at(0).id, "z");
  // An empty bar: nothing after a turn, but a shown card of no rows.
  bar.take_answer(bar_of(3, {}));
  screen.clear();
  bar.refresh_if_any(screen);
  EXPECT_TRUE(screen.log().empty());
  // Drawing the empty bar also replaces the rows with none, so afterwards a row number gets the
  // same error as before any card was drawn.
  bar.refresh_card(screen, true);
  EXPECT_EQ(screen.log(), std::vector<std::string>{"card: (empty)"});
  EXPECT_EQ(bar.card_row(1).error(), kNoCardYet);
}

}  // namespace
}  // namespace zorvi::bar
