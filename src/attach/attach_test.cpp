// Choosing the session to follow, and reading its entry stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "attach/entry_stream.h"
#include "attach/send_command.h"
#include "attach/sessions.h"
#include "base/sync/task.h"
#include "remote/remote_link.h"
#include "testkit/dropping_server.h"
#include "testkit/fake_server.h"

namespace zorvi::attach {
namespace {

using namespace std::chrono_literals;
using remote::RemoteEntry;
using testkit::FakeServer;

// Host, model and start time are fixed, so the tests vary only what choosing and listing depend
// on: id, folder and whether the session is connected.
TerminalSummary session(std::string id, std::string folder, bool attached) {
  return {std::move(id), std::move(folder), "box", "m1", "2026-12-14T10:00:00Z", attached};
}

// A number is a position counted from 1 in the whole list, connected or not: "2" gives b although
// b is not connected. Other text is looked for inside the folders, case-sensitively, and must
// match exactly one of them. Only the choice without any text looks at the connection.
TEST(PickSession, ByConnectionNumberAndFolder) {
  const std::vector<TerminalSummary> three = {session("a", "/w/proj-a", true),
                                              session("b", "/w/proj-b", false),
                                              session("c", "/w/other", true)};
  const std::vector<TerminalSummary> one_off = {session("a", "/w/proj-a", false)};
  const struct {
    // A reference, so the two lists above have to outlive the table.
    const std::vector<TerminalSummary>& list;
    std::optional<std::string> which;
    std::optional<std::string> chosen;
  } cases[] = {
      {one_off, std::nullopt, std::nullopt},  // not connected: no choice
      {one_off, "1", "a"},
      {one_off, "", "a"},                   // the empty text is in every folder
      {three, std::nullopt, std::nullopt},  // two connected
      {three, "2", "b"},
      {three, "+2", "b"},
      {three, "02", "b"},
      {three, "0", std::nullopt},
      {three, "4", std::nullopt},
      {three, "proj", std::nullopt},  // two folders match
      {three, "proj-a", "a"},
      {three, "PROJ-A", std::nullopt},
      {three, "", std::nullopt},
      {three, "-1", std::nullopt},  // not a number: folder text, none matches
      {three, "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are compared as optional ids, so "nothing chosen" is an expected value like the
    // others and a wrong choice shows the id that was picked.
    auto chosen = pick_session(c.list, c.which);
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen)
        << c.which.value_or("(none)");
  }
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, so the text cannot be a
  // position and is searched for in the folders. Only e contains it; in the table above the same
  // text matches no folder and chooses nothing.
  const std::vector<TerminalSummary> digits = {session("d", "/w/2024", true),
                                               session("e", "/w/x99999999999999999999", true)};
  EXPECT_EQ(pick_session(digits, "99999999999999999999")->id, "e");
}

// The wording depends on three things: an empty list gets one fixed line whatever was asked for, a
// given text that chose nothing is quoted in the first line, and without one the heading stands
// alone. Whether the output is a terminal changes only how the server's text is written.
TEST(PrintSessions, ListingTexts) {
  std::ostringstream empty;
  print_sessions(empty, false, {}, "x");
  EXPECT_EQ(empty.str(), "No zorvi session is running. Start one with `zorvi` in a folder.\n");

  // "zz" is in neither folder. The bytes C2 B7 are the UTF-8 form of the middle dot, and only the
  // session that is not connected gets a remark.
  std::ostringstream out;
  print_sessions(out, false, {session("a", "/w/a", true), session("b", "/w/b", false)}, "zz");
  EXPECT_EQ(out.str(),
            "No single session matches \"zz\". Running now:\n"
            "  1. /w/a  on box \xC2\xB7 m1\n"
            "  2. /w/b  on box \xC2\xB7 m1  (not connected)\n"
            "Follow one with `zorvi attach <number>` or `zorvi attach <part of its folder>`.\n");

  // The folder carries an escape sequence that would set the terminal's title; not one escape byte
  // may reach a terminal.
  std::ostringstream tty;
  print_sessions(tty, true, {session("a", "/w/\x1b]0;owned\x07", true)}, std::nullopt);
  EXPECT_EQ(tty.str().find('\x1b'), std::string::npos);
  EXPECT_NE(tty.str().find("Running now:\n"), std::string::npos);

  // A folder is one line: a line feed in it cannot add a session of its own to the listing.
  const TerminalSummary forged = session("a", "/w/a\n  2. /w/forged\t", true);
  std::ostringstream on_terminal;
  print_sessions(on_terminal, true, {forged}, std::nullopt);
  EXPECT_EQ(on_terminal.str(),
            "Running now:\n"
            "  1. /w/aU+000A  2. /w/forgedU+0009  on box \xC2\xB7 m1\n"
            "Follow one with `zorvi attach <number>` or `zorvi attach <part of its folder>`.\n");
  // On a pipe the folder goes out byte for byte, line feed and tab included, so the same record
  // gives different text than on the terminal.
  std::ostringstream on_pipe;
  print_sessions(on_pipe, false, {forged}, std::nullopt);
  EXPECT_NE(on_pipe.str().find("  1. " + forged.folder + "  on box"), std::string::npos);
}

TEST(ListSessions, ReadsTheListOrFails) {
  FakeServer server;
  // The three answers are given in this order, one for each call of list_sessions below. The first
  // mixes both accepted shapes of a session: an object with named fields, and an array whose
  // values stand in field order, folder second and attached last.
  server.on_sequence(
      "GET", "/api/v1/me/terminals",
      {testkit::reply_json(
           200,
           R"([{"id":"a","folder":"/f","host":"h","model":"m","started_at":"t","attached":true},)"
           R"(["b","/g","h","m","t",false]])"),
       testkit::reply_json(200, R"({"id":"a"})"), testkit::reply(500, "down")});
  platform::HttpClient client(server.url(), std::string("tok"));
  auto first = list_sessions(client);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].folder, "/g");
  EXPECT_FALSE((*first)[1].attached);
  // An object where a list is expected is a decoding failure, reported as an HTTP error even
  // though the status was 200.
  auto second = list_sessions(client);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "HTTP error: error decoding response body");
  EXPECT_EQ(list_sessions(client).error().display(), "Server error 500: down");
}

// Builds one "entry" event. The entry is inserted as it stands, without quoting, so it has to be
// JSON already.
std::string frame(std::uint64_t seq, std::string_view entry) {
  return testkit::sse_event(
      "{\"seq\":" + std::to_string(seq) + ",\"entry\":" + std::string(entry) + "}", "entry");
}

// The messages sent, in order, whichever came together.
std::vector<FollowMessage> drain(base::Receiver<FollowMessages>& rx) {
  // How many messages come together depends on timing, so the batches are flattened before
  // comparing. The loop stops when recv gives nothing, which needs the channel closed: callers let
  // go of their own sender first.
  std::vector<FollowMessage> out;
  while (auto together = rx.recv()) std::ranges::move(*together, std::back_inserter(out));
  return out;
}

TEST(EntryStream, TakesGrowingFramesOnceAcrossReconnectionsUntilClosed) {
  FakeServer server;
  // The id is "s 1"; its space has to arrive percent-encoded, or the fake server has no answer for
  // the path.
  const std::string path = "/api/v1/me/terminals/s%201/stream";
  server.on_sequence(
      "GET", path,
      {
          // seq 0 is never taken; 3 and 5 are, 4 is not; a frame that does not decode still
          // raises the mark; a body that ends without "closed" is reconnected at once.
          testkit::reply_sse({frame(0, R"({"kind":"note","text":"zero"})"),
                              frame(3, R"({"kind":"note","text":"three"})"),
                              frame(5, R"({"kind":"note","text":"five"})"),
                              frame(4, R"({"kind":"note","text":"four"})"),
                              frame(6, R"({"kind":"bogus"})"),
                              testkit::sse_event("garbage", "entry")}),
          // The server starts again from the first frame.
          testkit::reply_sse({frame(3, R"({"kind":"note","text":"three"})"),
                              frame(6, R"({"kind":"note","text":"six again"})"),
                              frame(7, R"({"kind":"answer","text":"hi","subagent":null})"),
                              frame(8, R"({"kind":"note","text":"n","subagent":"x"})"),
                              "event: closed\n\n",  // no data line: ignored
                              "event: Closed\ndata:\n\n",
                              frame(9, R"({"kind":"answer","text":"mine"})")}),
          testkit::reply(503, "later"),
          testkit::reply_sse(
              {"event: closed\ndata:\n\n",
               // the last event of a body without a blank line is still handled
               "event: entry\ndata: {\"seq\":10,\"entry\":{\"kind\":\"note\",\"text\":\"last\"}}"}),
      });
  platform::HttpClient client(server.url(), std::nullopt);
  auto [tx, rx] = base::make_channel<FollowMessages>();
  EntryStream stream(tx);
  // Leaves the stream holding the sender, so that the channel's end is the stream's doing and not
  // the test's.
  tx = {};
  base::Task task("stream", [&] {
    // A quick end of 0 ms is never undercut, so connections that end cleanly are followed at once;
    // only the 503 costs the 10 ms pause.
    stream.run(client, *remote::terminal_path("s 1"), StreamLimits{10ms, 0ms});
  });
  auto messages = drain(rx);
  // The first connection raises the mark to 3, 5 and then 6, so "six again" is dropped on the
  // second and 7 is the next frame taken. Event names are case-sensitive: "Closed" ends nothing,
  // and frame 9 after it is still read. The final std::nullopt tells the follower that the stream
  // is over.
  std::vector<FollowMessage> expected = {
      RemoteEntry{RemoteEntry::Note{"three"}},
      RemoteEntry{RemoteEntry::Note{"five"}},
      RemoteEntry{RemoteEntry::Note{"Subagent's answer: hi"}},
      RemoteEntry{RemoteEntry::Note{"n"}},
      RemoteEntry{RemoteEntry::Answer{"mine"}},
      RemoteEntry{RemoteEntry::Note{"last"}},
      std::nullopt,
  };
  EXPECT_EQ(messages, expected);
  // Two bodies without a "closed" event and the 503 each lead to another request; the fourth body
  // has the event and is the last.
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(server.requests()[0].header("Accept"), "text/event-stream");
}

// Unlike the 503 above, a 404 is final: no entry, no second attempt, just the end marker.
TEST(EntryStream, NotFoundEndsTheFollow) {
  FakeServer server;
  server.on("GET", "/api/v1/me/terminals/x/stream", testkit::reply(404, "gone"));
  platform::HttpClient client(server.url(), std::nullopt);
  auto [tx, rx] = base::make_channel<FollowMessages>();
  EntryStream stream(tx);
  tx = {};
  // Runs on the test's own thread, which works because the 404 makes run return; the marker waits
  // in the channel for drain.
  stream.run(client, *remote::terminal_path("x"), StreamLimits{10ms, 0ms});
  EXPECT_EQ(drain(rx), std::vector<FollowMessage>{std::nullopt});
}

// An empty body is a clean end without a new frame. It comes well within the 1000 ms quick end, so
// each round waits the 100 ms pause.
TEST(EntryStream, AStreamThatEndsAtOnceIsRetriedAfterAPause) {
  FakeServer server;
  server.on("GET", "/api/v1/me/terminals/x/stream", testkit::reply_sse({}));
  platform::HttpClient client(server.url(), std::nullopt);
  auto [tx, rx] = base::make_channel<FollowMessages>();
  auto stream = std::make_shared<EntryStream>(tx);
  {
    // The server never says "closed", so run would loop for ever; leaving the block ends the task
    // before the requests are counted.
    base::Task task("stream", [&] {
      stream->run(client, *remote::terminal_path("x"), StreamLimits{100ms, 1000ms});
    });
    ASSERT_TRUE(server.wait_for_requests(2));
    // About three more requests fit into 300 ms at 100 ms each, which makes five with the two
    // already seen; the limit of six leaves one spare.
    base::sleep_for(300ms);
  }
  // Without the pause this would be hundreds of requests.
  EXPECT_LE(server.request_count(), 6u);
}

TEST(EntryStream, AConnectionThatOnlyReplaysTakenFramesIsRetriedAfterAPause) {
  FakeServer server;
  // Every connection gets the same frame and ends: new on the first, a replay after that.
  server.on("GET", "/api/v1/me/terminals/x/stream",
            testkit::reply_sse({frame(1, R"({"kind":"note","text":"one"})"),
                                testkit::sse_event("not a frame", "entry")}));
  platform::HttpClient client(server.url(), std::nullopt);
  auto [tx, rx] = base::make_channel<FollowMessages>();
  auto stream = std::make_shared<EntryStream>(tx);
  constexpr auto kPause = 500ms;
  {
    base::Task task("stream", [&] {
      // With a quick end of one hour every connection here counts as quick, so only a new frame
      // can spare it the pause.
      stream->run(client, *remote::terminal_path("x"), StreamLimits{kPause, 1h});
    });
    ASSERT_TRUE(server.wait_for_requests(3));
  }
  const auto requests = server.requests();
  // The first connection brings frame 1, which is new, so the second request follows at once. The
  // second only repeats it, so the pause has to lie between the second and third requests.
  EXPECT_GE(requests[2].received - requests[1].received, kPause);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, FollowMessages{RemoteEntry{RemoteEntry::Note{"one"}}});
}

TEST(PostCommand, PostsTheCommandText) {
  FakeServer server;
  // The slash of the id "a/b" is sent as %2F, which keeps the id one segment; unencoded, it would
  // name a different path.
  server.on_sequence("POST", "/api/v1/me/terminals/a%2Fb/commands",
                     {testkit::reply(200, "ignored"), testkit::reply(404, "no such")});
  platform::HttpClient client(server.url(), std::string("tok"));
  const remote::TerminalCommand decide{remote::TerminalCommand::Decision{"call-1", true}};
  const platform::ApiPath terminal = *remote::terminal_path("a/b");
  ASSERT_TRUE(post_command(client, terminal, decide).has_value());
  EXPECT_EQ(server.requests()[0].body, R"({"kind":"decision","call":"call-1","allow":true})");
  EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/json");
  // The second answer is a 404: the caller gets it as an error with its status and text, and the
  // command is not retried, whereas the text of the 200 has no effect.
  EXPECT_EQ(post_command(client, terminal, decide).error().display(), "Server error 404: no such");
}

// Behind a server that ends kept-alive connections in each way, commands sent one after the
// other each reach the server once and are answered.
TEST(PostCommand, EachCommandOutlivesDroppedKeptAliveConnectionsAndGoesOnce) {
  for (const auto end : {testkit::KeptAliveEnd::ReadThenClose, testkit::KeptAliveEnd::ReadThenReset,
                         testkit::KeptAliveEnd::CloseAfterAnswer}) {
    SCOPED_TRACE(static_cast<int>(end));
    testkit::DroppingServer server(end, [](const auto&) { return testkit::reply(200, ""); });
    platform::HttpClient client(server.url(), std::string("tok"));
    const remote::TerminalCommand decide{remote::TerminalCommand::Decision{"call-1", true}};
    // One command alone would not show the problem: the second and third are the ones that can
    // meet a connection the server has dropped since the previous answer.
    for (int i = 0; i < 3; ++i) {
      const auto sent = post_command(client, *remote::terminal_path("t"), decide);
      EXPECT_TRUE(sent.has_value()) << i << ": " << sent.error().display();
    }
    // Fewer than three would mean a lost command, more than three one sent twice; for a decision
    // both matter.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.unanswered(), 0u);
  }
}

}  // namespace
}  // namespace zorvi::attach
