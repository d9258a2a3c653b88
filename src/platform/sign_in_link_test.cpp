/*
 * Drives the link flow against a scripted platform and checks the printed text, the requests and
 * the way each run ends. With the pipe as standard input the flow just polls, so run() can be
 * called directly. Tests that type while the flow is going put a pseudo-terminal in its place and
 * run the flow on a second thread, approving the device when they want it to end. The last tests
 * call the client label, link joining and terminal reader helpers on their own.
 */
#include "platform/sign_in_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/console_streams.h"
#include "testkit/dropping_server.h"
#include "testkit/fake_platform.h"
#include "testkit/scoped_env.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;
using testkit::FakePlatform;
using testkit::reply;
using testkit::reply_json;

// The browser opener of the tests: records the addresses, starts a browser or not.
class FakeBrowser {
 public:
  explicit FakeBrowser(bool starts = true) : starts_(starts) {}
  std::function<bool(std::string_view)> opener() {
    // Captures this, so the FakeBrowser has to outlive the flow that holds the opener.
    return [this](std::string_view url) {
      // The opener runs on the flow's thread while the test may be reading the list from its own.
      std::lock_guard lock(mutex_);
      opened_.emplace_back(url);
      // A promise takes one value: a second opening would throw std::future_error out of the
      // opener, besides showing up in opened().
      opened_once_.set_value();
      return starts_;
    };
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // The limit turns a browser that is not opened into a failed assertion instead of a hang.
  bool wait_opened() { return future_.wait_for(10s) == std::future_status::ready; }

 private:
  bool starts_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::promise<void> opened_once_;
  // Must stay below opened_once_, because members are initialized in the order of their
  // declaration.
  std::future<void> future_ = opened_once_.get_future();
};

class SignInLinkTest : public ::testing::Test {
 protected:
  SignInLinkTest() {
    options_.console = {pipe_.fd(), &out_};
    options_.open_browser = browser_.opener();
    // link(600, 1) then lasts 601 units of 10 ms, about six seconds, so a run whose approval does
    // not come still ends by itself.
    options_.second = 10ms;
  }

  // Link with these timings in the platform's seconds (10 ms each here).
  void link(std::uint64_t expires_in, std::uint64_t interval,
            std::string complete = "/device?code=WXYZ-1234") {
    FakePlatform::DeviceLink l;
    l.expires_in = expires_in;
    l.interval = interval;
    l.verification_uri_complete = std::move(complete);
    fake_.device_link(std::move(l));
  }
  void poll_answers(std::vector<testkit::Reply> replies) {
    fake_.server().on_sequence("POST", "/auth/device/token", std::move(replies));
  }
  ClientResult<records::LoginResponse> run() { return sign_in_link::run(fake_.url(), options_); }
  // Counts by path, so the start request is left out.
  std::size_t polls() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == "/auth/device/token";
    return n;
  }
  // Spelled out here instead of being built from the code's own pieces, so a change of wording in
  // run() shows up as a failure. The path and the code must match the link the fixture hands out.
  std::string shown_link() const {
    return "To sign in, open this link in a browser where you are signed in to ZORVI:\n\n  " +
           fake_.url("/device?code=WXYZ-1234") + "\n\nand check it shows the code WXYZ-1234.\n" +
           "Or go to " + fake_.url("/device") +
           " in any browser where you are signed in, on any device, and type the code.\n\n";
  }

  FakePlatform fake_;
  testkit::InputPipe pipe_;
  std::ostringstream out_;
  FakeBrowser browser_;
  sign_in_link::Options options_;
};

TEST_F(SignInLinkTest, ApprovedAfterWaitingPolls) {
  // The outer blanks must be trimmed away and the inner one kept, which gives "build box" in the
  // label below.
  testkit::ScopedEnv computer("COMPUTERNAME", "  build box  ");
  link(600, 1);
  poll_answers({reply_json(202, "{}"), reply_json(202, "{}"),
                reply_json(200, FakePlatform::login_response("link-token"))});
  auto signed_in = run();
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
  EXPECT_EQ(signed_in->token, "link-token");
  EXPECT_EQ(signed_in->user.username, "ada");
  // Standard input is a pipe: no Enter offer, polling only.
  EXPECT_EQ(out_.str(), shown_link() + "Waiting for approval…\n");
  EXPECT_TRUE(browser_.opened().empty());

  const auto requests = fake_.requests();
  // One start and three polls: two answered with 202, the third with the approval.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/auth/device/start");
  // The program part is the file name of this test executable, so renaming the test target changes
  // the expected body.
  EXPECT_EQ(requests[0].body, R"({"client":"zorvi_platform_tests on build box"})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    // The flow's client is made without a token, even for a program that has one stored.
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(requests[1].body, R"({"device_code":"dev-code-1"})");
}

// Behind a server that reads a request that came on a kept-alive connection and then closes or
// resets that connection, the sign-in goes through: each poll went first on the connection the
// answer before it had left open, and again at once on a new one, as a read does.
TEST_F(SignInLinkTest, PollsOutliveDroppedKeptAliveConnections) {
  for (const auto end : {testkit::KeptAliveEnd::ReadThenClose, testkit::KeptAliveEnd::ReadThenReset}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Atomic because run() blocks this thread while the server calls the handler from another.
    std::atomic<int> answered_polls{0};
    testkit::DroppingServer server(end, [&](const testkit::RecordedRequest& request) {
      if (request.path == "/auth/device/start") {
        return reply_json(200, R"({"device_code":"d","user_code":"WXYZ-1234",)"
                               R"("verification_uri":"/device",)"
                               R"("verification_uri_complete":"/device?code=WXYZ-1234",)"
                               R"("expires_in":600,"interval":1})");
      }
      // Counts the polls that reach the handler, not those lost with a dropped connection; the
      // third one is approved.
      return ++answered_polls < 3 ? reply_json(202, "{}")
                                  : reply_json(200, FakePlatform::login_response("link-token"));
    });
    auto signed_in = sign_in_link::run(server.url(), options_);
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().display();
    EXPECT_EQ(signed_in->token, "link-token");
    EXPECT_EQ(answered_polls.load(), 3);
    // One lost request for each of the three polls. The start is not among them, since it opens
    // the first connection.
    EXPECT_EQ(server.unanswered(), 3u);
    EXPECT_EQ(server.requests().size(), 7u);  // the start once, each poll twice
  }
}

TEST_F(SignInLinkTest, DeadlinePassesWhileWaiting) {
  // A 429 on every poll changes nothing: polling goes on until the deadline.
  for (const std::uint64_t interval : {0u, 2u}) {
    // Interval 0 puts the deadline at 3 units, with the period raised to one unit. Interval 2 puts
    // it at 3 + 2 = 5 units: the ticks fall at 2 and 4, and the wait begun before 5 still ends in
    // a poll at 6.
    link(3, interval);
    poll_answers({reply(429, "slow down")});
    auto signed_in = run();
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(), ClientError::other(std::string(sign_in_link::kExpired)));
    // The exact number depends on how promptly the thread is woken.
    EXPECT_GE(polls(), 1u);
    // Keeps polls() from counting this pass again in the next one.
    fake_.server().clear_requests();
  }
}

// Zero seconds to live and a five-second interval: one poll at the deadline, whose approval
// still counts.
TEST_F(SignInLinkTest, PollAtTheDeadlineCanStillApprove) {
  // The deadline and the first tick are the same moment, 0 + 5 units after the start. The loop
  // checks the deadline before it waits, so the poll is still sent.
  link(0, 5);
  poll_answers({reply_json(200, FakePlatform::login_response("just in time"))});
  auto signed_in = run();
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->token, "just in time");
}

TEST_F(SignInLinkTest, PollAnswersThatEndTheFlow) {
  struct Case {
    std::string_view what;
    testkit::Reply answer;
    ClientError expected;
  };
  const std::vector<Case> cases = {
      {"link gone", reply(410, "gone"), ClientError::other(std::string(sign_in_link::kExpired))},
      {"refused", reply(400, "access_denied"), ClientError::server(400, "access_denied")},
      {"unauthorized", reply(401, "nope"), ClientError::server(401, "nope")},
      {"server error", reply(500, "boom"), ClientError::server(500, "boom")},
  };
  for (const auto& c : cases) {
    link(600, 1);
    // The 429 and the 202 must both be passed over before the third answer ends the run.
    poll_answers({reply(429, ""), reply_json(202, "{}"), c.answer});
    auto signed_in = run();
    ASSERT_FALSE(signed_in.has_value()) << c.what;
    EXPECT_EQ(signed_in.error(), c.expected) << c.what;
    // Fewer polls would mean that an earlier answer ended the flow, more that the last one did
    // not.
    EXPECT_EQ(polls(), 3u) << c.what;
    fake_.server().clear_requests();
  }
}

TEST_F(SignInLinkTest, UnreadableAnswersAreHttpErrors) {
  // An approval whose user lacks a key.
  link(600, 1);
  // The status is fine but the body is not a LoginResponse, so the error is of kind Http and not
  // Server.
  poll_answers({reply_json(200, R"({"token":"t","expires_at":1,"user":{"id":"u"}})")});
  auto approval = run();
  ASSERT_FALSE(approval.has_value());
  EXPECT_EQ(approval.error().kind(), ClientError::Kind::Http);

  // The first run printed its link; without clearing the text, the search for "To sign in" below
  // would find that one.
  out_.str("");
  // An incomplete link must fail before anything is printed.
  fake_.server().on("POST", "/auth/device/start", reply_json(200, R"({"device_code":"d"})"));
  auto start = run();
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().kind(), ClientError::Kind::Http);
  EXPECT_EQ(out_.str().find("To sign in"), std::string::npos);
  EXPECT_EQ(polls(), 1u);  // only the first run polled

  // A start that is refused by status keeps its status and text, unlike one whose body cannot be
  // read.
  fake_.server().on("POST", "/auth/device/start", reply(503, "maintenance"));
  EXPECT_EQ(run().error(), ClientError::server(503, "maintenance"));
}

TEST_F(SignInLinkTest, LinksAreJoinedWithTheServerAddress) {
  // An absolute link for the complete address, while the plain one stays a path: the first must be
  // shown unchanged, the second joined with the server.
  link(600, 1, "https://elsewhere.example/x?c=1");
  poll_answers({reply_json(200, FakePlatform::login_response("t"))});
  const auto ok = sign_in_link::run(fake_.url("//"), options_);  // trailing slashes removed
  ASSERT_TRUE(ok.has_value());
  const std::string shown = out_.str();
  EXPECT_NE(shown.find("\n  https://elsewhere.example/x?c=1\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Or go to " + fake_.url("/device") + " in any"), std::string::npos) << shown;
}

TEST_F(SignInLinkTest, EnterOpensTheBrowserOnceAndTheSecondLineIsLeftAlone) {
  testkit::PseudoTerminal terminal;
  // Replaces the fixture's pipe, so that spawn_stdin_reader finds a terminal and the offer to
  // press Enter is made.
  options_.console.input = terminal.fd();
  link(600, 1);
  // run() blocks until the approval, so it needs its own thread; out_ is read after get(), when
  // that thread has finished writing.
  auto signed_in = std::async(std::launch::async, [this] { return run(); });
  terminal.type("\n");
  // The opening shows that the reader has already taken its one line, so the next line cannot be
  // mistaken for the first.
  ASSERT_TRUE(browser_.wait_opened());
  terminal.type("second line\n");
  // Approved only now, so the flow is still polling when the second line is typed.
  fake_.approve_device("after enter");
  auto result = signed_in.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->token, "after enter");
  EXPECT_EQ(browser_.opened(), std::vector<std::string>{fake_.url("/device?code=WXYZ-1234")});
  EXPECT_EQ(out_.str(),
            shown_link() + std::string(sign_in_link::kPressEnter) +
                "Waiting for approval…\nOpened in your browser. Waiting for approval…\n");
  // The line is still in the terminal: the reader reads once and does not loop.
  EXPECT_EQ(terminal.next_line(), "second line\n");
}

// A browser that cannot be started is not reported as opened.
TEST_F(SignInLinkTest, NoOpenedLineWhenNoBrowserStarted) {
  FakeBrowser no_browser(false);
  options_.open_browser = no_browser.opener();
  testkit::PseudoTerminal terminal;
  options_.console.input = terminal.fd();
  link(600, 1);
  auto signed_in = std::async(std::launch::async, [this] { return run(); });
  terminal.type("\n");
  // The promise is set before the opener returns false, so this shows that an opening was tried,
  // not that it worked.
  ASSERT_TRUE(no_browser.wait_opened());
  fake_.approve_device("t");
  ASSERT_TRUE(signed_in.get().has_value());
  EXPECT_EQ(out_.str().find("Opened"), std::string::npos) << out_.str();
}

// The reader of the terminal ends with the flow: a line typed afterwards reaches the next
// reader (the coding session), not the finished flow.
TEST_F(SignInLinkTest, LineTypedAfterTheFlowIsNotSwallowed) {
  testkit::PseudoTerminal terminal;
  options_.console.input = terminal.fd();
  link(600, 1);
  poll_answers({reply_json(202, "{}"), reply_json(200, FakePlatform::login_response("t"))});
  // Nothing is typed during this run, so the reader is still waiting for a line when the approval
  // arrives, and leaving run() has to stop it.
  ASSERT_TRUE(run().has_value());
  terminal.type("first question for the session\n");
  EXPECT_EQ(terminal.next_line(), "first question for the session\n");
  EXPECT_TRUE(browser_.opened().empty());
}

TEST_F(SignInLinkTest, EndOfInputBeforeEnterKeepsPolling) {
  testkit::PseudoTerminal terminal;
  options_.console.input = terminal.fd();
  link(600, 1);
  auto signed_in = std::async(std::launch::async, [this] { return run(); });
  // The reader then gets an empty line and closes its signal without a value, so the loop must
  // change over to plain sleeping.
  terminal.type("\x04");  // Ctrl-D at the start of a line: end of input
  // Give the reader time to see it, then approve.
  while (polls() < 3) std::this_thread::sleep_for(5ms);
  fake_.approve_device("t");
  ASSERT_TRUE(signed_in.get().has_value());
  EXPECT_TRUE(browser_.opened().empty());
  // The offer was printed before the input ended and stays; no opened line may follow it.
  EXPECT_EQ(out_.str(),
            shown_link() + std::string(sign_in_link::kPressEnter) + "Waiting for approval…\n");
}

TEST(ClientLabel, ProgramAndComputer) {
  struct Case {
    std::optional<std::string_view> argument0;
    std::optional<std::string_view> computer;
    std::string_view label;
  };
  // Just the last extension goes, so "tool.tar.gz" gives "tool.tar". The path "/" has no file name
  // and falls back to "zorvi", and the lone byte FF becomes U+FFFD.
  const std::vector<Case> cases = {
      {"/usr/local/bin/zorvi", "box", "zorvi on box"},
      {"zorvi.exe", " box \n", "zorvi on box"},
      {"./tool.tar.gz", "box", "tool.tar on box"},
      {"/opt/.hidden", "box", ".hidden on box"},
      {"/", "box", "zorvi on box"},
      {std::nullopt, "box", "zorvi on box"},
      {"zorvi", "", "zorvi"},
      {"zorvi", "   ", "zorvi"},
      {"zorvi", std::nullopt, "zorvi"},
      {"/bin/z\xffi", "b", "z\uFFFDi on b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_label(c.argument0, c.computer), c.label)
        << c.argument0.value_or("<none>") << " / " << c.computer.value_or("<none>");
  }
}

TEST(ClientLabel, EmptyComputerNameVariableMeansNoComputer) {
  testkit::ScopedEnv computer("COMPUTERNAME", "");
  // The label is the bare program name, which shows that the host name was not used in place of
  // the empty variable.
  EXPECT_EQ(computer_name(), "zorvi_platform_tests");
}

TEST(JoinUrl, OnlyPathsThatBeginWithASlash) {
  // Both trailing slashes go, and the one that begins the path is kept.
  EXPECT_EQ(join_url("http://a//", "/x"), "http://a/x");
  EXPECT_EQ(join_url("http://a", "/x"), "http://a/x");
  EXPECT_EQ(join_url("http://a/", "https://b/y"), "https://b/y");
  EXPECT_EQ(join_url("http://a/", ""), "");
  // A relative path without a leading slash counts as a finished link and is not joined.
  EXPECT_EQ(join_url("http://a/", "rel"), "rel");
}

TEST(StdinReader, OnlyForTerminals) {
  testkit::InputPipe pipe;
  // A pipe gets no reader, so no thread takes input that was meant for someone else.
  EXPECT_FALSE(spawn_stdin_reader(pipe.fd()).has_value());
  testkit::PseudoTerminal terminal;
  auto reader = spawn_stdin_reader(terminal.fd());
  ASSERT_TRUE(reader.has_value());
  terminal.type("\xff\n");  // not UTF-8: closed without a signal
  auto signal = reader->signal().wait_for(10s);
  ASSERT_FALSE(signal.has_value());
  // Tells a closed signal from a wait that ran out, which would also come back without a value.
  EXPECT_EQ(signal.error(), base::RecvError::Closed);
}

}  // namespace
}  // namespace zorvi::platform
