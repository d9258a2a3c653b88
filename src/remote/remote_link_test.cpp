// The remote link: what it queues, what the page's commands do, its notices, and its tasks
// against a scripted platform.
#include "remote/remote_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/sync/task.h"
#include "base/text/percent.h"
#include "testkit/dropping_server.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"
#include "testkit/temp_home.h"

namespace zorvi::remote {
namespace {

using namespace std::chrono_literals;
using platform::SessionMode;
using testkit::DroppingServer;
using testkit::FakeServer;
using testkit::KeptAliveEnd;
using testkit::Reply;

class RecordingPrinter : public LinkPrinter {
 public:
  void print_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  void set_remote_mark(bool on) override {
    std::lock_guard lock(mutex_);
    marks_.push_back(on);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<bool> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<bool> marks_;
};

LinkLimits fast_limits() {
  LinkLimits limits;
  limits.first_delay = 20ms;
  limits.max_delay = 80ms;
  limits.flush_limit = 300ms;
  limits.flush_poll = 5ms;
  return limits;
}

struct Fixture {
  std::shared_ptr<RecordingPrinter> printer = std::make_shared<RecordingPrinter>();
  RemoteLink link{"term-1", "http://127.0.0.1:9", std::string("tok"), LinkMeta{"/p", "host", "m"},
                  printer,  std::nullopt,         fast_limits()};
};

std::string text_of(const nlohmann::json& v) { return compact_text(v); }

// The text of a message the session took, none when it took none.
std::optional<std::string> text_of(const std::optional<PageMessage>& m) {
  if (!m) return std::nullopt;
  return m->text;
}

TEST(RemoteLinkSend, QueuesWhileOnAndNotPausedAndAlwaysRecordsBusy) {
  Fixture f;
  f.link.set_on(false);
  f.link.send(RemoteEntry{RemoteEntry::Busy{true}});
  EXPECT_TRUE(f.link.queued().empty());
  f.link.set_on(true);
  f.link.apply_command(TerminalCommand{TerminalCommand::Remote{}});  // queues sharing + busy
  auto queued = f.link.queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(text_of(queued[0]), R"({"kind":"sharing","on":true})");
  EXPECT_EQ(text_of(queued[1]), R"({"busy":true,"kind":"busy"})");
}

TEST(RemoteLinkSend, SizeLimitAndSubagentKey) {
  Fixture f;
  const std::size_t frame = text_of(RemoteEntry{RemoteEntry::Note{""}}.to_value()).size();
  const std::string fits(61440 - frame, 'a');
  const std::string over(61441 - frame, 'a');
  f.link.send(RemoteEntry{RemoteEntry::Note{fits}});
  f.link.send(RemoteEntry{RemoteEntry::Note{over}});
  f.link.send(RemoteEntry{RemoteEntry::Note{over}}, "sub-1");
  auto queued = f.link.queued();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0]["text"], fits);
  EXPECT_EQ(text_of(queued[1]),
            "{\"kind\":\"note\",\"text\":\"(something too large to show here \xE2\x80\x94 see the "
            "terminal)\"}");
  EXPECT_EQ(queued[2]["subagent"], "sub-1");
  EXPECT_EQ(queued[2]["text"], queued[1]["text"]);

  // The sub-agent's mark counts: an entry that fits only without it is posted as the note.
  f.link.send(RemoteEntry{RemoteEntry::Note{std::string(61440 - frame - 10, 'b')}}, "sub-1");
  const std::string bounded = text_of(f.link.queued().back());
  EXPECT_LE(bounded.size(), 61440u);
  EXPECT_TRUE(f.link.queued().back()["text"] == queued[1]["text"]) << "not the note";
  EXPECT_EQ(f.link.queued().back()["subagent"], "sub-1");
}

TEST(RemoteLinkSend, QueueKeepsTheNewest2000AndOffDropsIt) {
  Fixture f;
  for (int i = 0; i < 2001; ++i) f.link.send(RemoteEntry{RemoteEntry::Note{std::to_string(i)}});
  auto queued = f.link.queued();
  ASSERT_EQ(queued.size(), 2000u);
  EXPECT_EQ(queued.front()["text"], "1");
  EXPECT_EQ(queued.back()["text"], "2000");
  f.link.set_on(false);
  EXPECT_TRUE(f.link.queued().empty());
}

TEST(RemoteLinkQuestions, IdsCountAcrossOffAndDecisionsAreTakenOnce) {
  Fixture f;
  f.link.set_on(false);
  EXPECT_EQ(f.link.ask("Run this command?", "run", "ls"), "call-1");
  f.link.set_on(true);
  EXPECT_EQ(f.link.ask("Run this command?", "run", "ls"), "call-2");
  ASSERT_EQ(f.link.queued().size(), 1u);

  // A decision stored before the wait is found at once; the later of two decisions counts.
  f.link.apply_command(TerminalCommand{TerminalCommand::Decision{"call-3", true}});
  f.link.apply_command(TerminalCommand{TerminalCommand::Decision{"call-3", false}});
  EXPECT_FALSE(f.link.wait_decision("call-3"));

  // Answered in the terminal: the page's decision is dropped and a later wait waits.
  f.link.apply_command(TerminalCommand{TerminalCommand::Decision{"call-4", true}});
  f.link.answered("call-4", false);
  EXPECT_EQ(text_of(f.link.queued().back()),
            R"({"allow":false,"call":"call-4","kind":"answered"})");
  std::atomic<bool> got{false};
  base::Task waiter("wait", [&] { got = f.link.wait_decision("call-4"); });
  f.link.apply_command(TerminalCommand{TerminalCommand::Decision{"call-4", true}});
  waiter = base::Task();  // joins once the wait returned
  EXPECT_TRUE(got.load());
}

TEST(RemoteLinkCommands, InputsAndOrders) {
  using C = TerminalCommand;
  Fixture f;
  // A stop while the session waits for a request is discarded; the message comes through.
  f.link.apply_command(C{C::Stop{}});
  f.link.apply_command(C{C::Message{"do it"}});
  EXPECT_EQ(text_of(f.link.next_input()), "do it");

  // An end order ends the wait for a request, and the run counts as ended once.
  f.link.apply_command(C{C::End{"run-9"}});
  EXPECT_EQ(text_of(f.link.next_input()), std::nullopt);
  EXPECT_TRUE(f.link.was_ended("run-9"));
  EXPECT_FALSE(f.link.was_ended("run-9"));

  // Modes: the later one counts; taken once.
  f.link.apply_command(C{C::Mode{SessionMode::Plan}});
  f.link.apply_command(C{C::Mode{SessionMode::Auto}});
  EXPECT_EQ(f.link.take_pending_mode(), SessionMode::Auto);
  EXPECT_EQ(f.link.take_pending_mode(), std::nullopt);

  // Resume: the carry-on text is the next request and finds its run.
  f.link.apply_command(C{C::Resume{"run-3", "tests pass"}});
  const std::string key =
      "Carry on with \"tests pass\" from where you were paused: the steps already done are on "
      "your plan; do the rest.";
  EXPECT_EQ(text_of(f.link.next_input()), key);
  EXPECT_EQ(f.link.take_pending_resume("other text"), std::nullopt);
  EXPECT_EQ(f.link.take_pending_resume(key), "run-3");

  // Unknown and an unreadable sub-agent id change nothing and print nothing.
  f.link.apply_command(C{C::Unknown{}});
  f.link.apply_command(C{C::StopSubagent{"not-a-uuid"}});
  EXPECT_TRUE(f.printer->lines().empty());
}

TEST(RemoteLinkCommands, PauseControlReturnedDuringATurn) {
  Fixture f;
  f.link.apply_command(TerminalCommand{TerminalCommand::Stop{}});  // given before the turn
  std::optional<LinkControl> control;
  std::atomic<bool> started{false};
  base::Task turn("turn", [&] {
    started = true;
    control = f.link.next_control();
  });
  while (!started.load()) base::sleep_for(1ms);
  // The turn may not have cleared the old order yet; keep giving the new one until it returns.
  while (turn.running()) {
    f.link.apply_command(TerminalCommand{TerminalCommand::Pause{"run-7"}});
    base::sleep_for(2ms);
  }
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(*control, LinkControl{LinkControl::Pause{"run-7"}});
}

// An order given once the work began is that work's, though the turn only waits for orders after
// preparing its request; one given before the work began, or left from the last work, is not.
TEST(RemoteLinkCommands, OrdersBelongToTheWorkThatRanWhenTheyCame) {
  using C = TerminalCommand;
  Fixture f;
  // The order a turn's stop signal takes, or none if it is still waiting after a long while.
  auto taken = [&] {
    std::optional<LinkControl> control;
    base::Task turn("turn", [&] { control = f.link.next_control(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (turn.running() && std::chrono::steady_clock::now() < deadline) base::sleep_for(1ms);
    turn.cancel();
    return control;
  };
  f.link.apply_command(C{C::Stop{}});  // before any work
  f.link.send(RemoteEntry{RemoteEntry::Busy{true}});
  f.link.apply_command(C{C::Pause{"run-1"}});  // while the request is prepared
  EXPECT_EQ(taken(), LinkControl{LinkControl::Pause{"run-1"}});

  f.link.apply_command(C{C::Pause{"run-1"}});  // too late for that work
  f.link.send(RemoteEntry{RemoteEntry::Busy{false}});
  f.link.send(RemoteEntry{RemoteEntry::Busy{true}});
  f.link.apply_command(C{C::End{"run-2"}});
  EXPECT_EQ(taken(), LinkControl{LinkControl::End{"run-2"}});
}

// A message's id goes with it from where the session takes it to the request it posts for it (and
// the note in that request's place) and to the work that request begins. A Stop that names a
// message stops that message's work alone: one that comes before that work began, or after it
// ended while other work runs, stops nothing. A Stop that names none stops the work running,
// whatever it is. The person's own request never carries a message's id, whatever its text.
TEST(RemoteLinkCommands, AStopNamingAMessageStopsThatMessagesWorkAlone) {
  Fixture f;
  const auto command = [&](const std::string& text) {
    auto read = TerminalCommand::from_json_str(text);
    ASSERT_TRUE(read) << text;
    f.link.apply_command(*read);
  };
  // The first order the running work has: a pause of "marker" when the orders given before it
  // were all dropped.
  const auto first_order = [&] {
    f.link.apply_command(TerminalCommand{TerminalCommand::Pause{"marker"}});
    const std::optional<LinkControl> order = f.link.next_control();
    for (std::optional<LinkControl> rest = order;
         rest != LinkControl{LinkControl::Pause{"marker"}};) {
      rest = f.link.next_control();
    }
    return order;
  };
  const LinkControl stop{LinkControl::Stop{}};
  const LinkControl none{LinkControl::Pause{"marker"}};
  const auto last_posted = [&] { return f.link.queued().back(); };
  // What the session posts as a request's work begins: the request and the busy mark, each with
  // the id of the message it is for (none for the person's own).
  const auto begin = [&](const std::string& text, const std::optional<std::string>& id) {
    RemoteEntry request{RemoteEntry::Request{text}};
    request.id = id;
    f.link.send(request);
    const nlohmann::json posted = last_posted();
    RemoteEntry busy{RemoteEntry::Busy{true}};
    busy.id = id;
    f.link.send(busy);
    nlohmann::json busy_posted = {{"kind", "busy"}, {"busy", true}};
    if (id) busy_posted["id"] = *id;
    EXPECT_EQ(last_posted(), busy_posted) << "the busy mark names the work's message";
    return posted;
  };

  command(R"({"kind":"message","text":"short","id":"m-1"})");
  const std::optional<PageMessage> taken = f.link.next_input();
  ASSERT_EQ(taken, (PageMessage{"short", "m-1"}));
  EXPECT_EQ(begin(taken->text, taken->id),
            (nlohmann::json{{"kind", "request"}, {"text", "short"}, {"id", "m-1"}}));
  command(R"({"kind":"stop","id":"m-1"})");
  EXPECT_EQ(first_order(), stop);
  f.link.send(RemoteEntry{RemoteEntry::Busy{false}});

  // The session's own person's request runs: the late Stop of the message before, and the early
  // one of a message still waiting, are for none of it.
  EXPECT_EQ(begin("typed here", std::nullopt),
            (nlohmann::json{{"kind", "request"}, {"text", "typed here"}}));
  command(R"({"kind":"stop","id":"m-1"})");
  command(R"({"kind":"message","text":"waits","id":"m-2"})");
  command(R"({"kind":"stop","id":"m-2"})");
  EXPECT_EQ(first_order(), none);
  command(R"({"kind":"stop"})");
  EXPECT_EQ(first_order(), stop);
  f.link.send(RemoteEntry{RemoteEntry::Busy{false}});
  const std::optional<PageMessage> waits = f.link.next_input();
  ASSERT_EQ(waits, (PageMessage{"waits", "m-2"}));
  begin(waits->text, waits->id);
  EXPECT_EQ(first_order(), none);  // its early Stop stopped nothing
  f.link.send(RemoteEntry{RemoteEntry::Busy{false}});

  // Too large to post: the note in its place names it.
  const std::string log(70000, 'x');
  command(nlohmann::json{{"kind", "message"}, {"text", log}, {"id", "m-3"}}.dump());
  const std::optional<PageMessage> large = f.link.next_input();
  ASSERT_TRUE(large);
  EXPECT_EQ(begin(large->text, large->id),
            (nlohmann::json{{"kind", "note"}, {"text", kTooLargeNote}, {"id", "m-3"}}));
  command(R"({"kind":"stop","id":"m-3"})");
  EXPECT_EQ(first_order(), stop);
  f.link.send(RemoteEntry{RemoteEntry::Busy{false}});

  // A message taken, and the person's own request with the same text posted: it is the person's,
  // so the message's Stop is not for it. A message without an id (the page's) begins work that
  // only a Stop naming none stops.
  command(R"({"kind":"message","text":"same","id":"m-4"})");
  ASSERT_TRUE(f.link.try_message());
  EXPECT_EQ(begin("same", std::nullopt), (nlohmann::json{{"kind", "request"}, {"text", "same"}}));
  command(R"({"kind":"stop","id":"m-4"})");
  EXPECT_EQ(first_order(), none);
  f.link.send(RemoteEntry{RemoteEntry::Busy{false}});
  command(R"({"kind":"message","text":"from the page"})");
  const std::optional<PageMessage> plain = f.link.try_message();
  ASSERT_EQ(plain, (PageMessage{"from the page"}));
  EXPECT_EQ(begin(plain->text, plain->id),
            (nlohmann::json{{"kind", "request"}, {"text", "from the page"}}));
  command(R"({"kind":"stop","id":"m-4"})");
  EXPECT_EQ(first_order(), none);
  command(R"({"kind":"stop"})");
  EXPECT_EQ(first_order(), stop);
}

TEST(RemoteLinkCommands, LocalAndRemoteSharing) {
  Fixture f;
  f.link.send(RemoteEntry{RemoteEntry::Busy{true}});
  f.link.apply_command(TerminalCommand{TerminalCommand::Local{}});
  auto queued = f.link.queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(text_of(queued[0]), R"({"kind":"sharing","on":false})");
  f.link.send(RemoteEntry{RemoteEntry::Note{"unseen"}});
  EXPECT_EQ(f.link.queued().size(), 1u);
  f.link.apply_command(TerminalCommand{TerminalCommand::Remote{}});
  queued = f.link.queued();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(text_of(queued[1]), R"({"kind":"sharing","on":true})");
  EXPECT_EQ(text_of(queued[2]), R"({"busy":true,"kind":"busy"})");
  EXPECT_EQ(f.printer->lines(),
            (std::vector<std::string>{std::string(kSharingPaused), std::string(kSharingAgain)}));
  EXPECT_EQ(f.printer->marks(), (std::vector<bool>{false, true}));
}

TEST(RemoteLinkCommands, ForgetEverythingDeletesOnlyJournalFiles) {
  testkit::TempDir dir;
  const auto folder = dir.path() / "runs";
  std::filesystem::create_directories(folder / "sub.jsonl");
  for (const char* name : {"a.jsonl", "b.jsonl", "notes.txt", "c.JSONL"}) {
    std::ofstream(folder / name) << "x\n";
  }
  std::ofstream(dir.path() / "outside.jsonl") << "keep\n";
  std::filesystem::create_symlink(dir.path() / "outside.jsonl", folder / "link.jsonl");
  std::vector<std::string> forgotten;
  auto printer = std::make_shared<RecordingPrinter>();
  RemoteLink link("t", "http://127.0.0.1:9", std::nullopt, {}, printer,
                  JournalFolder{folder,
                                [&](const std::vector<std::string>& runs) {
                                  forgotten = runs;
                                  return std::optional<std::string>("disk on fire");
                                }},
                  fast_limits());
  link.apply_command(TerminalCommand{TerminalCommand::ForgetHistory{true, {}}});
  EXPECT_FALSE(std::filesystem::exists(folder / "a.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(folder / "b.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder / "c.JSONL"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "sub.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside.jsonl"));
  EXPECT_TRUE(printer->lines().empty());

  link.apply_command(TerminalCommand{TerminalCommand::ForgetHistory{false, {"r1", "r2"}}});
  EXPECT_EQ(forgotten, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(
      printer->lines(),
      (std::vector<std::string>{
          "A conversation you deleted on the portal is still on this computer: disk on fire"}));

  RemoteLink missing("t", "http://127.0.0.1:9", std::nullopt, {}, printer,
                     JournalFolder{dir.path() / "none", nullptr}, fast_limits());
  missing.apply_command(TerminalCommand{TerminalCommand::ForgetHistory{true, {}}});
  EXPECT_EQ(printer->lines().size(), 1u);

  // A folder that cannot be listed is said.
  RemoteLink unlistable("t", "http://127.0.0.1:9", std::nullopt, {}, printer,
                        JournalFolder{dir.path() / "outside.jsonl", nullptr}, fast_limits());
  unlistable.apply_command(TerminalCommand{TerminalCommand::ForgetHistory{true, {}}});
  EXPECT_EQ(printer->lines().back(),
            "A conversation you deleted on the portal is still on this computer: Not a directory");
}

TEST(RemoteLinkNotices, OneNoticePerChange) {
  Fixture f;
  auto first = f.link.take_first_online();
  f.link.report_state(LinkState::Online, std::nullopt);
  EXPECT_TRUE(first.wait_for(0ms).has_value());
  f.link.report_state(LinkState::Online, std::nullopt);
  f.link.report_state(LinkState::Offline, platform::ClientError::other("gone\nsecond line"));
  f.link.report_state(LinkState::Offline, platform::ClientError::other("again"));
  f.link.report_state(LinkState::Online, std::nullopt);
  EXPECT_EQ(f.printer->lines(),
            (std::vector<std::string>{
                std::string(kRemoteOn),
                "Remote control is offline (gone); this session works as usual and keeps trying.",
                std::string(kRemoteBack)}));

  Fixture g;
  g.link.report_state(LinkState::Offline, std::nullopt);
  g.link.report_state(LinkState::Online, std::nullopt);
  EXPECT_EQ(g.printer->lines(),
            (std::vector<std::string>{
                "Remote control is offline; this session works as usual and keeps trying.",
                std::string(kRemoteBack)}));
}

// ---- Tasks against a scripted platform -----------------------------------------------------

// The entries posts among `requests`, in arrival order.
std::vector<testkit::RecordedRequest> entries_posts(
    std::vector<testkit::RecordedRequest> requests) {
  std::erase_if(requests, [](const auto& request) { return !request.path.ends_with("/entries"); });
  return requests;
}

std::vector<std::string> posted_texts(const std::vector<testkit::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& request : entries_posts(requests)) {
    for (const auto& value : nlohmann::json::parse(request.body)) out.push_back(value["text"]);
  }
  return out;
}

std::vector<std::string> posted_texts(const FakeServer& server) {
  return posted_texts(server.requests());
}

TEST(RemoteLinkTasks, PostsInOrderInBatchesAndRetriesAfterFailures) {
  FakeServer server;
  std::atomic<int> posts{0};
  server.on("POST", "/api/v1/me/terminals/term%2F1/entries", [&](const auto&) {
    const int n = ++posts;
    if (n == 1) return testkit::reply(503, "busy");
    if (n == 2) return testkit::reply(404, "");
    return testkit::reply(200, "");
  });
  server.on("POST", "/api/v1/me/terminals/term%2F1/attach", testkit::stall());
  auto printer = std::make_shared<RecordingPrinter>();
  auto handle = spawn_tasks("term/1", server.url(), std::string("tok"), LinkMeta{"/p", "h", "m"},
                            printer, std::nullopt, fast_limits());
  for (int i = 0; i < 300; ++i)
    handle.link->send(RemoteEntry{RemoteEntry::Note{std::to_string(i)}});
  ASSERT_TRUE(handle.first_online.wait_for(10s).has_value());
  handle.link->flush();
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back(std::to_string(i));
  // The failed batches were put back: every entry arrives once the posts succeed, in order.
  auto texts = posted_texts(server);
  std::vector<std::string> accepted;
  int seen = 0;
  for (const auto& request : server.requests()) {
    if (!request.path.ends_with("/entries")) continue;
    const auto values = nlohmann::json::parse(request.body);
    EXPECT_LE(values.size(), 128u);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    if (++seen <= 2) continue;  // the refused ones
    for (const auto& v : values) accepted.push_back(v["text"]);
  }
  EXPECT_EQ(accepted, expected);
  EXPECT_EQ(printer->lines(),
            (std::vector<std::string>{
                "Remote control is offline (Server error 503: busy); this session works as usual "
                "and keeps trying.",
                std::string(kRemoteBack)}));
}

// Every request about one terminal (the link's posts and stream, attach's follow and commands)
// goes below this one path, so the id is one encoded segment of it or nothing is sent at all.
TEST(TerminalPath, TheIdIsOneSegmentOrRefused) {
  EXPECT_EQ(terminal_path("t-1")->text(), "/api/v1/me/terminals/t-1");
  EXPECT_EQ(terminal_path("a/b c")->text(), "/api/v1/me/terminals/a%2Fb%20c");
  EXPECT_EQ(terminal_path("...")->text(), "/api/v1/me/terminals/...");
  for (const std::string id : {"", ".", ".."}) {
    EXPECT_EQ(terminal_path(id).error(),
              platform::ClientError::other(base::text::encode_path_segment(id).error()))
        << id;
  }
}

// The terminal's id goes into the path of every request of the link: empty or a dot segment,
// they would reach shorter paths (curl removes dot segments). None is sent, and the link says why
// it is offline.
TEST(RemoteLinkTasks, ATerminalIdThatIsNoPathSegmentSendsNothingAndSaysWhy) {
  FakeServer server;
  server.on("*", testkit::PathMatch::prefix("/"), testkit::reply(200, ""));
  for (const std::string id : {"", ".", ".."}) {
    auto printer = std::make_shared<RecordingPrinter>();
    auto handle =
        spawn_tasks(id, server.url(), std::string("tok"), {}, printer, std::nullopt, fast_limits());
    handle.link->send(RemoteEntry{RemoteEntry::Note{"n"}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (printer->lines().empty() && std::chrono::steady_clock::now() < deadline) {
      base::sleep_for(1ms);
    }
    const std::string refused = base::text::encode_path_segment(id).error();
    EXPECT_EQ(printer->lines(), (std::vector<std::string>{"Remote control is offline (" + refused +
                                                          "); this session works as usual and "
                                                          "keeps trying."}));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(RemoteLinkTasks, BadRequestLosesTheBatchOnly) {
  FakeServer server;
  server.on_sequence("POST", "/api/v1/me/terminals/t/entries",
                     {testkit::reply(400, "no"), testkit::reply(200, "")});
  server.on("POST", "/api/v1/me/terminals/t/attach", testkit::stall());
  auto handle =
      spawn_tasks("t", server.url(), std::nullopt, {}, nullptr, std::nullopt, fast_limits());
  handle.link->send(RemoteEntry{RemoteEntry::Note{"lost"}});
  ASSERT_TRUE(server.wait_for_requests(2));  // the attach and the first post
  while (posted_texts(server).empty()) base::sleep_for(1ms);
  handle.link->send(RemoteEntry{RemoteEntry::Note{"kept"}});
  ASSERT_TRUE(handle.first_online.wait_for(10s).has_value());
  EXPECT_EQ(posted_texts(server), (std::vector<std::string>{"lost", "kept"}));
}

TEST(RemoteLinkTasks, CommandStreamAppliesCommandsReconnectsAndClosesOn401) {
  FakeServer server;
  server.on("POST", "/api/v1/me/terminals/t/entries", testkit::reply(200, ""));
  server.on_sequence(
      "POST", "/api/v1/me/terminals/t/attach",
      {
          testkit::reply_sse(
              {testkit::sse_event(R"({"kind":"message","text":"first"})", "command"),
               testkit::sse_event("ignored", "message"),
               testkit::sse_event("{broken", "command") +
                   testkit::sse_event(R"({"kind":"message","text":"never"})", "command")}),
          testkit::reply_sse(
              {testkit::sse_event(R"({"kind":"message","text":"second"})", "command"),
               testkit::sse_event("server says no", "error")}),
          testkit::reply(401, "who are you"),
      });
  auto printer = std::make_shared<RecordingPrinter>();
  auto handle = spawn_tasks("t", server.url(), std::string("tok"), LinkMeta{"/p", "h\"x", "m"},
                            printer, std::nullopt, fast_limits());
  EXPECT_EQ(text_of(handle.link->next_input()), "first");
  EXPECT_EQ(text_of(handle.link->next_input()), "second");
  EXPECT_EQ(text_of(handle.link->next_input()), std::nullopt);  // closed by the 401
  EXPECT_TRUE(handle.link->is_closed());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"folder":"/p","host":"h\"x","model":"m"})");
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  const auto lines = printer->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("(unreadable command event: "), std::string::npos) << lines[0];
}

TEST(RemoteLinkTasks, ACommandCutShortByTheEndOfTheStreamIsNotCarriedOut) {
  FakeServer server;
  server.on("POST", "/api/v1/me/terminals/t/entries", testkit::reply(200, ""));
  // A whole command but for the blank line that ends its block.
  const std::string half =
      "event: command\ndata: " + std::string(R"({"kind":"message","text":"half"})");
  server.on_sequence(
      "POST", "/api/v1/me/terminals/t/attach",
      {
          testkit::reply_sse(
              {testkit::sse_event(R"({"kind":"message","text":"one"})", "command"), half}),
          testkit::reply_sse({half + "\n"}),
          testkit::reply_sse({half + "\r\n"}),
          testkit::reply_sse({testkit::sse_event(R"({"kind":"message","text":"two"})", "command")}),
          testkit::reply(401, "who are you"),
      });
  auto handle = spawn_tasks("t", server.url(), std::string("tok"), LinkMeta{"/p", "h", "m"},
                            std::make_shared<RecordingPrinter>(), std::nullopt, fast_limits());
  EXPECT_EQ(text_of(handle.link->next_input()), "one");
  EXPECT_EQ(text_of(handle.link->next_input()), "two");
  EXPECT_EQ(text_of(handle.link->next_input()), std::nullopt);
}

TEST(RemoteLinkTasks, ModelChangeAndRemoteOffDropTheConnectionAtOnce) {
  FakeServer server;
  server.on("POST", "/api/v1/me/terminals/t/attach",
            Reply(200).content_type("text/event-stream").end(testkit::ReplyEnd::Hang));
  auto handle = spawn_tasks("t", server.url(), std::nullopt, LinkMeta{"/p", "h", "old"}, nullptr,
                            std::nullopt, fast_limits());
  ASSERT_TRUE(server.wait_for_requests(1));
  handle.link->set_model("new");
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.requests()[1].body, R"({"folder":"/p","host":"h","model":"new"})");
  handle.link->set_on(false);
  base::sleep_for(100ms);  // long enough for a reconnect that should not happen to show
  EXPECT_EQ(server.request_count(), 2u);
  handle.link->set_on(true);
  EXPECT_TRUE(server.wait_for_requests(3));
}

TEST(RemoteLinkTasks, FlushGivesUpAtItsLimit) {
  auto handle = spawn_tasks("t", "http://127.0.0.1:9", std::nullopt, {}, nullptr, std::nullopt,
                            fast_limits());
  handle.link->send(RemoteEntry{RemoteEntry::Note{"x"}});
  const auto start = std::chrono::steady_clock::now();
  handle.link->flush();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(RemoteLinkTasks, RelayHandsEntriesToTheEditorSide) {
  auto handle = spawn_relay("t", "http://127.0.0.1:9", std::nullopt, {}, nullptr, std::nullopt,
                            fast_limits());
  handle.link->send(RemoteEntry{RemoteEntry::Answer{"mine"}});
  handle.link->send(RemoteEntry{RemoteEntry::Answer{"theirs"}}, "sub-1");
  EXPECT_EQ(handle.entries.recv(), RemoteEntry{RemoteEntry::Answer{"mine"}});
  EXPECT_EQ(handle.entries.recv(), RemoteEntry{RemoteEntry::Note{"Subagent's answer: theirs"}});
  handle.command(TerminalCommand{TerminalCommand::Message{"from the editor"}});
  EXPECT_EQ(text_of(handle.link->next_input()), "from the editor");
}

// ---- Against the fake platform's Terminal relay ------------------------------------------------

// Runs `fn` on a task of its own: its result, or none when it has not returned within `limit`
// (the task is then stopped).
template <class Fn>
auto within(Fn fn, std::chrono::milliseconds limit = 20s) -> std::optional<decltype(fn())> {
  auto [sender, receiver] = base::make_oneshot<decltype(fn())>();
  base::Task task(
      "call", [fn = std::move(fn), sender = std::move(sender)]() mutable { sender.send(fn()); });
  auto result = receiver.wait_for(limit);
  if (!result) return std::nullopt;
  return std::move(*result);
}

// Looks at `probe` until it answers something (or the time is up).
template <class Probe>
auto poll_until(Probe probe, std::chrono::milliseconds limit = 20s) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto value = probe();
    if (value || std::chrono::steady_clock::now() > deadline) return value;
    base::sleep_for(2ms);
  }
}

class OnTheRelay : public ::testing::Test {
 protected:
  static constexpr std::string_view kId = "term 1";
  static constexpr std::string_view kPath = "/api/v1/me/terminals/term%201";

  RemoteLinkHandle spawn() {
    return spawn_tasks(std::string(kId), platform.url(), std::string("tok"),
                       LinkMeta{"/w/app", "box", "zorvi-small"}, printer, std::nullopt,
                       fast_limits());
  }
  std::vector<testkit::RecordedRequest> requests_to(std::string_view what) const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : platform.requests()) {
      if (r.path == std::string(kPath) + std::string(what)) out.push_back(std::move(r));
    }
    return out;
  }
  nlohmann::json listed() const {
    const platform::HttpClient client(platform.url(), std::string("tok"));
    auto answer = client.send_checked(client.plain_request("GET", "/api/v1/me/terminals"));
    if (!answer) return nullptr;
    auto body = platform::read_whole_body(*answer, 1 << 20);
    return body ? nlohmann::json::parse(*body) : nullptr;
  }
  // What a turn's stop signal gives while the page keeps sending `command` (a turn that has not
  // started waiting yet would discard it).
  std::optional<LinkControl> order_during_turn(RemoteLink& link, const std::string& command) {
    std::optional<LinkControl> control;
    base::Task turn("turn", [&] { control = link.next_control(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (turn.running() && std::chrono::steady_clock::now() < deadline) {
      platform.page_command(kId, command);
      base::sleep_for(5ms);
    }
    turn.cancel();
    return control;
  }
  // The call id of the last question posted.
  std::optional<std::string> asked() const {
    std::optional<std::string> call;
    for (const auto& text : platform.terminal_entries(kId)) {
      const auto entry = nlohmann::json::parse(text);
      if (entry["kind"] == "ask") call = entry["call"];
    }
    return call;
  }

  testkit::FakePlatform platform;
  std::shared_ptr<RecordingPrinter> printer = std::make_shared<RecordingPrinter>();
};

TEST_F(OnTheRelay, MirrorsEntriesInOrderAndBatchesABurst) {
  auto handle = spawn();
  ASSERT_TRUE(platform.wait_session(kId, 1));
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    handle.link->send(RemoteEntry{RemoteEntry::Note{"note " + std::to_string(i)}});
    expected.push_back(R"({"kind":"note","text":"note )" + std::to_string(i) + R"("})");
  }
  handle.link->send(RemoteEntry{RemoteEntry::Answer{"from a helper"}}, "sub-1");
  expected.push_back(R"({"kind":"answer","subagent":"sub-1","text":"from a helper"})");
  EXPECT_EQ(platform.wait_terminal_entries(kId, expected.size()), expected);
  ASSERT_TRUE(handle.first_online.wait_for(10s).has_value());
  ASSERT_TRUE(poll_until([&] { return !printer->lines().empty(); }));
  EXPECT_EQ(printer->lines(), (std::vector<std::string>{std::string(kRemoteOn)}));

  // The burst went out in a few posts of at most 128 entries, not one post per entry.
  const auto posts = requests_to("/entries");
  EXPECT_LT(posts.size(), expected.size() / 2);
  for (const auto& post : posts) EXPECT_LE(nlohmann::json::parse(post.body).size(), 128u);

  // The platform lists the session with what its command stream told it, connected.
  const nlohmann::json list = listed();
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["id"], kId);
  EXPECT_EQ(list[0]["folder"], "/w/app");
  EXPECT_EQ(list[0]["host"], "box");
  EXPECT_EQ(list[0]["model"], "zorvi-small");
  EXPECT_EQ(list[0]["attached"], true);
}

TEST_F(OnTheRelay, ThePageDecidesQuestionsModesAndStops) {
  auto handle = spawn();
  RemoteLink& link = *handle.link;
  ASSERT_TRUE(platform.wait_session(kId, 1));

  // A question asked by the turn, allowed on the page.
  const std::string call = link.ask("Run this command?", "Run", "make test");
  ASSERT_EQ(poll_until([&] { return asked(); }), call);
  platform.page_command(kId, R"({"kind":"decision","call":")" + call + R"(","allow":true})");
  EXPECT_EQ(within([&] { return link.wait_decision(call); }), true);
  // One refused.
  const std::string second = link.ask("Edit this file?", "Edit", "a.txt");
  platform.page_command(kId, R"({"kind":"decision","call":")" + second + R"(","allow":false})");
  EXPECT_EQ(within([&] { return link.wait_decision(second); }), false);

  platform.page_command(kId, R"({"kind":"mode","mode":"plan"})");
  EXPECT_EQ(poll_until([&] { return link.take_pending_mode(); }), SessionMode::Plan);

  // A stop during a turn reaches it. A stop given while no turn runs stays behind: the next turn
  // only sees the orders given while it runs.
  EXPECT_EQ(order_during_turn(link, R"({"kind":"stop"})"), LinkControl{LinkControl::Stop{}});
  platform.page_command(kId, R"({"kind":"stop"})");
  platform.page_command(kId, R"({"kind":"message","text":"next"})");
  EXPECT_EQ(text_of(poll_until([&] { return link.try_message(); })), "next");
  EXPECT_EQ(order_during_turn(link, R"({"kind":"pause","run":"run-2"})"),
            (LinkControl{LinkControl::Pause{"run-2"}}));
}

TEST_F(OnTheRelay, ADroppedStreamIsResumedAfterGrowingPauses) {
  auto handle = spawn();
  ASSERT_TRUE(platform.wait_session(kId, 1));
  handle.link->send(RemoteEntry{RemoteEntry::Note{"before"}});
  // The on-notice is printed just after the first-online signal: wait for the notice itself.
  ASSERT_TRUE(poll_until([&] { return !printer->lines().empty(); }));
  platform.next_session_answers(
      kId, {testkit::reply(503, "busy"), testkit::reply(503, "busy"), testkit::reply(503, "busy")});
  platform.drop_session(kId);
  // A command given while the session is away waits for its next stream.
  platform.page_command(kId, R"({"kind":"message","text":"while away"})");
  ASSERT_TRUE(platform.wait_session(kId, 2));
  EXPECT_EQ(within([&] { return text_of(handle.link->next_input()); }), "while away");

  // The drop and each refusal were followed by a longer pause, up to the limit: 20, 40, 80,
  // 80 ms with the test's limits.
  const auto attaches = requests_to("/attach");
  ASSERT_EQ(attaches.size(), 5u);
  const std::vector<std::chrono::milliseconds> pauses = {40ms, 80ms, 80ms};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_GE(attaches[i + 2].received - attaches[i + 1].received, pauses[i]) << i;
  }
  for (const auto& attach : attaches) {
    EXPECT_EQ(attach.body, R"({"folder":"/w/app","host":"box","model":"zorvi-small"})");
  }
  // One notice for the whole outage; the next post brings the link back.
  handle.link->send(RemoteEntry{RemoteEntry::Note{"after"}});
  platform.wait_terminal_entries(kId, 2);
  poll_until([&] { return printer->lines().size() >= 3; });
  const auto lines = printer->lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[1].starts_with("Remote control is offline (")) << lines[1];
  EXPECT_EQ(lines[2], kRemoteBack);
}

TEST_F(OnTheRelay, A401ClosesTheLinkAndThePosterGoesOn) {
  auto handle = spawn();
  ASSERT_TRUE(platform.wait_session(kId, 1));
  platform.next_session_answers(kId, {testkit::reply(401, "token revoked")});
  platform.drop_session(kId);
  // The session waiting for its next request is told the link has closed.
  const auto input = within([&] { return handle.link->next_input(); });
  ASSERT_TRUE(input.has_value()) << "the wait for a request goes on";
  EXPECT_EQ(*input, std::nullopt);
  EXPECT_TRUE(handle.link->is_closed());
  ASSERT_TRUE(poll_until([&] { return handle.stream.finished(); }));
  EXPECT_EQ(requests_to("/attach").size(), 2u);
  handle.link->send(RemoteEntry{RemoteEntry::Note{"still shown"}});
  EXPECT_EQ(platform.wait_terminal_entries(kId, 1),
            (std::vector<std::string>{R"({"kind":"note","text":"still shown"})"}));
  EXPECT_EQ(listed()[0]["attached"], false);
}

// A post the server read and then closed without an answer may have reached the page: it is sent
// once, and the batch goes again only after the back-off (here longer than the test).
TEST(RemoteLinkTasks, APostTheServerReadAndLeftUnansweredIsSentOncePerAttempt) {
  FakeServer server;
  std::atomic<int> posts{0};
  server.on("POST", "/api/v1/me/terminals/t/entries",
            [&](const auto&) { return ++posts == 1 ? testkit::reply(200, "") : testkit::drop(); });
  server.on("POST", "/api/v1/me/terminals/t/attach", testkit::stall());
  LinkLimits limits = fast_limits();
  limits.first_delay = 1h;
  auto printer = std::make_shared<RecordingPrinter>();
  auto handle = spawn_tasks("t", server.url(), std::string("tok"), LinkMeta{"/p", "h", "m"},
                            printer, std::nullopt, limits);
  // The command stream holds a connection of its own before any post, so it cannot take the one
  // the first post leaves open.
  ASSERT_TRUE(server.wait_for_requests(1));
  handle.link->send(RemoteEntry{RemoteEntry::Note{"answered"}});
  ASSERT_TRUE(handle.first_online.wait_for(20s).has_value());
  handle.link->send(RemoteEntry{RemoteEntry::Note{"left unanswered"}});
  // The attempt has ended once it is reported.
  ASSERT_TRUE(poll_until([&] { return printer->lines().size() >= 2; }));
  EXPECT_TRUE(printer->lines()[1].starts_with("Remote control is offline")) << printer->lines()[1];
  const auto sent = entries_posts(server.requests());
  ASSERT_GE(sent.size(), 2u);
  // Not on the connection the answered post had left open: a batch goes on a new one.
  EXPECT_NE(sent[1].remote_port, sent[0].remote_port);
  EXPECT_EQ(posted_texts(server), (std::vector<std::string>{"answered", "left unanswered"}));
}

// Behind a server that ends kept-alive connections in each way (it reads a post that came on a
// reused connection and closes or resets it, or closes the connection a while after its answer
// with a post unread), batches posted one right after the other each go on a new connection: each
// reaches the server once and is answered, and the link stays online.
TEST(RemoteLinkTasks, EveryBatchOutlivesDroppedKeptAliveConnectionsAndIsSentOnce) {
  // One server mode; its failures end only its own run.
  auto run = [](KeptAliveEnd end) {
    SCOPED_TRACE(static_cast<int>(end));
    // The close comes well after the next post, which goes as soon as the one before is answered.
    DroppingServer server(
        end,
        [&](const testkit::RecordedRequest& request) {
          return request.path.ends_with("/attach") ? testkit::stall() : testkit::reply(200, "");
        },
        300ms);
    LinkLimits limits = fast_limits();
    limits.first_delay = 1h;
    limits.flush_limit = 5s;
    auto printer = std::make_shared<RecordingPrinter>();
    auto handle = spawn_tasks("t", server.url(), std::string("tok"), LinkMeta{"/p", "h", "m"},
                              printer, std::nullopt, limits);
    // The command stream holds a connection of its own before any post.
    ASSERT_TRUE(poll_until([&] { return !server.requests().empty(); }));
    const std::vector<std::string> texts = {"first", "second", "third"};
    for (const std::string& text : texts) {
      handle.link->send(RemoteEntry{RemoteEntry::Note{text}});
      handle.link->flush();
    }
    const auto sent = entries_posts(server.requests());
    EXPECT_EQ(posted_texts(sent), texts);
    EXPECT_EQ(server.unanswered(), 0u);
    std::set<int> ports;
    for (const auto& post : sent) ports.insert(post.remote_port);
    EXPECT_EQ(ports.size(), sent.size());
    for (const auto& line : printer->lines()) {
      EXPECT_FALSE(line.starts_with("Remote control is offline")) << line;
    }
  };
  for (KeptAliveEnd end :
       {KeptAliveEnd::ReadThenClose, KeptAliveEnd::ReadThenReset, KeptAliveEnd::CloseAfterAnswer}) {
    run(end);
  }
}

// Every kind of command with each member missing, of each other type, huge, or holding control
// bytes, each followed in the same chunk by a good command: the stream goes on past every one, and
// what the session posts for the messages among them stays within the entry limit.
TEST(RemoteLinkTasks, NoMemberOfAnyCommandEndsTheStreamOrMakesAPostTooLarge) {
  const std::string huge = '"' + std::string(kEntryLimit + 10, 'h') + '"';
  // Deeper than any reader goes: whole JSON all the same, passed over as an unknown command.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> odd_values = {"5",
                                               "-1.5",
                                               "true",
                                               "null",
                                               "[]",
                                               "{}",
                                               R"([1])",
                                               R"({"a":1})",
                                               R"("")",
                                               huge,
                                               deep,
                                               R"("a\u0001\u001b[2Jb\u007f\u009b")"};
  // Each kind with a good value for each of its members.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      kinds = {
          {"message", {{"text", R"("t")"}, {"id", R"("m-1")"}}},
          {"decision", {{"call", R"("c")"}, {"allow", "true"}}},
          {"stop", {{"id", R"("m-1")"}}},
          {"stop_subagent", {{"subagent", R"("s")"}}},
          {"pause", {{"run", R"("r")"}}},
          {"resume", {{"run", R"("r")"}, {"goal", R"("g")"}}},
          {"end", {{"run", R"("r")"}}},
          {"mode", {{"mode", R"("plan")"}}},
          {"forget_history", {{"everything", "false"}, {"runs", R"(["r"])"}}},
          {"dance", {{"x", "1"}}},
          {"local", {{"x", "1"}}},
          {"remote", {{"x", "1"}}},  // after "local": sharing is on again for the posts below
      };
  std::vector<std::string> bad;
  for (const auto& [kind, members] : kinds) {
    for (std::size_t m = 0; m < members.size(); ++m) {
      // Member m missing, then given each odd value; the others keep their good values.
      for (std::size_t v = 0; v <= odd_values.size(); ++v) {
        std::string json = R"({"kind":")" + kind + '"';
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (k == m && v == odd_values.size()) continue;
          json += ",\"" + members[k].first + "\":" + (k == m ? odd_values[v] : members[k].second);
        }
        bad.push_back(json + "}");
      }
    }
  }
  for (const auto& kind : odd_values) bad.push_back(R"({"kind":)" + kind + "}");
  bad.push_back(R"({"text":"no kind"})");
  bad.push_back(R"({"kind":"message"})");
  bad.push_back(R"(["message"])");
  bad.push_back(R"("message")");

  std::vector<std::string> stream;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    stream.push_back(testkit::sse_event(bad[i], "command") +
                     testkit::sse_event(R"({"kind":"decision","call":"after-)" + std::to_string(i) +
                                            R"(","allow":true})",
                                        "command"));
  }
  FakeServer server;
  server.on("POST", "/api/v1/me/terminals/t/entries", testkit::reply(200, ""));
  server.on_sequence("POST", "/api/v1/me/terminals/t/attach",
                     {testkit::reply_sse(std::move(stream)), testkit::reply(401, "enough")});
  auto printer = std::make_shared<RecordingPrinter>();
  auto handle = spawn_tasks("t", server.url(), std::string("tok"), LinkMeta{"/p", "h", "m"},
                            printer, std::nullopt, fast_limits());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const auto decided =
        within([&] { return handle.link->wait_decision("after-" + std::to_string(i)); });
    ASSERT_TRUE(decided.has_value()) << "the stream ended at " << bad[i].substr(0, 100);
  }
  for (const auto& line : printer->lines()) {
    EXPECT_EQ(line.find("unreadable"), std::string::npos) << line;
  }

  // The session posts a request for each message it takes.
  std::size_t taken = 0;
  while (auto message = handle.link->try_message()) {
    handle.link->send(RemoteEntry{RemoteEntry::Request{message->text}, message->id});
    ++taken;
  }
  ASSERT_GT(taken, 0u);
  std::vector<nlohmann::json> posted;
  poll_until([&] {
    posted.clear();
    for (const auto& request : server.requests()) {
      if (!request.path.ends_with("/entries")) continue;
      for (auto& value : nlohmann::json::parse(request.body)) posted.push_back(std::move(value));
    }
    // A request, or the note posted in its place.
    const auto requests = std::ranges::count_if(posted, [](const nlohmann::json& v) {
      return v.value("kind", "") == "request" || v.value("text", "") == kTooLargeNote;
    });
    return requests >= static_cast<std::ptrdiff_t>(taken);
  });
  for (const auto& value : posted) {
    EXPECT_LE(compact_text(value).size(), kEntryLimit) << compact_text(value).substr(0, 100);
    if (value.contains("id")) {
      EXPECT_TRUE(is_message_id(value["id"].get<std::string>()));
    }
  }
}

}  // namespace
}  // namespace zorvi::remote
