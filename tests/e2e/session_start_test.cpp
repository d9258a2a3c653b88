// The coding session's start as a person meets it on a terminal: the trust prompt, signing in
// when the stored token is refused, the model choice, and `login` going on into the session.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/files.h"
#include "tests/e2e/harness.h"

extern char** environ;

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// zorvi running on a pseudo-terminal of 100 x 30 (its standard input, output and error), in its
// own session with the terminal as its controlling terminal.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const fs::path& folder,
              const std::vector<std::string>& extra_env) {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    int terminal = -1;
    if (::openpty(&main_, &terminal, nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty");
    }
    ::fcntl(main_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv_text = {ZORVI_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string where = folder.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(terminal, TIOCSCTTY, 0);
      ::dup2(terminal, 0);
      ::dup2(terminal, 1);
      ::dup2(terminal, 2);
      if (terminal > 2) ::close(terminal);
      if (::chdir(where.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(terminal);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(main_);
  }

  // Reads what the terminal shows until `text` appears after what earlier waits found (true), or
  // zorvi stops writing.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t at;
    while ((at = shown_.find(text, from_)) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    from_ = at + text.size();
    return true;
  }
  // Waits until zorvi reads keys itself (it then turns bracketed paste on): keys typed earlier
  // would be discarded when it takes the terminal.
  bool wait_for_keys() { return wait_for("\x1b[?2004h"); }
  void type(std::string_view keys) const {
    if (::write(main_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      throw std::runtime_error("typing");
    }
  }
  // Reads to the end and answers the exit code (-1 when zorvi did not end in time).
  int wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& shown() const { return shown_; }

 private:
  // False at the end of output or at the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd fd{main_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(main_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: every holder of the terminal side has closed it
    shown_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int main_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string shown_;
  std::size_t from_ = 0;
};

class SessionStartTest : public ZorviTest {
 protected:
  void SetUp() override { sign_in_config("stored"); }

  TerminalRun start(const std::vector<std::string>& args = {}) const {
    return TerminalRun(args, home_.home(),
                       {"ZORVI_SCREEN=inline", "NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm",
                        "BROWSER=" + browser_});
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
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  EXPECT_EQ(os::read_file(trusted_file()).value_or(""),
            fs::canonical(home_.home()).string() + "\n");
  // Asked once: the next start goes straight on.
  TerminalRun again = start();
  EXPECT_EQ(again.wait_exit(), 0) << again.shown();
  EXPECT_EQ(again.shown().find("Work in this folder?"), std::string::npos) << again.shown();
  EXPECT_NE(again.shown().find("zorvi-small"), std::string::npos) << again.shown();
}

TEST_F(SessionStartTest, TheFullScreenAsksTheTrustPromptAndGivesTheTerminalBack) {
  TerminalRun run = start_full_screen();
  ASSERT_TRUE(run.wait_for("\x1b[?1049h")) << run.shown();  // the alternate screen
  ASSERT_TRUE(run.wait_for("Work in this folder?")) << run.shown();
  run.type("1");
  EXPECT_TRUE(run.wait_for("\x1b[?1049l")) << run.shown();  // left again
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_TRUE(fs::exists(trusted_file()));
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
  EXPECT_TRUE(run.wait_for("beta-large", 30s)) << run.shown();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

TEST_F(SessionStartTest, EverythingTheSessionSendsGoesToTheServerOfThisRun) {
  trust_home();
  // The stored server does not listen; --server names the platform for this run only.
  write_config("server_url = \"http://127.0.0.1:9\"\ntoken = \"stored\"\n");
  TerminalRun run = start({"--server", platform_.url()});
  EXPECT_TRUE(run.wait_for("zorvi-small")) << run.shown();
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
