/*
 * Runs code_command from sign-in to session start against a fake platform and a temporary home,
 * and checks what the person is asked, what is requested and whether a session begins. A test
 * scripts the answers in the fixture, calls code(), then reads what the screen showed in shown_
 * and what the session received in the session_ fields. The fixture replaces the session's loop
 * with one that records its state and returns at once, so an empty session_model_ means the loop
 * was never reached. These records outlive a call to code(), so tests that start several times
 * either clear them or count across the starts.
 */
#include "session/session_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/sync/notify.h"
#include "platform/trusted_folders.h"
#include "session/model_choice.h"
#include "session/test_view.h"
#include "testkit/console_streams.h"
#include "testkit/fake_platform.h"
#include "testkit/held_answer.h"
#include "testkit/temp_home.h"

namespace zorvi::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedView;
using testkit::FakePlatform;

// Works in `folder` until destroyed.
class ScopedCurrentFolder {
 public:
  // The old folder is saved in the initializer, before the body changes it. The current folder
  // belongs to the whole process, so no other thread may rely on it meanwhile.
  explicit ScopedCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedCurrentFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

class CodeCommandTest : public ::testing::Test {
 protected:
  CodeCommandTest() {
    fs::create_directories(project_);
    // The stored token equals the one the platform requires, so the sign-in check passes without
    // the link flow unless a test changes one of them.
    config_.token = "stored";
    fake_.require_token("stored");
    start_.sign_in.console = {pipe_.fd(), &out_};
    start_.sign_in.open_browser = [](std::string_view) { return false; };
    start_.sign_in.second = 5ms;
    start_.limits.history_sync = 2000ms;
    // The scripts are copied when the screen opens: a test must fill them before code(), and each
    // start begins again from the full script. stops_ is shared instead, so a stop raised later
    // from another thread still reaches the open screen.
    start_.open_screen = [this]() -> platform::ClientResult<std::unique_ptr<SessionView>> {
      ++screens_opened_;
      auto view = std::make_unique<ScriptedView>(shown_);
      view->choices = choices_;
      view->models = models_;
      view->stops = stops_;
      return view;
    };
    // The values are copied out because the test looks at them after the session is over. The
    // token comes from the context, which code_command builds after signing in.
    start_.parts.loop = [this](SessionState& state) -> platform::ClientResult<void> {
      session_model_ = state.model;
      session_user_ = state.user_id;
      session_token_ = state.context->token;
      return {};
    };
  }

  // code_command takes its folder from the process's current one, so project_ decides where the
  // start happens.
  platform::ClientResult<void> code(std::optional<std::string> model = std::nullopt) {
    ScopedCurrentFolder here(project_);
    return code_command(model, fake_.url(), config_, start_);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  void trust_project() {
    // The canonical path is added because code_command looks the folder up in that form. A failed
    // assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(platform::TrustedFolders::load().add(fs::canonical(project_)));
  }

  // Declared before project_, whose initializer uses it.
  testkit::TempHome home_;
  fs::path project_ = home_.home() / "code" / "app";
  FakePlatform fake_;
  testkit::InputPipe pipe_{""};
  std::ostringstream out_;
  platform::CliConfig config_ = platform::default_config();
  CodeStart start_;
  // The views belong to code_command once opened, so what they show is kept here for the test to
  // read afterwards.
  ScriptedView::Shown shown_;
  // Positions in the trust question's options: 0 accepts, while 1 and nullopt both count as
  // leaving.
  std::deque<std::optional<std::size_t>> choices_;
  std::deque<std::optional<std::string>> models_;
  int screens_opened_ = 0;
  // Ctrl-C on every screen the start opens.
  std::shared_ptr<ScriptedView::StopLine> stops_ = std::make_shared<ScriptedView::StopLine>();
  std::optional<std::string> session_model_;
  std::optional<std::string> session_user_;
  std::optional<std::string> session_token_;
};

TEST_F(CodeCommandTest, AnUntrustedFolderIsAskedAboutOnceAndRemembered) {
  choices_ = {0};
  ASSERT_TRUE(code());
  ASSERT_EQ(shown_.questions, std::vector<std::string>{"Work in this folder?"});
  EXPECT_EQ(shown_.question_details[0],
            (std::vector<std::string>{"~/code/app",
                                      "ZORVI reads the files here, and asks before it changes",
                                      "a file or runs a command."}));
  EXPECT_EQ(session_model_, "zorvi-small");  // the platform's default
  EXPECT_EQ(session_user_, "u-1");

  // choices_ still holds the accepting answer, so a second question would pass unnoticed; the
  // empty question list is what proves the folder was remembered.
  shown_ = {};
  ASSERT_TRUE(code());
  EXPECT_TRUE(shown_.questions.empty());
  EXPECT_EQ(shown_.headers, std::vector<std::string>{"Ada Lovelace|zorvi-small|~/code/app"});
}

TEST_F(CodeCommandTest, TheFolderIsComparedInItsCanonicalFormAndSubFoldersAreAskedAgain) {
  trust_project();
  const fs::path link = home_.home() / "link";
  fs::create_directory_symlink(project_, link);
  project_ = link;
  ASSERT_TRUE(code());
  EXPECT_TRUE(shown_.questions.empty());

  // Trust covers the exact folder: "sub" lies inside the trusted one and still brings up one
  // question.
  project_ = fs::canonical(link) / "sub";
  fs::create_directories(project_);
  ASSERT_TRUE(code());
  EXPECT_EQ(shown_.questions.size(), 1u);
}

TEST_F(CodeCommandTest, LeavingTheTrustPromptStartsNothing) {
  const std::optional<std::size_t> answers[] = {1, std::nullopt};
  for (const auto& answer : answers) {
    shown_ = {};
    session_model_.reset();
    choices_ = {answer};
    ASSERT_TRUE(code());
    EXPECT_EQ(shown_.notes, std::vector<std::string>{std::string(kNotStarted)});
    EXPECT_FALSE(session_model_);
    // Loaded afresh, so this checks that leaving stored nothing.
    EXPECT_FALSE(platform::TrustedFolders::load().contains(fs::canonical(project_)));
  }
}

TEST_F(CodeCommandTest, AFolderThatCannotBeRememberedIsAskedAgainNextTime) {
  // A file where the configuration folder should be.
  fs::create_directories(home_.config());
  std::ofstream(home_.config() / "zorvi-cli") << "not a folder";
  // One answer per start is enough, since each screen gets its own copy of the script.
  choices_ = {0, 0};
  ASSERT_TRUE(code());
  ASSERT_EQ(shown_.notes.size(), 1u);
  // The rest of the note is the error's own message, so only the fixed beginning is compared.
  EXPECT_TRUE(shown_.notes[0].starts_with("(this folder will be asked about again next time: "))
      << shown_.notes[0];
  EXPECT_EQ(session_model_, "zorvi-small");  // the session started all the same
  ASSERT_TRUE(code());
  // shown_ was not cleared in between, so 2 means one question from each start.
  EXPECT_EQ(shown_.questions.size(), 2u);
}

TEST_F(CodeCommandTest, ARefusedTokenLeadsToSignInBeforeAnyScreen) {
  trust_project();
  config_.token = "expired";
  fake_.require_token("fresh");
  FakePlatform::DeviceLink link;
  link.interval = 1;
  fake_.device_link(link);
  fake_.approve_device("fresh");
  ASSERT_TRUE(code());
  EXPECT_EQ(config_.token, "fresh");
  EXPECT_EQ(session_token_, "fresh");
  EXPECT_NE(out_.str().find("Logged in as ada. Token saved."), std::string::npos) << out_.str();
  const auto requests = paths();
  // Fatal, because the lines below index into the list.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0], "GET /api/v1/me");
  EXPECT_EQ(requests[1], "POST /auth/device/start");
}

TEST_F(CodeCommandTest, ASignInFailureEndsTheCommandWithoutAScreen) {
  fake_.server().on("GET", "/api/v1/me",
                    [](const testkit::RecordedRequest&) { return testkit::reply(500, "boom"); });
  auto result = code();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status(), 500);
  // The screen is opened only after the sign-in check succeeds.
  EXPECT_EQ(screens_opened_, 0);
}

TEST_F(CodeCommandTest, ModelChoiceFollowsTheRunningModels) {
  trust_project();
  struct Case {
    std::string_view answer;
    std::optional<std::string> picked;  // what the picker answers
    std::optional<std::string> want;
    bool picker_shown;
    bool problem_shown;
  };
  // In order: no model is a problem, a single one is taken unasked, two bring up the picker,
  // leaving the picker starts nothing, and a default wins even when it is not in the list.
  const Case cases[] = {
      {R"({"models":[],"default":null})", {}, std::nullopt, false, true},
      {R"({"models":[{"id":"only","workers":1}]})", {}, "only", false, false},
      {R"({"models":[{"id":"a","workers":1},{"id":"b","workers":2}]})", "b", "b", true, false},
      {R"({"models":[{"id":"a","workers":1},{"id":"b","workers":2}]})", std::nullopt, std::nullopt,
       true, false},
      {R"({"models":[{"id":"a","workers":1}],"default":"elsewhere"})",
       {},
       "elsewhere",
       false,
       false},
  };
  for (const auto& c : cases) {
    shown_ = {};
    session_model_.reset();
    models_ = {c.picked};
    const std::string answer(c.answer);
    fake_.server().on("GET", "/api/v1/me/models", [answer](const testkit::RecordedRequest&) {
      return testkit::reply_json(200, answer);
    });
    // Success is expected in the cases without a model too: code_command returns normally when
    // none is settled.
    ASSERT_TRUE(code()) << c.answer;
    EXPECT_EQ(session_model_, c.want) << c.answer;
    EXPECT_EQ(!shown_.model_pickers.empty(), c.picker_shown) << c.answer;
    EXPECT_EQ(shown_.problems, c.problem_shown
                                   ? std::vector<std::string>{std::string(kNoModelsRunning)}
                                   : std::vector<std::string>{})
        << c.answer;
  }
}

TEST_F(CodeCommandTest, ANamedModelIsUsedWithoutAskingThePlatform) {
  trust_project();
  ASSERT_TRUE(code("not-running"));
  EXPECT_EQ(session_model_, "not-running");
  for (const auto& path : paths()) EXPECT_NE(path, "GET /api/v1/me/models");
}

TEST_F(CodeCommandTest, AModelsFailureEndsTheCommandAndASecondAccountFailureIsIgnored) {
  trust_project();
  int me_calls = 0;
  // The first call is the sign-in check and must pass; the later one only fetches the user id, so
  // its 503 leaves the id empty and the session still starts.
  fake_.server().on("GET", "/api/v1/me", [&me_calls](const testkit::RecordedRequest&) {
    if (++me_calls == 1) return testkit::reply_json(200, FakePlatform::kMe);
    return testkit::reply(503, "later");
  });
  ASSERT_TRUE(code());
  EXPECT_EQ(session_model_, "zorvi-small");
  EXPECT_FALSE(session_user_);

  fake_.server().on("GET", "/api/v1/me", [](const testkit::RecordedRequest&) {
    return testkit::reply_json(200, FakePlatform::kMe);
  });
  fake_.server().on("GET", "/api/v1/me/models",
                    [](const testkit::RecordedRequest&) { return testkit::reply(403, "no"); });
  auto result = code();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status(), 403);
}

// Ctrl-C while the start waits on the platform, at any of its waits until the session first
// waits for a request, ends the start as leaving the trust question does: the note, success, and
// no session.
TEST_F(CodeCommandTest, CtrlCWhileTheStartWaitsEndsIt) {
  trust_project();
  struct Case {
    std::string_view path;
    int held_call;  // the route's call (from 1) that is held
    std::string_view answer;
  };
  const Case cases[] = {
      {"/api/v1/me/models", 1, FakePlatform::kModels},
      {"/api/v1/me", 2, FakePlatform::kMe},  // the first is the sign-in check
      {"/api/v1/me/history", 1, FakePlatform::kHistory},
      {"/api/v1/me/delegation", 1, FakePlatform::kDelegation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    shown_ = {};
    session_model_.reset();
    // Shared with the route's handler, which holds its own references and so does not depend on
    // this iteration's locals.
    auto held = std::make_shared<testkit::HeldAnswer>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    fake_.server().on("GET", std::string(c.path),
                      [held, calls, c](const testkit::RecordedRequest&) {
                        // For "/api/v1/me" with held_call 2, the sign-in check is answered at once
                        // and the user id request is held.
                        if (++*calls == c.held_call) held->hold();
                        return testkit::reply_json(200, c.answer);
                      });
    base::Notify ended;
    // The stop is raised only after the held request has arrived, so the start is certain to be
    // waiting on that route.
    base::Task ctrl_c("ctrl-c", [stops = stops_, held, &ended] {
      if (!held->wait_arrived()) return;
      stops->raise();
      // A start that goes on waiting gets its answer in the end: the test fails, not hangs.
      if (!ended.wait_for(10s)) held->release();
    });
    ASSERT_TRUE(code());
    // Ends the helper's wait early, so a passing case does not take the full 10 seconds.
    ended.notify_one();
    held->release();
    EXPECT_EQ(shown_.notes, std::vector<std::string>{std::string(kNotStarted)});
    EXPECT_FALSE(session_model_);  // the session's loop never began
    // Puts back a plain answer, so the next case is held at its own route only.
    fake_.server().on("GET", std::string(c.path), testkit::reply_json(200, c.answer));
  }
}

}  // namespace
}  // namespace zorvi::session
