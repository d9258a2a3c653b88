// The coding session's start as a person meets it on a terminal: the trust prompt, signing in
// when the stored token is refused, the model choice, and `login` going on into the session.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/held_answer.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/terminal_run.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionStartTest : public ZorviTest {
 protected:
  void SetUp() override { sign_in_config("stored"); }

  TerminalRun start(const std::vector<std::string>& args = {}) const {
    return TerminalRun(args, home_.home(),
                       {"ZORVI_SCREEN=inline", "NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm",
                        "BROWSER=" + browser_});
  }
  // The session on the inline screen in `folder`, its files limited to `file_size_limit` bytes.
  TerminalRun start_in(const fs::path& folder, rlim_t file_size_limit = RLIM_INFINITY) const {
    return TerminalRun({}, folder,
                       {"ZORVI_SCREEN=inline", "NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm",
                        "BROWSER=" + browser_},
                       {}, file_size_limit);
  }
  TerminalRun start_full_screen() const {
    return TerminalRun({}, home_.home(),
                       {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm", "BROWSER=" + browser_});
  }
  fs::path trusted_file() const { return home_.config() / "zorvi-cli" / "trusted-folders"; }
  void trust_home() const {
    fs::create_directories(trusted_file().parent_path());
    std::ofstream(trusted_file()) << fs::canonical(home_.home()).string() << "\n";
  }
  void models(std::string json) {
    platform_.server().on("GET", "/api/v1/me/models", [json](const testkit::RecordedRequest&) {
      return testkit::reply_json(200, json);
    });
  }
  int count(std::string_view method, std::string_view path) const {
    int n = 0;
    for (const auto& r : platform_.requests()) n += r.method == method && r.path == path;
    return n;
  }
};

TEST_F(SessionStartTest, AnUntrustedFolderIsAskedAboutAndRemembered) {
  {
    TerminalRun run = start();
    ASSERT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
    ASSERT_TRUE(run.wait_for_keys()) << run.shown();
    run.type("1");
    EXPECT_TRUE(run.wait_for("zorvi-small")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  EXPECT_EQ(testkit::read_file(trusted_file()), fs::canonical(home_.home()).string() + "\n");
  // Asked once: the next start goes straight on.
  TerminalRun again = start();
  EXPECT_TRUE(again.wait_for("zorvi-small")) << again.shown();
  again.leave();
  EXPECT_EQ(again.wait_exit(), 0) << again.shown();
  EXPECT_EQ(again.shown().find("Work in this folder?"), std::string::npos) << again.shown();
  EXPECT_NE(again.shown().find("zorvi-small"), std::string::npos) << again.shown();
}

// A FIFO in the place of the trusted-folders file, read by nobody or held by a process that never
// reads it: "yes" cannot be remembered, and says so at once instead of holding the session (which
// nothing but a signal would end) or writing into the pipe. The session goes on.
TEST_F(SessionStartTest, ATrustedFoldersFileThatIsAFifoIsNotWrittenAndTheSessionGoesOn) {
  fs::create_directories(trusted_file().parent_path());
  ASSERT_EQ(::mkfifo(trusted_file().c_str(), 0600), 0);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a reader that never reads" : "no reader");
    std::optional<testkit::IdleFifoReader> reader;
    if (held) reader.emplace(trusted_file());
    TerminalRun run = start();
    ASSERT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
    ASSERT_TRUE(run.wait_for_keys()) << run.shown();
    run.type("1");
    if (!run.wait_for("(this folder will be asked about again next time: failed to write")) {
      ADD_FAILURE() << "no note that the folder is not remembered\n" << run.shown();
      continue;  // zorvi is ended with the run
    }
    EXPECT_TRUE(run.wait_for("not a regular file)")) << run.shown();
    EXPECT_TRUE(run.wait_for("zorvi-small")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    EXPECT_TRUE(fs::is_fifo(trusted_file()));
    if (reader) {
      EXPECT_EQ(reader->take(), "");
    }
  }
}

// On a full disk "Yes, work here" cannot be remembered, and no part of the folder is: the note
// says the folder will be asked about again, and the folder above it, which the cut of its line
// that fitted would name, is still asked about.
TEST_F(SessionStartTest, AYesThatTheDiskHasNoRoomForTrustsNoOtherFolder) {
  const fs::path parent = fs::canonical(home_.home()) / "work";
  const fs::path project = parent / "project";
  fs::create_directories(project);
  testkit::write_file(trusted_file(), "/elsewhere\n");
  // Room for the parent folder and the separator after it, not for the rest of the line.
  const rlim_t limit = fs::file_size(trusted_file()) + parent.string().size() + 1;
  {
    TerminalRun run = start_in(project, limit);
    ASSERT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
    ASSERT_TRUE(run.wait_for_keys()) << run.shown();
    run.type("1");
    EXPECT_TRUE(run.wait_for("(this folder will be asked about again next time: failed to write"))
        << run.shown();
    EXPECT_TRUE(run.wait_for("File too large)")) << run.shown();
    EXPECT_TRUE(run.wait_for("zorvi-small")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  EXPECT_EQ(testkit::read_file(trusted_file()), "/elsewhere\n");
  TerminalRun above = start_in(parent);
  EXPECT_TRUE(above.wait_for("Work in this folder?")) << above.shown();
}

// The trust question on the full screen: answered there, the session goes on to its prompt, and
// leaving it gives the terminal back as it was: the alternate screen left, its normal settings.
TEST_F(SessionStartTest, TheFullScreenAsksTheTrustPromptAndGivesTheTerminalBack) {
  TerminalRun run = start_full_screen();
  ASSERT_TRUE(run.wait_for("\x1b[?1049h")) << run.shown();  // the alternate screen
  ASSERT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
  run.type("1");
  EXPECT_TRUE(run.wait_for_full_screen_prompt()) << run.shown();
  EXPECT_TRUE(fs::exists(trusted_file()));
  EXPECT_FALSE(cooked(run.settings()));  // the screen reads keys one by one
  run.type("/exit\r");
  EXPECT_TRUE(run.wait_for("\x1b[?1049l")) << run.shown();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_TRUE(cooked(run.settings()));
}

// The largest console a terminal can report, from the start or by a resize while a request is
// being typed: the full screen draws it, keeps every key typed on the way, and the session ends
// well.
TEST_F(SessionStartTest, TheFullScreenLivesThroughTheLargestConsole) {
  trust_home();
  for (const bool from_start : {true, false}) {
    SCOPED_TRACE(from_start ? "from the start" : "by a resize");
    TerminalSetup setup;
    if (from_start) setup.columns = setup.rows = 65535;
    TerminalRun run({}, home_.home(), {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm"}, {},
                    RLIM_INFINITY, setup);
    // What the terminal showed last: a frame of the largest console is megabytes long.
    const auto last_shown = [&run] {
      return run.shown().substr(run.shown().size() -
                                std::min<std::size_t>(run.shown().size(), 4000));
    };
    ASSERT_TRUE(run.wait_for_full_screen_prompt()) << last_shown();
    run.type("fix ");
    ASSERT_TRUE(run.wait_for("› fix")) << last_shown();
    if (!from_start) run.resize(65535, 65535);
    run.type("the build");
    EXPECT_TRUE(run.wait_for("› fix the build")) << last_shown();
    run.type("\x15/exit\r");
    EXPECT_EQ(run.wait_exit(), 0) << last_shown();
    EXPECT_EQ(run.shown().find("crashed"), std::string::npos) << last_shown();
  }
}

TEST_F(SessionStartTest, AnErrorAfterTheScreenOpenedIsPrintedOnTheGivenBackTerminal) {
  trust_home();
  platform_.server().on("GET", "/api/v1/me/models", [](const testkit::RecordedRequest&) {
    return testkit::reply(403, "not yours");
  });
  TerminalRun run = start_full_screen();
  ASSERT_TRUE(run.wait_for("\x1b[?1049h")) << run.shown();
  ASSERT_TRUE(run.wait_for("\x1b[?1049l")) << run.shown();
  EXPECT_TRUE(run.wait_for("zorvi: Server error 403: not yours")) << run.shown();
  EXPECT_EQ(run.wait_exit(), 1);
}

TEST_F(SessionStartTest, EnterOnTheTrustPromptLeavesWithoutASession) {
  TerminalRun run = start();
  ASSERT_TRUE(run.wait_for("No, leave")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  run.type("\r");
  EXPECT_TRUE(
      run.wait_for("Not started. Go to the project folder ZORVI should work on and run "
                   "zorvi there."))
      << run.shown();
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(trusted_file()));
  EXPECT_EQ(count("GET", "/api/v1/me/models"), 0);
}

// Ctrl-C while the start waits on the platform (the model list, the history check of the
// session's set-up) ends the start at once, as leaving the trust question does, on both screens:
// the note, the terminal given back, success. Each answer is held until the test lets it go.
TEST_F(SessionStartTest, CtrlCWhileTheStartWaitsEndsItAtOnce) {
  trust_home();
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/v1/me/models", std::string(testkit::FakePlatform::kModels)},
      {"/api/v1/me/history", std::string(testkit::FakePlatform::kHistory)},
  };
  for (const Case& c : cases) {
    for (const bool full_screen : {false, true}) {
      SCOPED_TRACE(c.path + (full_screen ? " on the full screen" : " on the inline screen"));
      platform_.server().clear_requests();
      auto held = std::make_shared<testkit::HeldAnswer>();
      platform_.server().on("GET", c.path,
                            [held, answer = c.answer](const testkit::RecordedRequest&) {
                              held->hold();
                              return testkit::reply_json(200, answer);
                            });
      TerminalRun run = full_screen ? start_full_screen() : start();
      ASSERT_TRUE(held->wait_arrived(wait_limit())) << run.shown();
      run.type("\x03");
      // The start ends, and the program with it, while the answer is still held: the call is
      // cut, not timed out (its time-out is minutes away).
      EXPECT_TRUE(
          run.wait_shown("Not started. Go to the project folder ZORVI should work on and "
                         "run zorvi there."))
          << run.shown();
      const int code = run.wait_exit();
      held->release();
      EXPECT_EQ(code, 0) << run.shown();
      EXPECT_TRUE(cooked(run.settings()));
      EXPECT_EQ(count("GET", "/api/v1/me/delegation"), 0);  // the set-up went no further
      platform_.server().on("GET", c.path, testkit::reply_json(200, c.answer));
    }
  }
}

// Keys typed on the full screen while the session still starts are its first request prompt's, in
// the order typed: "/exit" and its Enter, typed while the start waits on the platform (held until
// the keys are in), end the session once the prompt opens. A model question that opens first is
// answered only by the key pressed once it shows, and the line waits for the prompt after it.
// Nothing says that ZORVI works meanwhile, as nothing does.
TEST_F(SessionStartTest, KeysTypedWhileTheFullScreenStartsAreTheFirstPromptsKeys) {
  trust_home();
  struct Case {
    std::string path;
    std::string answer;
    bool asks_for_the_model;
  };
  const Case cases[] = {
      {"/api/v1/me/history", std::string(testkit::FakePlatform::kHistory), false},
      {"/api/v1/me/models",
       R"({"models":[{"id":"alpha","workers":1},{"id":"beta-large","workers":3}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = std::make_shared<testkit::HeldAnswer>();
    platform_.server().on("GET", c.path,
                          [held, answer = c.answer](const testkit::RecordedRequest&) {
                            held->hold();
                            return testkit::reply_json(200, answer);
                          });
    TerminalRun run = start_full_screen();
    ASSERT_TRUE(held->wait_arrived(wait_limit())) << run.shown();
    run.type("/exit\r");
    // Taken while the start still waits: the line shows in the input box.
    const bool taken = run.wait_for("› /exit");
    held->release();
    ASSERT_TRUE(taken) << run.shown();
    if (c.asks_for_the_model) {
      ASSERT_TRUE(run.wait_for("Choose a model")) << run.shown();
      run.type("2");
      // The header names the model chosen (the chooser lists both as "beta-large   3 places").
      EXPECT_TRUE(run.wait_for("model beta-large")) << run.shown();
    }
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    EXPECT_EQ(run.shown().find("ZORVI is working"), std::string::npos) << run.shown();
    platform_.server().on("GET", c.path, testkit::reply_json(200, c.answer));
  }
}

// A line typed before the trust question shows (the sign-in check held until its echo is in) is
// no answer to it, on either screen: the question is answered by the key pressed once it shows,
// and the line is the first request once the request prompt opens.
TEST_F(SessionStartTest, ALineTypedBeforeTheTrustQuestionIsTheFirstRequest) {
  platform_.script({"Final Answer: Here they are."});
  const auto asked = [this] {
    return std::ranges::count_if(platform_.predict_calls(), [](const testkit::PredictCall& call) {
      return call.input == "list the files";
    });
  };
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    const auto asked_before = asked();
    platform_.server().clear_requests();
    auto held = std::make_shared<testkit::HeldAnswer>();
    platform_.server().on("GET", "/api/v1/me", [held](const testkit::RecordedRequest&) {
      held->hold();
      return testkit::reply_json(200, testkit::FakePlatform::kMe);
    });
    TerminalRun run = full_screen ? start_full_screen() : start();
    ASSERT_TRUE(held->wait_arrived(wait_limit())) << run.shown();
    run.type("list the files\r");
    const bool echoed = run.wait_for("list the files\r\n");  // the terminal's own mode has it
    held->release();
    ASSERT_TRUE(echoed) << run.shown();
    ASSERT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
    if (!full_screen) {
      ASSERT_TRUE(run.wait_for_keys()) << run.shown();
    }
    run.type("1");
    EXPECT_TRUE(run.wait_until([&] { return asked() > asked_before; })) << run.shown();
    EXPECT_EQ(run.shown().find("Not started."), std::string::npos) << run.shown();
    if (full_screen) {
      run.leave_full_screen();
    } else {
      run.leave();
    }
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    fs::remove(trusted_file());
    platform_.script({"Final Answer: Here they are."});
  }
}

TEST_F(SessionStartTest, ARefusedTokenLeadsToSignInFirst) {
  trust_home();
  platform_.require_token("fresh");
  testkit::FakePlatform::DeviceLink link;
  link.interval = 1;
  platform_.device_link(link);
  platform_.approve_device("fresh");
  TerminalRun run = start();
  EXPECT_TRUE(run.wait_for("WXYZ-1234")) << run.shown();
  EXPECT_TRUE(run.wait_for("Logged in as ada. Token saved.")) << run.shown();
  EXPECT_TRUE(run.wait_for("zorvi-small")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_NE(read_config().find("token = \"fresh\""), std::string::npos) << read_config();
}

TEST_F(SessionStartTest, AfterSigningInTheFirstKeyReachesTheTrustPrompt) {
  platform_.require_token("fresh");
  testkit::FakePlatform::DeviceLink link;
  link.interval = 1;
  platform_.device_link(link);
  platform_.approve_device("fresh");
  TerminalRun run = start();
  ASSERT_TRUE(run.wait_for("Logged in as ada. Token saved.")) << run.shown();
  ASSERT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  run.type("1");
  EXPECT_TRUE(run.wait_for("zorvi-small")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_TRUE(fs::exists(trusted_file()));
}

TEST_F(SessionStartTest, NoRunningModelEndsWithTheProblem) {
  trust_home();
  models(R"({"models":[]})");
  TerminalRun run = start();
  EXPECT_TRUE(run.wait_for("No models are running right now. Try again in a few minutes."))
      << run.shown();
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(count("GET", "/api/v1/me/history"), 0);  // no session was set up
}

TEST_F(SessionStartTest, TheOnlyRunningModelIsTakenWithoutAQuestion) {
  trust_home();
  models(R"({"models":[{"id":"solo-7b","workers":1}]})");
  TerminalRun run = start();
  EXPECT_TRUE(run.wait_for("solo-7b")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(run.shown().find("Choose a model"), std::string::npos) << run.shown();
  EXPECT_EQ(count("GET", "/api/v1/me/history"), 1);
  EXPECT_EQ(count("GET", "/api/v1/me/delegation"), 1);
}

TEST_F(SessionStartTest, SeveralRunningModelsArePutToThePerson) {
  trust_home();
  models(R"({"models":[{"id":"alpha","workers":1},{"id":"beta-large","workers":3}]})");
  TerminalRun run = start();
  ASSERT_TRUE(run.wait_for("Choose a model")) << run.shown();
  EXPECT_TRUE(run.wait_for("3 places")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  run.type("2\r");
  EXPECT_TRUE(run.wait_for("beta-large")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

TEST_F(SessionStartTest, EverythingTheSessionSendsGoesToTheServerOfThisRun) {
  trust_home();
  // The stored server does not listen; --server names the platform for this run only.
  write_config("server_url = \"http://127.0.0.1:9\"\ntoken = \"stored\"\n");
  TerminalRun run = start({"--server", platform_.url()});
  EXPECT_TRUE(run.wait_for("zorvi-small")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(count("GET", "/api/v1/me"), 2);
  EXPECT_EQ(count("GET", "/api/v1/me/history"), 1);
  EXPECT_EQ(count("GET", "/api/v1/me/delegation"), 1);
  EXPECT_EQ(count("GET", "/api/v1/me/budget/overview"), 1);
  EXPECT_NE(read_config().find("127.0.0.1:9"), std::string::npos);  // not changed
}

TEST_F(SessionStartTest, LoginGoesOnIntoTheSession) {
  sign_in_config("");
  TerminalRun run = start({"login", "--password"});
  ASSERT_TRUE(run.wait_for("Username or email: ")) << run.shown();
  run.type("ada\r");
  ASSERT_TRUE(run.wait_for("Password: ")) << run.shown();
  run.type("correct horse\r");
  EXPECT_TRUE(run.wait_for("Logged in as ada. Token saved.")) << run.shown();
  EXPECT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  run.type("2");
  EXPECT_TRUE(run.wait_for("Not started.")) << run.shown();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

}  // namespace
}  // namespace zorvi::e2e
