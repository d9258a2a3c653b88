/*
 * Runs `set_up` against a fake platform and a temporary home, with a scripted view in place of a
 * screen, and compares what the view recorded with the `SessionState` that comes back. The first
 * test follows one local session, from the texts shown to the order of the requests the platform
 * received. The second opens two sessions one after the other in a child process and reads from
 * the exit code which of them held a trace guard.
 */
#include "session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/uuid.h"
#include "session/test_view.h"
#include "testkit/fake_platform.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace zorvi::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedView;

// Sends standard output and standard error into a file while alive; `written` tells what
// reached them.
class CapturedStandardStreams {
 public:
  // The originals are duplicated before `dup2` replaces descriptors 1 and 2; the other way round
  // they would be lost and could not be put back.
  explicit CapturedStandardStreams(const fs::path& file) : file_(file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Covers a test that ends before `written` is called; after `written` it does nothing.
  ~CapturedStandardStreams() { restore(); }
  // Gives the streams back before reading, so a failed expectation that follows is printed to the
  // real output and not into the file.
  std::string written() {
    restore();
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void restore() {
    // A saved descriptor of -1 means the streams were already given back, so `written` followed by
    // the destructor restores them once.
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  fs::path file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST(SessionSetUp, PreparesTheSessionInOrderAndWritesNothingOutsideTheScreen) {
  testkit::TempHome home;
  testkit::FakePlatform fake;
  fake.server().on("GET", "/api/v1/me/history", [](const testkit::RecordedRequest&) {
    return testkit::reply_json(200, R"({"keeps":false})");
  });
  const fs::path folder = home.home() / "code" / "app";
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // `set_up` looks at the folder.
  std::ofstream(folder / "AGENTS.md") << "Be brief.\n";
  const platform::HttpClient client(fake.url(), std::string("tok"));
  const SessionContext context{folder, "Ada", fake.url(), "tok", std::nullopt};
  ScriptedView::Shown shown;
  std::optional<RemoteLinkStart> link_start;
  SessionParts parts;
  // Keeps a copy of what the link would be started with and returns a null port, so no real link
  // is needed.
  parts.remote_link = [&](const RemoteLinkStart& start, SessionView&) {
    link_start = start;
    return std::shared_ptr<screen::RemoteLinkPort>();
  };

  CapturedStandardStreams streams(home.root() / "streams");
  // The view is handed over, so its record is read through `shown`, which is declared before
  // `state` and so outlives the view's reference to it.
  SessionState state = set_up(std::make_unique<ScriptedView>(shown), SessionOrigin::Local, folder,
                              "zorvi-small", "u-1", client, context, parts);
  const std::string written = streams.written();
  EXPECT_EQ(written, "");

  EXPECT_EQ(shown.headers, std::vector<std::string>{"Ada|zorvi-small|~/code/app"});
  EXPECT_EQ(shown.modes, std::vector<int>{1});  // manual
  EXPECT_EQ(shown.budgets,
            (std::vector<std::optional<std::string>>{"$12.40 of $100.00"}));  // the fake's tile
  EXPECT_FALSE(state.journal->keeps());  // the portal's setting was applied
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(link_start);
  EXPECT_EQ(link_start->short_folder, "~/code/app");
  EXPECT_EQ(link_start->model, "zorvi-small");
  EXPECT_EQ(link_start->terminal_id, state.terminal_id);
  EXPECT_EQ(link_start->journal, state.journal);
  EXPECT_EQ(state.agent_settings.delegation_depth, 2u);  // the fake's allowance
  EXPECT_EQ(state.agent_settings.max_iterations, 30u);
  EXPECT_TRUE(state.system_prompt.ends_with("\n# Project\n\nProject folder: " + folder.string() +
                                            "\nTop-level entries: AGENTS.md\n\nStart of "
                                            "AGENTS.md:\nBe brief.\n"))
      << state.system_prompt;
  EXPECT_TRUE(base::Uuid::parse(state.run_id));
  // 36 characters is the hyphenated form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(state.run_id.size(), 36u);
  EXPECT_EQ(state.conversation_runs, std::vector<std::string>{state.run_id});
  EXPECT_NE(state.terminal_id, state.run_id);
  EXPECT_FALSE(state.idle_limit);
  EXPECT_TRUE(state.background);

  // The history sync came before the delegation request.
  std::vector<std::string> paths;
  for (const auto& r : fake.requests()) paths.push_back(r.path);
  const auto history = std::ranges::find(paths, "/api/v1/me/history");
  const auto delegation = std::ranges::find(paths, "/api/v1/me/delegation");
  // Both must be found before they are compared: a missing delegation request would give `end()`,
  // and a history request found anywhere would then pass as the earlier one.
  ASSERT_NE(history, paths.end());
  ASSERT_NE(delegation, paths.end());
  EXPECT_LT(history, delegation);
}

// Whether the first and the second session of one fresh process hold a trace guard, with
// OTEL_EXPORTER_OTLP_ENDPOINT set to `endpoint`: "{first}{second}" as 0 and 1.
std::string guards_of_two_sessions(std::optional<std::string> endpoint) {
  testkit::TempHome home;
  testkit::FakePlatform fake;
  testkit::ScopedEnv otlp("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint);
  const platform::HttpClient client(fake.url(), std::string("tok"));
  const SessionContext context{home.home(), "Ada", fake.url(), "tok", std::nullopt};
  ScriptedView::Shown shown;
  SetupLimits limits;
  limits.telemetry_shutdown = 100ms;
  std::string guards;
  for (int i = 0; i < 2; ++i) {
    // `state` is destroyed at the end of each round, so the first session is gone before the
    // second is set up. A 0 in second place therefore does not come from two sessions being alive
    // together.
    SessionState state = set_up(std::make_unique<ScriptedView>(shown), SessionOrigin::Local,
                                home.home(), "m", std::nullopt, client, context, {}, limits);
    guards += state.telemetry ? "1" : "0";
  }
  return guards;
}

// Logging is set up once per process, so each case runs in a process of its own.
TEST(SessionLogging, OnlyTheFirstSessionOfAProcessSetsUpTraceExportAndOnlyWithAnEndpoint) {
  // In this style each death test starts the test binary again instead of only forking, so the
  // child does not inherit this process's logging state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string guards = guards_of_two_sessions("http://127.0.0.1:9/v1/traces");
        std::_Exit(guards == "10" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        const std::string guards = guards_of_two_sessions("");  // empty counts as unset
        std::_Exit(guards == "00" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvi::session
