// `zorvi attach` against the fake platform: the listing when no single session is chosen, and
// following one session through pipes.
#include <csignal>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/percent.h"
#include "os/process.h"
#include "remote/remote_link.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/piped_run.h"
#include "tests/e2e/terminal_run.h"

namespace zorvi::e2e {
namespace {

// The text of a message the followed session took, none when it took none.
std::optional<std::string> message_text(const std::optional<remote::PageMessage>& m) {
  if (!m) return std::nullopt;
  return m->text;
}

using namespace std::chrono_literals;
using nlohmann::json;

json session(const std::string& id, const std::string& folder, bool attached) {
  return {{"id", id},           {"folder", folder},    {"host", "box"}, {"model", "zorvi-small"},
          {"started_at", "t0"}, {"attached", attached}};
}

// The end of what a terminal shows, where a long paste would hide it.
std::string tail(const std::string& shown) {
  return shown.size() > 3000 ? shown.substr(shown.size() - 3000) : shown;
}

// How many times `text` shows in `all`.
std::size_t count(const std::string& all, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

std::string frame(int seq, const json& entry) {
  return testkit::sse_event(json{{"seq", seq}, {"entry", entry}}.dump(), "entry");
}

class AttachTest : public ZorviTest {
 protected:
  void SetUp() override { sign_in_config("zorvi_pat_e2e"); }

  void sessions(const json& list) {
    platform_.server().on("GET", "/api/v1/me/terminals", testkit::reply_json(200, list.dump()));
  }
  // True once a command whose body holds `text` was posted to `path` (waits for it a while).
  bool posted(const std::string& path, const std::string& text) const {
    const auto deadline = deadline_after(kWaitLimit);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : platform_.requests()) {
        if (r.path == path && r.body.find(text) != std::string::npos) return true;
      }
      base::sleep_for(5ms);
    }
    return false;
  }
  // The commands posted to `path`, in order, as they were sent.
  std::vector<json> sent_as_is(const std::string& path) const {
    std::vector<json> sent;
    for (const auto& r : platform_.requests()) {
      if (r.path == path) sent.push_back(json::parse(r.body));
    }
    return sent;
  }
  // What they say, the random ids of messages and Stops left out.
  std::vector<json> sent(const std::string& path) const {
    std::vector<json> sent = sent_as_is(path);
    for (json& command : sent) command.erase("id");
    return sent;
  }
};

TEST_F(AttachTest, ListsTheSessionsWhenNoSingleOneIsChosen) {
  const std::string none = "No zorvi session is running. Start one with `zorvi` in a folder.\n";
  sessions(json::array());
  expect_cases({{.args = {"attach"}, .out = none}, {.args = {"attach", "x"}, .out = none}});

  sessions({session("a", "/w/proj-a", true), session("b", "/w/proj-b", true),
            session("c", "/w/other", false)});
  const std::string rows =
      "  1. /w/proj-a  on box · zorvi-small\n"
      "  2. /w/proj-b  on box · zorvi-small\n"
      "  3. /w/other  on box · zorvi-small  (not connected)\n"
      "Follow one with `zorvi attach <number>` or `zorvi attach <part of its folder>`.\n";
  expect_cases({
      {.args = {"attach"}, .out = "Running now:\n" + rows},
      {.args = {"attach", "proj"},
       .out = "No single session matches \"proj\". Running now:\n" + rows},
      {.args = {"attach", "4"}, .out = "No single session matches \"4\". Running now:\n" + rows},
  });
  for (const auto& r : platform_.requests()) {
    if (r.path == "/api/v1/me/terminals") {
      EXPECT_EQ(r.header("Authorization"), "ApiKey zorvi_pat_e2e");
    }
  }

  platform_.server().on("GET", "/api/v1/me/terminals", testkit::reply(500, "down"));
  expect_cases({{.args = {"attach"}, .code = 1, .err = "zorvi: Server error 500: down\n"}});
}

TEST_F(AttachTest, TheListingNeutralisesServerTextOnATerminal) {
  sessions({session("a", "/w/\x1b]0;owned\x07", true), session("b", "/w/b\x1b[2J", true)});
  const Result r = zorvi_on_terminal({"attach"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/w/U+001B]0;ownedU+0007  on box"), std::string::npos) << r.out;
}

// The session's id comes from the platform's list and goes into every path of the follow: empty
// or a dot segment, those requests would reach shorter paths (curl removes dot segments), so the
// command fails before any of them, and before the screen opens.
TEST_F(AttachTest, ASessionIdThatIsNoPathSegmentIsRefusedBeforeAnythingIsSent) {
  for (const std::string id : {"", ".", ".."}) {
    sessions(json::array({session(id, "/w/app", true)}));
    const std::string refused = base::text::encode_path_segment(id).error();
    expect_cases({{.args = {"attach"}, .code = 1, .err = "zorvi: " + refused + "\n"}});
  }
  // Only who the person is and the list were asked for.
  for (const auto& r : platform_.requests()) {
    EXPECT_TRUE(r.target == "/api/v1/me" || r.target == "/api/v1/me/terminals") << r.target;
    EXPECT_EQ(r.method, "GET") << r.target;
  }
}

TEST_F(AttachTest, FollowsASessionAnswersItsQuestionAndSendsARequest) {
  sessions({session("s 1", "/w/app", true), session("s 2", "/w/other", false)});
  const std::string commands = "/api/v1/me/terminals/s%201/commands";
  testkit::FakeServer& server = platform_.server();
  server.on("POST", commands, testkit::reply(200));
  const json ask = {{"kind", "ask"},
                    {"call", "call-1"},
                    {"question", "Run this command?"},
                    {"label", "Run"},
                    {"arg", "make test"}};
  std::atomic<int> connection{0};
  server.on("GET", "/api/v1/me/terminals/s%201/stream", [&](const testkit::RecordedRequest&) {
    switch (connection++) {
      case 0:
        return testkit::reply_sse({frame(1, {{"kind", "note"}, {"text", "hello from the session"}}),
                                   frame(2, {{"kind", "busy"}, {"busy", true}}), frame(3, ask)});
      case 1:
        (void)posted(commands, "\"decision\"");
        // The server starts again from the first frame: only the new ones count.
        return testkit::reply_sse(
            {frame(1, {{"kind", "note"}, {"text", "hello from the session"}}),
             frame(4, {{"kind", "answered"}, {"call", "call-1"}, {"allow", true}}),
             frame(5, {{"kind", "busy"}, {"busy", false}})});
      default:
        (void)posted(commands, "fix it");
        return testkit::reply_sse({frame(6, {{"kind", "request"}, {"text", "fix it"}}),
                                   frame(7, {{"kind", "answer"}, {"text", "All done."}}),
                                   "event: closed\ndata:\n\n"});
    }
  });

  PipedRun zorvi({"attach"}, home_.home());
  ASSERT_TRUE(zorvi.wait_for("/w/app on box")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("Following this session: type to send it a request")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("hello from the session")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("Run this command?")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("choose 1 or 2")) << zorvi.out;
  zorvi.type("1\n");
  ASSERT_TRUE(zorvi.wait_for("✓ allowed")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("/help  ·  /agents  ·  /model  ·  /clear  ·  /exit")) << zorvi.out;
  zorvi.type("fix it\n");
  ASSERT_TRUE(zorvi.wait_for("All done.")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("The session ended.")) << zorvi.out;
  EXPECT_EQ(zorvi.finish(), 0) << zorvi.out;
  EXPECT_EQ(zorvi.out.find("hello from the session"), zorvi.out.rfind("hello from the session"));
  EXPECT_EQ(zorvi.out.find("fix it"), std::string::npos) << "the echo is shown: " << zorvi.out;

  EXPECT_EQ(sent(commands),
            (std::vector<json>{{{"kind", "decision"}, {"call", "call-1"}, {"allow", true}},
                               {{"kind", "message"}, {"text", "fix it"}}}));
}

// ---- Following a session that a remote link in this test mirrors to the platform's relay ----

class AttachRelayTest : public AttachTest {
 protected:
  static constexpr std::string_view kId = "t-1";

  void SetUp() override {
    AttachTest::SetUp();
    remote::LinkLimits limits;
    limits.first_delay = 20ms;
    limits.max_delay = 80ms;
    limits.flush_limit = 2s;
    limits.flush_poll = 5ms;
    handle_ = remote::spawn_tasks(std::string(kId), platform_.url(), std::string("zorvi_pat_e2e"),
                                  remote::LinkMeta{"/w/app", "box", "zorvi-small"}, nullptr,
                                  std::nullopt, limits);
    ASSERT_TRUE(platform_.wait_session(kId, 1, wait_limit()));
  }
  void show(remote::RemoteEntry entry) { handle_.link->send(entry); }
  // Runs `fn` on a task of its own: its result, or none when it has not returned in time.
  template <class Fn>
  static auto within(Fn fn) -> std::optional<decltype(fn())> {
    auto [sender, receiver] = base::make_oneshot<decltype(fn())>();
    base::Task task(
        "call", [fn = std::move(fn), sender = std::move(sender)]() mutable { sender.send(fn()); });
    auto result = receiver.wait_for(wait_limit());
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  remote::RemoteLinkHandle handle_;
};

TEST_F(AttachRelayTest, FollowsTheSessionLiveAndSteersIt) {
  using E = remote::RemoteEntry;
  show(E{E::Note{"hello from the session"}});
  platform_.wait_terminal_entries(kId, 1, wait_limit());

  PipedRun zorvi({"attach"}, home_.home());
  ASSERT_TRUE(zorvi.wait_for("/w/app on box")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("hello from the session")) << zorvi.out;
  // Shown while attach follows, not only what was there when it came.
  show(E{E::Note{"a note shown later"}});
  ASSERT_TRUE(zorvi.wait_for("a note shown later")) << zorvi.out;

  // A request typed in attach is the session's next input.
  ASSERT_TRUE(zorvi.wait_for("/help  ·  /agents  ·  /model  ·  /clear  ·  /exit")) << zorvi.out;
  zorvi.type("fix the build\n");
  EXPECT_EQ(within([&] { return message_text(handle_.link->next_input()); }),
            std::optional<std::optional<std::string>>("fix the build"));
  show(E{E::Request{"fix the build"}});
  show(E{E::Busy{true}});

  // Its question is answered in attach.
  const std::string call = handle_.link->ask("Run this command?", "Run", "make test");
  ASSERT_TRUE(zorvi.wait_for("Run this command?")) << zorvi.out;
  ASSERT_TRUE(zorvi.wait_for("choose 1 or 2")) << zorvi.out;
  zorvi.type("1\n");
  EXPECT_EQ(within([&] { return handle_.link->wait_decision(call); }), true);
  show(E{E::Answer{"The build is fixed."}});
  show(E{E::Busy{false}});
  ASSERT_TRUE(zorvi.wait_for("The build is fixed.")) << zorvi.out;

  // The session ends while attach follows it.
  handle_ = remote::RemoteLinkHandle();
  ASSERT_TRUE(zorvi.wait_for("The session ended.")) << zorvi.out;
  EXPECT_EQ(zorvi.finish(), 0) << zorvi.out;
  // The typed request is shown once: the session's echo of it is not shown again.
  EXPECT_EQ(zorvi.out.find("fix the build"), zorvi.out.rfind("fix the build")) << zorvi.out;
}

// On the inline screen the console sends Ctrl-C as SIGINT while the followed session is busy:
// it sends Stop, as the full screen does, and attach goes on following the session.
TEST_F(AttachRelayTest, CtrlCWhileTheSessionIsBusySendsStopOnTheInlineScreen) {
  using E = remote::RemoteEntry;
  show(E{E::Busy{true}});
  show(E{E::Note{"working on it"}});
  TerminalRun attach({"attach"}, home_.home(),
                     {"ZORVI_SCREEN=inline", "NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm"});
  // Shown while attach waits in the busy state.
  ASSERT_TRUE(attach.wait_for("working on it")) << attach.shown();
  attach.type("\x03");
  const std::string commands = "/api/v1/me/terminals/t-1/commands";
  EXPECT_TRUE(posted(commands, R"("kind":"stop")")) << attach.shown();
  show(E{E::Busy{false}});
  ASSERT_TRUE(attach.wait_for_keys()) << attach.shown();
  attach.type("/exit\r");
  EXPECT_EQ(attach.wait_exit(), 0) << attach.shown();
  EXPECT_EQ(attach.end_signal(), 0);
  EXPECT_TRUE(cooked(attach.settings()));
  EXPECT_EQ(sent(commands), (std::vector<json>{json{{"kind", "stop"}}}));
}

// A Ctrl-C after a message's Enter belongs to that message, however soon it comes: in the Enter's
// write, 5 or 20 ms after it, before the followed session reports busy with the message. Once it
// does, attach sends Stop. A message the session never begins on is never stopped.
class AttachStopTest : public AttachRelayTest {
 protected:
  void ctrl_c_right_after_enter(bool full_screen) {
    using E = remote::RemoteEntry;
    const std::string commands = "/api/v1/me/terminals/t-1/commands";
    const json stop = {{"kind", "stop"}};
    const auto message = [](const std::string& text) {
      return json{{"kind", "message"}, {"text", text}};
    };
    std::vector<std::string> env = {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm"};
    if (!full_screen) env.push_back("ZORVI_SCREEN=inline");
    TerminalRun attach({"attach"}, home_.home(), env);
    // The line prompt is open and reads keys.
    const auto prompt_open = [&] {
      return full_screen ? attach.wait_for("Describe what you want done, or type /help")
                         : attach.wait_for_keys();
    };
    ASSERT_TRUE(prompt_open()) << attach.shown();
    std::vector<json> expected;
    for (const auto delay : {0ms, 5ms, 20ms}) {
      const std::string text = "after " + std::to_string(delay.count()) + " ms";
      SCOPED_TRACE(text);
      if (delay == 0ms) {
        attach.type(text + "\r\x03");
      } else {
        attach.type(text + "\r");
        std::this_thread::sleep_for(delay);
        attach.type("\x03");
      }
      ASSERT_EQ(within([&] { return message_text(handle_.link->next_input()); }),
                std::optional<std::optional<std::string>>(text))
          << attach.shown();
      show(E{E::Request{text}});
      show(E{E::Busy{true}});
      expected.push_back(message(text));
      expected.push_back(stop);
      ASSERT_TRUE(attach.wait_until([&] { return sent(commands) == expected; })) << attach.shown();
      // The Stop names the message whose work it stops.
      const std::vector<json> as_is = sent_as_is(commands);
      EXPECT_EQ(as_is.back()["id"], as_is[as_is.size() - 2]["id"]);
      // The prompt opens again once the session says it is done.
      if (full_screen) {
        ASSERT_TRUE(attach.wait_for("ZORVI is working — type ahead if you like")) << attach.shown();
      }
      show(E{E::Busy{false}});
      if (!full_screen) {
        const std::string ready = "done with " + text;
        show(E{E::Note{ready}});
        ASSERT_TRUE(attach.wait_for(ready)) << attach.shown();
      }
      ASSERT_TRUE(prompt_open()) << attach.shown();
    }
    attach.type("never begun\r\x03");
    ASSERT_EQ(within([&] { return message_text(handle_.link->next_input()); }),
              std::optional<std::optional<std::string>>("never begun"))
        << attach.shown();
    expected.push_back(message("never begun"));
    handle_ = remote::RemoteLinkHandle();
    ASSERT_TRUE(attach.wait_for("The session ended.")) << attach.shown();
    EXPECT_EQ(attach.wait_exit(), 0) << attach.shown();
    EXPECT_EQ(sent(commands), expected);
  }
};

TEST_F(AttachStopTest, ACtrlCRightAfterAMessagesEnterStopsTheSessionOnTheInlineScreen) {
  ctrl_c_right_after_enter(false);
}

TEST_F(AttachStopTest, ACtrlCRightAfterAMessagesEnterStopsTheSessionOnTheFullScreen) {
  ctrl_c_right_after_enter(true);
}

enum class Screen { Full, Inline };

// A Ctrl-C is the message's whose Enter came last before it, and stops nothing else: not the
// followed session's other work (its own person's requests), not a message entered after it. A
// message keeps its stop until the session begins on it, and gets one Stop however many Ctrl-C.
// With none of the person's messages waiting, Ctrl-C at the prompt shows the hint to leave.
class AttachHeldStopTest : public AttachStopTest, public ::testing::WithParamInterface<Screen> {
 protected:
  using E = remote::RemoteEntry;

  void SetUp() override {
    AttachStopTest::SetUp();
    std::vector<std::string> env = {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm"};
    if (GetParam() == Screen::Inline) env.push_back("ZORVI_SCREEN=inline");
    attach_.emplace(std::vector<std::string>{"attach"}, home_.home(), env);
  }

  TerminalRun& attach() { return *attach_; }
  std::vector<json> sent() const { return AttachTest::sent(kCommands); }
  static json message(const std::string& text) { return json{{"kind", "message"}, {"text", text}}; }
  // The request prompt is open and reads keys.
  bool prompt_open() {
    return GetParam() == Screen::Full
               ? attach_->wait_for("Describe what you want done, or type /help")
               : attach_->wait_for_keys();
  }
  // Types `text` and Enter, then `after`. The full screen is given the Enter once its input box
  // shows the text: a line typed and sent between two of its frames never shows in the box, which
  // then is not drawn anew with the placeholder that prompt_open waits for.
  bool type_line(const std::string& text, std::string_view after = "") {
    if (GetParam() == Screen::Full) {
      attach_->type(text);
      if (!attach_->wait_for("› " + text)) return false;
      attach_->type("\r" + std::string(after));
    } else {
      attach_->type(text + "\r" + std::string(after));
    }
    return true;
  }
  // Types `text` and Enter, then `after`, and waits until the followed session has the message
  // (it begins on it only when the test says so).
  bool enter(const std::string& text, std::string_view after = "") {
    return type_line(text, after) && within([&] {
                                       return message_text(handle_.link->next_input());
                                     }) == std::optional<std::optional<std::string>>(text);
  }
  // Sends each of `texts` as a message, each once the prompt is open and the one before reached
  // the followed session's commands, and waits for the prompt after the last.
  bool send_each(std::initializer_list<std::string> texts) {
    for (const std::string& text : texts) {
      const std::size_t before = sent().size();
      if (!prompt_open() || !type_line(text)) return false;
      if (!attach_->wait_until([&] { return sent().size() > before; })) return false;
    }
    return prompt_open();
  }
  // At the first prompt: enters `text`, then presses Ctrl-C `times` times at the prompt that
  // opens after it.
  bool enter_then_ctrl_c(const std::string& text, std::size_t times) {
    if (!prompt_open() || !enter(text) || !prompt_open()) return false;
    attach_->type(std::string(times, '\x03'));
    return true;
  }
  // The session works on `request` until it is done, with the Stops sent meanwhile; then the
  // prompt is open again.
  bool work(const std::string& request) {
    show(E{E::Request{request}});
    show(E{E::Busy{true}});
    return work_ends("work " + std::to_string(++works_) + " on " + request.substr(0, 40));
  }
  // The work the session is busy with shows `working` and ends; then the prompt is open again.
  bool work_ends(const std::string& working) {
    show(E{E::Note{working}});
    if (!attach_->wait_for(working)) return false;
    show(E{E::Busy{false}});
    if (GetParam() == Screen::Inline) {
      // Shown once attach has taken the end of the work, so the prompt opened after it.
      const std::string done = "done with " + working;
      show(E{E::Note{done}});
      if (!attach_->wait_for(done)) return false;
    }
    return prompt_open();
  }
  // The session takes the message `text` and begins on it, as it does: the request (the link
  // posts the note in its place when it is too large) and the busy mark that begins its work
  // carry the message's id.
  bool begin_message(const std::string& text) {
    std::optional<remote::PageMessage> got;
    if (!attach_->wait_until([&] { return (got = handle_.link->try_message()).has_value(); }) ||
        got->text != text) {
      return false;
    }
    E request{E::Request{text}};
    request.id = got->id;
    show(request);
    E busy{E::Busy{true}};
    busy.id = got->id;
    show(busy);
    return true;
  }
  // Our "same" is entered as the session's `sent`th message, the session runs its own person's
  // "same" first, and a Ctrl-C is pressed while that work runs (the full screen reads it as a key,
  // the inline screen's console sends it as SIGINT). True once attach shows what it did with it:
  // with `kept`, that the Ctrl-C is kept for ours; else the Stop went (the full screen says
  // "Stopping…").
  bool ctrl_c_during_their_same(std::size_t sent, bool kept) {
    if (!type_line("same") || !attach_->wait_until([&] { return this->sent().size() == sent; })) {
      return false;
    }
    show(E{E::Request{"same"}});
    show(E{E::Busy{true}});
    show(E{E::Note{"their work"}});
    if (!attach_->wait_for("their work")) return false;
    return ctrl_c_during_work(sent, kept);
  }
  // A Ctrl-C while the session works, once the screen shows that it does; true once attach shows
  // what it did with it, as ctrl_c_during_their_same says, `sent` the commands sent before it.
  bool ctrl_c_during_work(std::size_t sent, bool kept) {
    if (GetParam() == Screen::Full && !attach_->wait_for("Ctrl-C stop")) return false;
    attach_->type("\x03");
    if (kept) return attach_->wait_for(kKept);
    if (GetParam() == Screen::Full && !attach_->wait_for("Stopping…")) return false;
    return attach_->wait_until([&] { return this->sent().size() > sent; });
  }
  // The session begins on our "same", and attach has sent `sent` commands by then; the note shown
  // next comes after any further Stop would have been sent at once. Then its work ends, and so
  // does the session.
  bool same_begins_and_ends(std::size_t sent) {
    if (!begin_message("same") ||
        !attach_->wait_until([&] { return this->sent().size() >= sent; })) {
      return false;
    }
    show(E{E::Note{"after the Stop"}});
    if (!attach_->wait_for("after the Stop")) return false;
    show(E{E::Busy{false}});
    return ends();
  }
  // No id posted yet: our "same" is entered, and the session runs its own person's "same", which
  // attach takes for ours, to its end; the prompt is open again.
  bool their_same_guessed_to_be_ours() {
    return prompt_open() && type_line("same") &&
           attach_->wait_until([&] { return this->sent().size() == 1; }) && work("same");
  }
  // Nothing was stopped until now, and never was the hint to leave shown; then our "same" begins
  // and gets one Stop, naming it.
  void ours_alone_stopped_as_it_begins() {
    EXPECT_EQ(sent(), std::vector<json>{message("same")});
    EXPECT_EQ(attach_->shown().find(kLeave), std::string::npos) << attach_->shown();
    ASSERT_TRUE(same_begins_and_ends(2)) << attach_->shown();
    const std::vector<json> as_is = sent_as_is(kCommands);
    ASSERT_EQ(as_is.size(), 2u);
    EXPECT_EQ(as_is[1], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
  }
  bool ends() {
    handle_ = remote::RemoteLinkHandle();
    return attach_->wait_for("The session ended.") && attach_->wait_exit() == 0;
  }
  // Sharing goes off and comes back while our message waits with its Ctrl-C kept, or (with
  // `ours_running`) while its work runs. What the session did meanwhile was not seen: our message
  // keeps nothing, and the work running then is not taken for ours. A Ctrl-C stops it with a Stop
  // naming no id (one naming ours would stop nothing once our work ended during the pause).
  void work_running_as_sharing_comes_back_is_stopped(bool ours_running) {
    if (ours_running) {
      ASSERT_TRUE(prompt_open()) << attach().shown();
      ASSERT_TRUE(type_line("mine")) << attach().shown();
      ASSERT_TRUE(begin_message("mine")) << attach().shown();
    } else {
      ASSERT_TRUE(enter_then_ctrl_c("mine", 1)) << attach().shown();
      ASSERT_TRUE(attach().wait_for(kKept)) << attach().shown();
    }
    show(E{E::Sharing{false}});
    show(E{E::Sharing{true}});
    show(E{E::Busy{true}});
    show(E{E::Note{"running as sharing came back"}});
    ASSERT_TRUE(attach().wait_for("running as sharing came back")) << attach().shown();
    ASSERT_TRUE(ctrl_c_during_work(1, /*kept=*/false)) << attach().shown();
    ASSERT_TRUE(work_ends("it ends")) << attach().shown();
    ASSERT_TRUE(ends()) << attach().shown();
    EXPECT_EQ(sent_as_is(kCommands), (std::vector<json>{sent_as_is(kCommands).at(0), kStop}));
  }

  static constexpr std::string_view kLeave = "Ctrl-D or /exit to leave";
  static constexpr std::string_view kKept = "Ctrl-C kept: your message is stopped";
  static inline const std::string kCommands = "/api/v1/me/terminals/t-1/commands";
  static inline const json kStop = {{"kind", "stop"}};
  std::optional<TerminalRun> attach_;
  int works_ = 0;
};

TEST_P(AttachHeldStopTest, AStopHeldForAMessageStopsNoOtherWorkAndWaitsForItsOwn) {
  ASSERT_TRUE(enter_then_ctrl_c("held", 1)) << attach().shown();
  // The followed session's own person starts a request: the Ctrl-C was not pressed for it.
  ASSERT_TRUE(work("their own request")) << attach().shown();
  EXPECT_EQ(sent(), std::vector<json>{message("held")});
  // The message waited behind that work and keeps its stop. Its work is known by its id: once it
  // ended, nothing of the person's is open.
  E request{E::Request{"held"}};
  request.id = sent_as_is(kCommands).at(0).at("id").get<std::string>();
  show(request);
  E busy{E::Busy{true}};
  busy.id = request.id;
  show(busy);
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 2; })) << attach().shown();
  show(E{E::Busy{false}});
  ASSERT_TRUE(work("their next request")) << attach().shown();
  EXPECT_EQ(attach().shown().find(kLeave), std::string::npos) << attach().shown();
  // Nothing of the person's waits: the prompt's own answer.
  attach().type("\x03");
  EXPECT_TRUE(attach().wait_for(kLeave)) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("held"), kStop}));
  EXPECT_EQ(sent_as_is(kCommands).at(1).value("id", json()), request.id);
}

// The session begins on a message sent after one it never begins on: the ids say so (a session
// that posts none takes our messages in the order sent). The Ctrl-C kept for the first stops
// nothing else.
TEST_P(AttachHeldStopTest, AMessageEnteredAfterACtrlCIsNotStoppedByIt) {
  ASSERT_TRUE(enter_then_ctrl_c("never begun", 1)) << attach().shown();
  ASSERT_TRUE(type_line("entered after the Ctrl-C")) << attach().shown();
  ASSERT_TRUE(begin_message("entered after the Ctrl-C")) << attach().shown();
  ASSERT_TRUE(work_ends("entered after at work")) << attach().shown();
  EXPECT_EQ(sent(),
            (std::vector<json>{message("never begun"), message("entered after the Ctrl-C")}));
  // A Ctrl-C after a message's Enter is that message's.
  ASSERT_TRUE(type_line("stopped", "\x03")) << attach().shown();
  ASSERT_TRUE(begin_message("stopped")) << attach().shown();
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 4; })) << attach().shown();
  ASSERT_TRUE(work_ends("stopped at work")) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("never begun"), message("entered after the Ctrl-C"),
                                       message("stopped"), kStop}));
}

TEST_P(AttachHeldStopTest, TenCtrlCForOneMessageSendOneStop) {
  ASSERT_TRUE(enter_then_ctrl_c("pressed for ten times", 10)) << attach().shown();
  show(E{E::Request{"pressed for ten times"}});
  show(E{E::Busy{true}});
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 2; })) << attach().shown();
  // Shown after any further Stop would have been sent at once.
  show(E{E::Note{"after the Stop"}});
  ASSERT_TRUE(attach().wait_for("after the Stop")) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("pressed for ten times"), kStop}));
  show(E{E::Busy{false}});
  ASSERT_TRUE(ends()) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("pressed for ten times"), kStop}));
}

// The followed session has posted the id of a message sent before: it posts ids. Its own person
// enters "same" just before ours, "same" too, and it takes theirs first; ours waits. A Ctrl-C
// while their work runs is ours: no Stop goes then (one naming no message would stop their work),
// and no "Stopping…" shows, but that the Ctrl-C is kept; their work runs to its end, and ours
// gets one Stop, naming it, when the session begins on it.
TEST_P(AttachHeldStopTest, ACtrlCDuringTheOtherPersonsWorkStopsOursAloneOnceItBegins) {
  ASSERT_TRUE(prompt_open()) << attach().shown();
  ASSERT_TRUE(type_line("first")) << attach().shown();
  ASSERT_TRUE(begin_message("first")) << attach().shown();
  ASSERT_TRUE(work_ends("work on first")) << attach().shown();

  ASSERT_TRUE(ctrl_c_during_their_same(2, /*kept=*/true)) << attach().shown();
  ASSERT_TRUE(work_ends("their work ends")) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("first"), message("same")}));

  ASSERT_TRUE(same_begins_and_ends(3)) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("first"), message("same"), kStop}));
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 3u);
  EXPECT_EQ(as_is[2].value("id", json()), as_is[1]["id"]);
}

// The same before the session has posted any id: their "same" may be ours, so the Ctrl-C during
// their work goes as a Stop naming ours (a session that posts ids stops nothing by it, one that
// posts none stops what it guessed). When ours then begins with its id, the guess was wrong, and
// its Stop goes again, as its work begins: never a Stop naming no message. Between the two, ours
// counts as ended: a Ctrl-C at the prompt shows the hint to leave, never "kept".
TEST_P(AttachHeldStopTest, ACtrlCDuringWorkGuessedToBeOursStillStopsOursOnceItBegins) {
  ASSERT_TRUE(prompt_open()) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_their_same(1, /*kept=*/false)) << attach().shown();
  ASSERT_TRUE(work_ends("their work ends")) << attach().shown();
  attach().type("\x03");
  ASSERT_TRUE(attach().wait_for(kLeave)) << attach().shown();
  EXPECT_EQ(attach().shown().find(kKept), std::string::npos) << attach().shown();

  ASSERT_TRUE(same_begins_and_ends(3)) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 3u);
  for (const std::size_t stop : {1u, 2u}) {
    EXPECT_EQ(as_is[stop].value("kind", ""), "stop");
    EXPECT_EQ(as_is[stop].value("id", json()), as_is[0]["id"]);
  }
}

// Before the session has posted any id, its own person's "same" is taken for ours and ends
// unstopped, and ours ends with it: a Ctrl-C is never kept for it after. During the session's
// next work it sends a Stop naming no id at once; at the prompt it shows the hint to leave.
TEST_P(AttachHeldStopTest, ACtrlCDuringOtherWorkAfterWorkGuessedToBeOursStopsThatWork) {
  ASSERT_TRUE(their_same_guessed_to_be_ours()) << attach().shown();
  show(E{E::Request{"other"}});
  show(E{E::Busy{true}});
  show(E{E::Note{"other at work"}});
  ASSERT_TRUE(attach().wait_for("other at work")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(1, /*kept=*/false)) << attach().shown();
  ASSERT_TRUE(work_ends("other ends")) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("same"), kStop}));
  EXPECT_EQ(sent_as_is(kCommands).at(1), kStop);
  EXPECT_EQ(attach().shown().find(kKept), std::string::npos) << attach().shown();
}

TEST_P(AttachHeldStopTest, ACtrlCAtThePromptAfterWorkGuessedToBeOursShowsTheHintToLeave) {
  ASSERT_TRUE(their_same_guessed_to_be_ours()) << attach().shown();
  attach().type("\x03");
  ASSERT_TRUE(attach().wait_for(kLeave)) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  EXPECT_EQ(sent(), std::vector<json>{message("same")});
  EXPECT_EQ(attach().shown().find(kKept), std::string::npos) << attach().shown();
}

// The session posts ids, our message runs and asks "Run this command?": a Ctrl-C at the question
// stops our work, with a Stop naming it, and takes the question down; no decision goes, and a key
// pressed after it answers nothing.
TEST_P(AttachHeldStopTest, ACtrlCAtAQuestionOfOurWorkStopsItAndTakesTheQuestionDown) {
  ASSERT_TRUE(prompt_open()) << attach().shown();
  ASSERT_TRUE(type_line("mine")) << attach().shown();
  ASSERT_TRUE(begin_message("mine")) << attach().shown();
  (void)handle_.link->ask("Run this command?", "Run", "make test");
  ASSERT_TRUE(attach().wait_for("Refuse")) << attach().shown();
  if (GetParam() == Screen::Inline) {
    ASSERT_TRUE(attach().wait_for_keys()) << attach().shown();
  }
  attach().type("\x03");
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 2; })) << attach().shown();
  if (GetParam() == Screen::Full) {
    EXPECT_TRUE(attach().wait_for("Stopping…")) << attach().shown();
  }
  // Taken down: a key now chooses nothing. On the inline screen "1" would choose "Allow"; on the
  // full screen Enter would, and now finds no prompt open (the line stays for the next one).
  attach().type(GetParam() == Screen::Inline ? "1" : "\r");
  show(E{E::Note{"after the Stop"}});
  ASSERT_TRUE(attach().wait_for("after the Stop")) << attach().shown();
  ASSERT_TRUE(work_ends("mine ends")) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 2u) << as_is.back();
  EXPECT_EQ(as_is[1], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
}

// A session that posts no ids: our "alpha" and "beta" wait, and two Ctrl-C during the session's own
// work are kept, one for each. The session takes our messages in the order we sent them: its own
// person's "beta", which runs while our alpha waits, is not ours and gets no Stop; our alpha and
// then our beta each get their Stop during their own work.
TEST_P(AttachHeldStopTest, AGuessIsMadeOnlyForTheEarliestOfOurMessagesWaiting) {
  ASSERT_TRUE(send_each({"alpha", "beta"})) << attach().shown();
  show(E{E::Request{"theirs"}});
  show(E{E::Busy{true}});
  show(E{E::Note{"their work"}});
  ASSERT_TRUE(attach().wait_for("their work")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(2, /*kept=*/true)) << attach().shown();
  // The second, for alpha: on the full screen the row says "kept" already; given at the latest
  // as the work ends, while alpha is still open for it.
  attach().type("\x03");
  if (GetParam() == Screen::Inline) {
    ASSERT_TRUE(attach().wait_for(kKept)) << attach().shown();
  }
  ASSERT_TRUE(work_ends("their work ends")) << attach().shown();
  EXPECT_EQ(sent(), (std::vector<json>{message("alpha"), message("beta")}));
  // Their "beta": its work runs to its end, and no Stop goes.
  show(E{E::Request{"beta"}});
  show(E{E::Busy{true}});
  ASSERT_TRUE(work_ends("their beta at work")) << attach().shown();
  EXPECT_EQ(sent().size(), 2u);
  for (const std::size_t ours : {0u, 1u}) {
    const std::string text = ours == 0 ? "alpha" : "beta";
    show(E{E::Request{text}});
    show(E{E::Busy{true}});
    ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 3 + ours; }))
        << text << attach().shown();
    ASSERT_TRUE(work_ends("our " + text + " at work")) << attach().shown();
  }
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 4u);
  EXPECT_EQ(as_is[2], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
  EXPECT_EQ(as_is[3], (json{{"kind", "stop"}, {"id", as_is[1]["id"]}}));
}

// A session that posts no ids: we send "alpha", "beta" and "gamma", and three Ctrl-C during the
// session's own work are kept, one for each. Its own person then runs "beta" and "gamma" while our
// alpha waits: the session takes ours in the order we sent them, so neither is ours and no Stop
// goes during them. Then ours run, and each gets one Stop, naming it, during its own work.
TEST_P(AttachHeldStopTest, TheirWorksOfOurTextsBeforeOursAreNeverStopped) {
  ASSERT_TRUE(send_each({"alpha", "beta", "gamma"})) << attach().shown();
  show(E{E::Request{"theirs"}});
  show(E{E::Busy{true}});
  show(E{E::Note{"their work"}});
  ASSERT_TRUE(attach().wait_for("their work")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(3, /*kept=*/true)) << attach().shown();
  // One at a time, as a person presses them: the inline screen's console sends each as a signal,
  // and two sent at once would be one. On the full screen the row says "kept" already; each is
  // given at the latest as the work ends, or at the prompt after it, for beta and then alpha.
  for (int more = 0; more < 2; ++more) {
    attach().type("\x03");
    if (GetParam() == Screen::Inline) {
      ASSERT_TRUE(attach().wait_for(kKept)) << attach().shown();
    }
  }
  ASSERT_TRUE(work_ends("their work ends")) << attach().shown();
  for (const std::string text : {"beta", "gamma"}) {
    ASSERT_TRUE(work(text)) << text << attach().shown();
    EXPECT_EQ(sent().size(), 3u) << "their " << text;
  }
  std::size_t stops = 0;
  for (const std::string text : {"alpha", "beta", "gamma"}) {
    ASSERT_TRUE(work(text)) << text << attach().shown();
    EXPECT_EQ(sent().size(), 3u + ++stops) << "our " << text;
  }
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 6u);
  for (const std::size_t ours : {0u, 1u, 2u}) {
    EXPECT_EQ(as_is[3 + ours], (json{{"kind", "stop"}, {"id", as_is[ours]["id"]}})) << ours;
  }
}

// Our message waits, and a question comes: of the session's own work, or while it shows none
// running. A Ctrl-C at it is the owner's, kept for our message: the question stays up as the
// person left it, not put again, and the choice they moved to ("Refuse") is what Enter answers.
// Our message's one Stop goes as its work begins.
class AttachQuestionTest : public AttachHeldStopTest {
 protected:
  void a_ctrl_c_at_the_question_is_kept(bool their_work_asks) {
    ASSERT_TRUE(prompt_open()) << attach().shown();
    ASSERT_TRUE(type_line("mine")) << attach().shown();
    ASSERT_TRUE(attach().wait_until([&] { return sent().size() == 1; })) << attach().shown();
    ASSERT_TRUE(prompt_open()) << attach().shown();
    if (their_work_asks) {
      show(E{E::Request{"theirs"}});
      show(E{E::Busy{true}});
      show(E{E::Note{"their work"}});
      ASSERT_TRUE(attach().wait_for("their work")) << attach().shown();
    }
    const std::string call = handle_.link->ask("Run this command?", "Run", "make test");
    ASSERT_TRUE(attach().wait_for("Refuse")) << attach().shown();
    if (GetParam() == Screen::Inline) {
      ASSERT_TRUE(attach().wait_for_keys()) << attach().shown();
    }
    attach().type("\x1b[B");
    ASSERT_TRUE(attach().wait_for("› 2. Refuse")) << attach().shown();
    attach().type("\x03\r");
    EXPECT_EQ(within([&] { return handle_.link->wait_decision(call); }), false);
    // Said once the question is over (its rows show the keys that answer it meanwhile).
    ASSERT_TRUE(attach().wait_for(kKept)) << attach().shown();
    ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 2; })) << attach().shown();
    if (their_work_asks) {
      ASSERT_TRUE(work_ends("their work ends")) << attach().shown();
    }
    // The inline screen prints what it shows once: the question was not put again.
    if (GetParam() == Screen::Inline) {
      EXPECT_EQ(count(attach().shown(), "Run this command?"), 1u) << attach().shown();
    }
    ASSERT_TRUE(begin_message("mine")) << attach().shown();
    ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 3; })) << attach().shown();
    ASSERT_TRUE(work_ends("mine ends")) << attach().shown();
    ASSERT_TRUE(ends()) << attach().shown();
    const std::vector<json> as_is = sent_as_is(kCommands);
    ASSERT_EQ(as_is.size(), 3u);
    EXPECT_EQ(as_is[1].value("kind", ""), "decision");
    EXPECT_EQ(as_is[1].value("allow", true), false);
    EXPECT_EQ(as_is[2], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
  }
};

TEST_P(AttachQuestionTest, ACtrlCAtAQuestionOfTheirWorkIsKeptForOursAndLeavesTheQuestionUp) {
  a_ctrl_c_at_the_question_is_kept(true);
}

TEST_P(AttachQuestionTest, ACtrlCAtAQuestionWhileNoWorkShowsIsKeptForOurs) {
  a_ctrl_c_at_the_question_is_kept(false);
}

INSTANTIATE_TEST_SUITE_P(Screens, AttachQuestionTest,
                         ::testing::Values(Screen::Full, Screen::Inline),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::Full ? "Full" : "Inline";
                         });

// One message waits and the session is idle: three Ctrl-C at the prompt are each asked of the
// owner as they come. The first is kept for the message ("kept" shows once); the message then
// counts as stopped, and the other two get the hint to leave. The message gets one Stop as it
// begins.
TEST_P(AttachHeldStopTest, OfThreeCtrlCAtThePromptOnlyTheFirstIsKept) {
  ASSERT_TRUE(enter_then_ctrl_c("held", 3)) << attach().shown();
  if (GetParam() == Screen::Inline) {
    // A line for each, in order.
    ASSERT_TRUE(attach().wait_for(kKept)) << attach().shown();
    ASSERT_TRUE(attach().wait_for(kLeave)) << attach().shown();
    ASSERT_TRUE(attach().wait_for(kLeave)) << attach().shown();
    EXPECT_EQ(count(attach().shown(), kKept), 1u) << attach().shown();
  } else {
    // The status row: the hint to leave, in place of "kept" once it is read.
    ASSERT_TRUE(attach().wait_for(kLeave)) << attach().shown();
  }
  E request{E::Request{"held"}};
  request.id = sent_as_is(kCommands).at(0).at("id").get<std::string>();
  show(request);
  E busy{E::Busy{true}};
  busy.id = request.id;
  show(busy);
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 2; })) << attach().shown();
  ASSERT_TRUE(work_ends("held ends")) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 2u);
  EXPECT_EQ(as_is[1], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
}

// "alpha" runs with "beta" and "gamma" queued behind it, all ours. Four Ctrl-C during alpha's
// work: the first is kept for gamma and the second for beta, each said once; the third stops
// alpha, with a Stop naming it; the fourth finds nothing of ours open and alpha stopped already:
// it sends nothing and says nothing. Beta and gamma each get their Stop as they begin.
TEST_P(AttachHeldStopTest, ACtrlCThatWentNowhereSaysNothingAndSendsNothing) {
  ASSERT_TRUE(send_each({"alpha", "beta", "gamma"})) << attach().shown();
  ASSERT_TRUE(begin_message("alpha")) << attach().shown();
  show(E{E::Note{"alpha at work"}});
  ASSERT_TRUE(attach().wait_for("alpha at work")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(3, /*kept=*/true)) << attach().shown();
  attach().type("\x03");
  if (GetParam() == Screen::Inline) {
    ASSERT_TRUE(attach().wait_for(kKept)) << attach().shown();
  }
  // The third stops alpha (the full screen's row says "kept", in place of its hint to stop).
  attach().type("\x03");
  if (GetParam() == Screen::Full) {
    ASSERT_TRUE(attach().wait_for("Stopping…")) << attach().shown();
  }
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() > 3; })) << attach().shown();
  attach().type("\x03");
  ASSERT_TRUE(attach().wait_signal_taken(SIGINT)) << attach().shown();
  for (const std::string note : {"after the fourth", "later still"}) {
    show(E{E::Note{note}});
    ASSERT_TRUE(attach().wait_for(note)) << attach().shown();
  }
  if (GetParam() == Screen::Inline) {
    EXPECT_EQ(count(attach().shown(), kKept), 2u) << attach().shown();
  }
  EXPECT_EQ(sent().size(), 4u);
  ASSERT_TRUE(work_ends("alpha ends")) << attach().shown();
  for (const std::size_t ours : {1u, 2u}) {
    ASSERT_TRUE(begin_message(ours == 1 ? "beta" : "gamma")) << attach().shown();
    ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 4 + ours; })) << attach().shown();
    ASSERT_TRUE(work_ends("ends " + std::to_string(ours))) << attach().shown();
  }
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 6u);
  EXPECT_EQ(as_is[3], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
  EXPECT_EQ(as_is[4], (json{{"kind", "stop"}, {"id", as_is[1]["id"]}}));
  EXPECT_EQ(as_is[5], (json{{"kind", "stop"}, {"id", as_is[2]["id"]}}));
}

TEST_P(AttachHeldStopTest, AMessageThatWaitedWhileSharingWasOffKeepsNothing) {
  work_running_as_sharing_comes_back_is_stopped(/*ours_running=*/false);
}

TEST_P(AttachHeldStopTest, OurWorkRunningAsSharingWentOffIsNotOursOnceItIsBack) {
  work_running_as_sharing_comes_back_is_stopped(/*ours_running=*/true);
}

// "alpha" runs and "beta" waits, both ours: as on a session's own terminal, the first Ctrl-C is
// kept for beta, the last entered, and the screen says so; the second stops alpha at once, with a
// Stop naming it. Beta gets its own as it begins.
TEST_P(AttachHeldStopTest, TheSecondCtrlCStopsOurRunningMessageWhenTheFirstIsKeptForTheNext) {
  ASSERT_TRUE(send_each({"alpha", "beta"})) << attach().shown();
  ASSERT_TRUE(begin_message("alpha")) << attach().shown();
  show(E{E::Note{"alpha at work"}});
  ASSERT_TRUE(attach().wait_for("alpha at work")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(2, /*kept=*/true)) << attach().shown();
  EXPECT_EQ(sent().size(), 2u);
  // The status row says the first is kept, in place of its hint.
  attach().type("\x03");
  if (GetParam() == Screen::Full) {
    ASSERT_TRUE(attach().wait_for("Stopping…")) << attach().shown();
  }
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() > 2; })) << attach().shown();
  {
    const std::vector<json> as_is = sent_as_is(kCommands);
    ASSERT_EQ(as_is.size(), 3u);
    EXPECT_EQ(as_is[2], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
  }
  ASSERT_TRUE(work_ends("alpha ends")) << attach().shown();
  ASSERT_TRUE(begin_message("beta")) << attach().shown();
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 4; })) << attach().shown();
  show(E{E::Note{"after the Stop"}});
  ASSERT_TRUE(attach().wait_for("after the Stop")) << attach().shown();
  show(E{E::Busy{false}});
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 4u);
  EXPECT_EQ(as_is[3], (json{{"kind", "stop"}, {"id", as_is[1]["id"]}}));
}

// The session runs our message without its request seen here (its entry was lost): the busy
// report that begins the work names it. A Ctrl-C during that work stops it, with a Stop naming
// ours, and ours ends with it. The session's next work, a request from the page, is not ours: a
// Ctrl-C stops it with a Stop naming no id, "kept" never shown.
TEST_P(AttachHeldStopTest, OurWorkWhoseRequestWasLostIsStoppedAndEndsOurs) {
  ASSERT_TRUE(prompt_open()) << attach().shown();
  ASSERT_TRUE(type_line("first")) << attach().shown();
  ASSERT_TRUE(begin_message("first")) << attach().shown();
  ASSERT_TRUE(work_ends("first ends")) << attach().shown();
  ASSERT_TRUE(type_line("mine")) << attach().shown();
  std::optional<remote::PageMessage> mine;
  ASSERT_TRUE(attach().wait_until([&] { return (mine = handle_.link->try_message()).has_value(); }))
      << attach().shown();
  ASSERT_TRUE(prompt_open()) << attach().shown();
  E busy{E::Busy{true}};
  busy.id = mine->id;
  show(busy);
  show(E{E::Note{"resumed"}});
  ASSERT_TRUE(attach().wait_for("resumed")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(2, /*kept=*/false)) << attach().shown();
  ASSERT_TRUE(work_ends("mine ends")) << attach().shown();
  E page{E::Request{"from the page"}};
  page.id = "page-1";
  show(page);
  show(E{E::Busy{true}});
  show(E{E::Note{"page at work"}});
  ASSERT_TRUE(attach().wait_for("page at work")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(3, /*kept=*/false)) << attach().shown();
  ASSERT_TRUE(work_ends("page ends")) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 4u);
  EXPECT_EQ(as_is[2], (json{{"kind", "stop"}, {"id", as_is[1]["id"]}}));
  EXPECT_EQ(as_is[3], kStop);
  EXPECT_EQ(attach().shown().find(kKept), std::string::npos) << attach().shown();
}

// Our work ran; sharing went off and on, so the end of our work was lost and busy is reported
// again; then the page's request begins its work. A Ctrl-C then sends no Stop naming our ended
// message: it stops the running work with a Stop naming no id.
TEST_P(AttachHeldStopTest, ACtrlCAfterOurWorkEndedUnreportedStopsTheRunningWorkNotOurs) {
  ASSERT_TRUE(prompt_open()) << attach().shown();
  ASSERT_TRUE(type_line("mine")) << attach().shown();
  ASSERT_TRUE(begin_message("mine")) << attach().shown();
  show(E{E::Busy{true}});
  E page{E::Request{"from the page"}};
  page.id = "page-1";
  show(page);
  show(E{E::Busy{true}});
  show(E{E::Note{"page at work"}});
  ASSERT_TRUE(attach().wait_for("page at work")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(1, /*kept=*/false)) << attach().shown();
  ASSERT_TRUE(work_ends("page ends")) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  EXPECT_EQ(sent_as_is(kCommands), (std::vector<json>{sent_as_is(kCommands).at(0), kStop}));
}

// The session reports busy again while our message's work runs, as its link does when sharing
// resumes: that work is still ours, and a Ctrl-C during it stops it by its id.
TEST_P(AttachHeldStopTest, ABusyReportRepeatedDuringOurWorkLeavesTheStopNamingIt) {
  ASSERT_TRUE(prompt_open()) << attach().shown();
  ASSERT_TRUE(type_line("mine")) << attach().shown();
  ASSERT_TRUE(begin_message("mine")) << attach().shown();
  show(E{E::Busy{true}});
  show(E{E::Note{"sharing resumed"}});
  ASSERT_TRUE(attach().wait_for("sharing resumed")) << attach().shown();
  ASSERT_TRUE(ctrl_c_during_work(1, /*kept=*/false)) << attach().shown();
  ASSERT_TRUE(work_ends("mine ends")) << attach().shown();
  ASSERT_TRUE(ends()) << attach().shown();
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 2u);
  EXPECT_EQ(as_is[1], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}}));
}

// A pasted log too large for the session to post its request: the session posts a note in its
// place, and the Ctrl-C pressed 5 ms after the Enter still stops the log's work, whether the
// session posts ids or none (its note then only guessed to be the log's). Then the log has ended
// and nothing of the person's waits: Ctrl-C at the prompt gets the hint to leave, and "kept" is
// not shown.
class AttachLongMessageTest : public AttachHeldStopTest {
 protected:
  void stopped_then_the_hint_to_leave(bool ids) {
    const std::string log(70000, 'x');
    ASSERT_TRUE(prompt_open()) << tail(attach().shown());
    attach().type("\x1b[200~" + log + "\x1b[201~");
    attach().type("\r");
    std::this_thread::sleep_for(5ms);
    attach().type("\x03");
    // What the terminal shows is read meanwhile: drawing the paste must not wait for it.
    if (ids) {
      ASSERT_TRUE(begin_message(log)) << tail(attach().shown());
    } else {
      ASSERT_TRUE(attach().wait_until([&] { return sent().size() == 1; }))
          << tail(attach().shown());
      show(E{E::Request{log}});
      show(E{E::Busy{true}});
    }
    ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 2; })) << tail(attach().shown());
    // The prompt that opens once the work is done is the one the Ctrl-C below goes to.
    show(E{E::Note{"the log at work"}});
    ASSERT_TRUE(attach().wait_for("the log at work")) << tail(attach().shown());
    show(E{E::Busy{false}});
    if (GetParam() == Screen::Inline) {
      show(E{E::Note{"done with the log"}});
      ASSERT_TRUE(attach().wait_for("done with the log")) << tail(attach().shown());
    }
    ASSERT_TRUE(prompt_open()) << tail(attach().shown());
    const std::size_t kept = count(attach().shown(), kKept);
    attach().type("\x03");
    EXPECT_TRUE(attach().wait_for(kLeave)) << tail(attach().shown());
    ASSERT_TRUE(ends()) << tail(attach().shown());
    EXPECT_EQ(count(attach().shown(), kKept), kept) << tail(attach().shown());
    EXPECT_TRUE(sent() == (std::vector<json>{message(log), kStop})) << sent().size();
    const std::vector<json> as_is = sent_as_is(kCommands);
    ASSERT_EQ(as_is.size(), 2u);
    EXPECT_EQ(as_is[1].value("id", json()), as_is[0]["id"]);
  }
  static std::size_t count(const std::string& all, std::string_view text) {
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_P(AttachLongMessageTest, ItsCtrlCStopsItsWorkFromASessionThatPostsIds) {
  stopped_then_the_hint_to_leave(true);
}

TEST_P(AttachLongMessageTest, ItsCtrlCStopsItsWorkFromASessionThatPostsNoIds) {
  stopped_then_the_hint_to_leave(false);
}

INSTANTIATE_TEST_SUITE_P(Screens, AttachLongMessageTest,
                         ::testing::Values(Screen::Full, Screen::Inline),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::Full ? "Full" : "Inline";
                         });

// A long message waits with its Ctrl-C while other entries come posted as the note that stands
// for a request too large to post: a sub-agent's large diff while the session is idle, then the
// followed session's own person's long request and its work. Both are shown. No id has been seen
// yet, so each note in turn may be ours: the diff's guess is abandoned as their request comes, and
// their note is then guessed to be ours. Each Stop names the message: one during their work (a
// session that posts ids, as this one does, stops nothing by it) and one during the message's
// own work, once its note names it. No Stop naming no id goes, which would stop their work.
TEST_P(AttachHeldStopTest, EachStopForALongMessageNamesItWhateverNotesComeFirst) {
  const std::string log(70000, 'x');
  const std::string theirs(70000, 'y');
  ASSERT_TRUE(prompt_open()) << tail(attach().shown());
  attach().type("\x1b[200~" + log + "\x1b[201~\r");
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() == 1; })) << tail(attach().shown());
  ASSERT_TRUE(prompt_open()) << tail(attach().shown());
  attach().type("\x03");
  // The diff's note is shown, though guessed to stand for the message.
  show(E{E::Diff{1, {}, {std::string(70000, 'd')}}});
  ASSERT_TRUE(attach().wait_for(remote::kTooLargeNote)) << tail(attach().shown());
  ASSERT_TRUE(work(theirs)) << tail(attach().shown());

  ASSERT_TRUE(begin_message(log)) << tail(attach().shown());
  ASSERT_TRUE(attach().wait_until([&] { return sent().size() >= 3; })) << tail(attach().shown());
  show(E{E::Note{"after the Stop"}});
  ASSERT_TRUE(attach().wait_for("after the Stop")) << tail(attach().shown());
  show(E{E::Busy{false}});
  ASSERT_TRUE(ends()) << tail(attach().shown());
  const std::vector<json> as_is = sent_as_is(kCommands);
  ASSERT_EQ(as_is.size(), 3u);
  for (const std::size_t stop : {1u, 2u}) {
    EXPECT_EQ(as_is[stop], (json{{"kind", "stop"}, {"id", as_is[0]["id"]}})) << stop;
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, AttachHeldStopTest,
                         ::testing::Values(Screen::Full, Screen::Inline),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::Full ? "Full" : "Inline";
                         });

// The followed session's history holds questions, each answered in it. None of them opens a
// prompt as the history comes (a question drops the keys typed before it): a line typed at
// attach's first prompt as the history comes is the request sent, and the questions are shown as
// answered. The history is held until the prompt is open, and the line typed as its first
// question shows. It comes as the platform sends what a session posted before: in one piece.
class AttachHistoryTest : public AttachTest, public ::testing::WithParamInterface<Screen> {};

TEST_P(AttachHistoryTest, ALineTypedAtTheFirstPromptIsSentThoughTheHistoryHoldsAnsweredQuestions) {
  sessions(json::array({session("s1", "/w/app", true)}));
  const std::string commands = "/api/v1/me/terminals/s1/commands";
  testkit::FakeServer& server = platform_.server();
  server.on("POST", commands, testkit::reply(200));
  std::vector<std::string> history = {frame(1, {{"kind", "note"}, {"text", "earlier work"}})};
  int seq = 1;
  constexpr int kQuestions = 30;
  for (int n = 1; n <= kQuestions; ++n) {
    const std::string call = "call-" + std::to_string(n);
    history.push_back(frame(++seq, {{"kind", "ask"},
                                    {"call", call},
                                    {"question", "Run this command?"},
                                    {"label", "Run"},
                                    {"arg", "make step-" + std::to_string(n)}}));
    history.push_back(
        frame(++seq, {{"kind", "answered"}, {"call", call}, {"allow", n < kQuestions}}));
  }
  history.push_back(frame(++seq, {{"kind", "note"}, {"text", "the history ends"}}));
  auto [release, released] = base::make_oneshot<bool>();
  std::atomic<int> connection{0};
  server.on("GET", "/api/v1/me/terminals/s1/stream", [&](const testkit::RecordedRequest&) {
    if (connection++ == 0) {
      // Held until the first prompt is open.
      (void)released.wait_for(wait_limit());
      std::string all;
      for (const std::string& event : history) all += event;
      return testkit::reply_sse({all});
    }
    (void)posted(commands, "try 1");
    return testkit::reply_sse({"event: closed\ndata:\n\n"});
  });

  std::vector<std::string> env = {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm"};
  if (GetParam() == Screen::Inline) env.push_back("ZORVI_SCREEN=inline");
  TerminalRun attach({"attach"}, home_.home(), env);
  ASSERT_TRUE(GetParam() == Screen::Inline ? attach.wait_for_keys()
                                           : attach.wait_for_full_screen_prompt())
      << attach.shown();
  (void)release.send(true);
  // The first question shows: as answered, or (were it put) as the prompt it would be.
  ASSERT_TRUE(attach.wait_shown("Run this command?")) << attach.shown();
  attach.type("try 1\r");
  EXPECT_TRUE(posted(commands, "try 1")) << attach.shown();
  for (const std::string_view shown : {"the history ends", "Run this command?  Run make step-30",
                                       "✓ allowed", "✗ refused"}) {
    EXPECT_TRUE(attach.wait_shown(shown)) << shown << attach.shown();
  }
  ASSERT_TRUE(attach.wait_for("The session ended.")) << attach.shown();
  EXPECT_EQ(attach.wait_exit(), 0) << attach.shown();
  EXPECT_EQ(sent(commands), (std::vector<json>{{{"kind", "message"}, {"text", "try 1"}}}));
  EXPECT_EQ(attach.shown().find("Refuse"), std::string::npos) << attach.shown();
}

INSTANTIATE_TEST_SUITE_P(Screens, AttachHistoryTest,
                         ::testing::Values(Screen::Full, Screen::Inline),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::Full ? "Full" : "Inline";
                         });

// Standard input a pipe is read a byte at a time: an entry that comes in the middle of a line gives
// that read up, and the line goes on at the next prompt with no byte lost.
TEST_F(AttachRelayTest, APipedLineHalfReadWhenAnEntryComesLosesNoByte) {
  using E = remote::RemoteEntry;
  PipedRun zorvi({"attach"}, home_.home());
  ASSERT_TRUE(zorvi.wait_for("/help  ·  /agents  ·  /model  ·  /clear  ·  /exit")) << zorvi.out;
  zorvi.type("say ");
  ASSERT_TRUE(zorvi.wait_input_read()) << zorvi.out;
  show(E{E::Note{"news meanwhile"}});
  ASSERT_TRUE(zorvi.wait_for("news meanwhile")) << zorvi.out;
  zorvi.type("goodbye instead\n");
  EXPECT_EQ(within([&] { return message_text(handle_.link->next_input()); }),
            std::optional<std::optional<std::string>>("say goodbye instead"));
  handle_ = remote::RemoteLinkHandle();
  ASSERT_TRUE(zorvi.wait_for("The session ended.")) << zorvi.out;
  EXPECT_EQ(zorvi.finish(), 0) << zorvi.out;
}

// The session's request for a message sent from attach is not shown again, though a question is
// open when it comes.
TEST_F(AttachRelayTest, ItsOwnMessagesRequestIsNotShownWhileAQuestionIsOpen) {
  using E = remote::RemoteEntry;
  PipedRun zorvi({"attach"}, home_.home());
  ASSERT_TRUE(zorvi.wait_for("/help  ·  /agents  ·  /model  ·  /clear  ·  /exit")) << zorvi.out;
  zorvi.type("mine alone\n");
  ASSERT_TRUE(posted("/api/v1/me/terminals/t-1/commands", "mine alone")) << zorvi.out;
  // A question of the work before, put while the session takes the message.
  const std::string call = handle_.link->ask("Run this command?", "Run", "make test");
  ASSERT_TRUE(zorvi.wait_for("choose 1 or 2")) << zorvi.out;
  EXPECT_EQ(within([&] { return message_text(handle_.link->next_input()); }),
            std::optional<std::optional<std::string>>("mine alone"));
  show(E{E::Request{"mine alone"}});
  show(E{E::Note{"after the request"}});
  ASSERT_TRUE(zorvi.wait_for("after the request")) << zorvi.out;
  zorvi.type("2\n");
  EXPECT_EQ(within([&] { return handle_.link->wait_decision(call); }), false);
  handle_ = remote::RemoteLinkHandle();
  ASSERT_TRUE(zorvi.wait_for("The session ended.")) << zorvi.out;
  EXPECT_EQ(zorvi.finish(), 0) << zorvi.out;
  EXPECT_EQ(zorvi.out.find("mine alone"), std::string::npos) << zorvi.out;
}

TEST_F(AttachRelayTest, AFlappingStreamIsRetriedAfterPausesAndLosesNothing) {
  using E = remote::RemoteEntry;
  // The first follow ends at once without an event, the second is refused; the third lasts.
  platform_.next_follow_answers(kId, {testkit::reply_sse({}), testkit::reply(503, "busy")});
  PipedRun zorvi({"attach"}, home_.home());
  ASSERT_TRUE(zorvi.wait_for("Following this session")) << zorvi.out;
  show(E{E::Note{"posted while the stream flaps"}});
  ASSERT_TRUE(zorvi.wait_for("posted while the stream flaps")) << zorvi.out;
  show(E{E::Note{"and after"}});
  ASSERT_TRUE(zorvi.wait_for("and after")) << zorvi.out;
  EXPECT_EQ(zorvi.out.find("posted while"), zorvi.out.rfind("posted while")) << zorvi.out;

  // Each failed connection was followed by a pause before the next one: no busy loop.
  std::vector<testkit::RecordedRequest> follows;
  for (const auto& r : platform_.requests()) {
    if (r.path == "/api/v1/me/terminals/t-1/stream") follows.push_back(r);
  }
  ASSERT_EQ(follows.size(), 3u);
  for (std::size_t i = 1; i < follows.size(); ++i) {
    EXPECT_GE(follows[i].received - follows[i - 1].received, 2900ms) << i;
  }
  handle_ = remote::RemoteLinkHandle();
  ASSERT_TRUE(zorvi.wait_for("The session ended.")) << zorvi.out;
  EXPECT_EQ(zorvi.finish(), 0) << zorvi.out;
}

TEST_F(AttachRelayTest, TheSessionsTextReachesATerminalNeutralised) {
  using E = remote::RemoteEntry;
  show(
      E{E::Note{"title \x1b]0;owned\x07 then \x1b[2J cleared \xc2\x9b"
                "31m red"}});
  show(E{E::Step{"Run", "echo \x1b[8m hidden", ""}});
  TerminalRun attach({"attach"}, home_.home(),
                     {"ZORVI_SCREEN=inline", "NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm"});
  ASSERT_TRUE(attach.wait_for("red")) << attach.shown();
  ASSERT_TRUE(attach.wait_for("hidden")) << attach.shown();
  handle_ = remote::RemoteLinkHandle();
  ASSERT_TRUE(attach.wait_for("The session ended.")) << attach.shown();
  EXPECT_EQ(attach.wait_exit(), 0) << attach.shown();
  for (const char* raw : {"\x1b]0;owned", "\x1b[2J",
                          "\xc2\x9b"
                          "31m",
                          "\x1b[8m"}) {
    EXPECT_EQ(attach.shown().find(raw), std::string::npos) << attach.shown();
  }
}

}  // namespace
}  // namespace zorvi::e2e
