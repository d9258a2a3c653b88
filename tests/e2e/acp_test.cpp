// `zorvi acp` as an editor runs it: the ACP client SDK drives a session against the fake
// platform's scripted model; malformed input; a session without threads; the sign-in check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"
#include "os/process.h"
#include "testkit/fake_server.h"
#include "testkit/unprivileged.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;

// Holds the session's model list until the editor releases it, so a start is slow for as long as
// the test needs.
struct StartGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    // The bound only keeps a broken test from hanging the server; the editor releases it.
    cv.wait_for(lock, scaled(std::chrono::minutes(2)), [&] { return open; });
  }
};

class AcpTest : public ZorviTest {
 protected:
  ~AcpTest() override { gate_->release(); }

  std::shared_ptr<StartGate> gate_ = std::make_shared<StartGate>();
};

// Every line is one JSON-RPC 2.0 object; gives the lines.
std::vector<std::string> protocol_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(value.is_object() && value.value("jsonrpc", "") == "2.0") << line;
    lines.push_back(line);
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return lines;
}

TEST_F(AcpTest, AnEditorDrivesASessionThroughTheClientSdk) {
  const fs::path sdk = fs::path(ZORVI_SOURCE_DIR) / "tests" / "mcp_peer" / "node_modules" /
                       "@agentclientprotocol" / "sdk" / "package.json";
  const auto node = os::find_program("node");
  if (!node || !fs::exists(sdk)) {
    FAIL() << "node or the ACP client SDK is missing; run scripts/setup.sh";
  }
  sign_in_config("t");
  platform_.server().on("GET", "/api/v1/me/models",
                        [gate = gate_](const testkit::RecordedRequest&) {
                          gate->wait();
                          return testkit::reply_json(200, testkit::FakePlatform::kModels);
                        });
  platform_.server().on("POST", "/test/release-start",
                        [gate = gate_](const testkit::RecordedRequest&) {
                          gate->release();
                          return testkit::reply_json(200, "{}");
                        });
  // Each turn first asks whether the model can answer at once; "WORK" says it cannot.
  platform_.script({
      "WORK",
      "Thought: change the notes.\nAction: edit_file\nAction Input: "
      R"({"path": "notes.txt", "old_text": "hi", "new_text": "hello"})",
      "Thought: check.\nAction: run\nAction Input: {\"command\": \"touch ran.txt\"}",
      "Thought: done.\nFinal Answer: Notes written.",
      "WORK",
      "Thought: again.\nAction: run\nAction Input: {\"command\": \"touch ran.txt\"}",
      "Final Answer: ok",
  });
  const fs::path project = home_.home() / "project";
  fs::create_directories(project);
  std::ofstream(project / "notes.txt") << "hi";

  os::ProcessSpec spec{
      .argv = {node->string(),
               (fs::path(ZORVI_SOURCE_DIR) / "tests" / "mcp_peer" / "acp_editor.mjs").string(),
               ZORVI_BINARY, platform_.url(), project.string()},
      .folder = project,
      .env = {{"LC_ALL", "C.UTF-8"}},
  };
  auto editor = os::Process::spawn(spec);
  ASSERT_TRUE(editor) << editor.error().message();
  auto output = editor->collect(1 << 22, deadline_after(std::chrono::minutes(3)));
  ASSERT_TRUE(output) << output.error().message();
  std::string calls;
  for (const auto& call : platform_.predict_calls())
    calls += "--- model call:\n" + call.input + "\n";
  EXPECT_EQ(output->status.code, 0) << output->err.bytes << output->out.bytes << calls;
  // Nothing of the editor's session went to the portal's Terminal page.
  for (const auto& request : platform_.requests()) {
    EXPECT_EQ(request.path.find("/terminals"), std::string::npos) << request.path;
  }
  // The editor's "/mode auto" was the session's own command, never a request for the model.
  for (const auto& call : platform_.predict_calls()) {
    for (const auto& message : call.messages)
      EXPECT_EQ(message.content.find("/mode auto"), std::string::npos) << calls;
    EXPECT_EQ(call.input.find("/mode auto"), std::string::npos) << calls;
  }
}

TEST_F(AcpTest, MalformedInputGetsProtocolErrorsAndNothingElseReachesStandardOutput) {
  sign_in_config("t");
  const Result r =
      zorvi({"acp"},
            "not json\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"session/fork\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/new\",\"params\":{\"cwd\":[]}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/prompt\",\"params\":7}\n"
            "[\"batch\"]\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"initialize\"}");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      protocol_lines(r.out),
      (std::vector<std::string>{
          R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32602,"message":"session/new needs cwd"},"id":2,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32602,"message":"no such session"},"id":3,"jsonrpc":"2.0"})",
          R"({"id":4,"jsonrpc":"2.0","result":{"agentCapabilities":{},"authMethods":[],"protocolVersion":1}})",
      }));
}

// A cwd that is no folder is refused as an invalid parameter, naming why, and no session starts:
// the system would read "{project}\0/etc" as the project itself, and a file as the folder gives a
// session whose every edit fails. A folder that does not exist is an I/O error naming the cwd as
// sent. Nothing beyond the start's sign-in check reaches the platform.
TEST_F(AcpTest, ACwdThatIsNoFolderStartsNothing) {
  sign_in_config("t");
  const fs::path project = home_.home() / "project";
  fs::create_directories(project);
  std::ofstream(project / "README.md") << "hello";
  const auto session_new = [](int id, const std::string& cwd) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "session/new"},
                          {"params", {{"cwd", cwd}}}}
               .dump() +
           "\n";
  };
  const std::string folder = fs::canonical(project).string();
  const Result r =
      zorvi({"acp"}, session_new(1, folder + std::string("\0/etc", 5)) +
                         session_new(2, folder + "/README.md") + session_new(3, folder + "/nope"));
  EXPECT_EQ(r.code, 0) << r.err;
  const auto refused = [&](int id, const std::string& message, int code = -32602) {
    return nlohmann::json{
        {"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}}
        .dump();
  };
  EXPECT_EQ(protocol_lines(r.out),
            (std::vector<std::string>{
                refused(1, "session/new cwd \"" + folder +
                               "\\0/etc\" cannot be used: the path holds a NUL character"),
                refused(2, "session/new cwd \"" + folder +
                               "/README.md\" cannot be used: Not a directory"),
                refused(3, "I/O error: " + folder + "/nope: No such file or directory", -32000),
            }));
  std::vector<std::string> asked;
  for (const auto& request : platform_.requests()) asked.push_back(request.path);
  EXPECT_EQ(asked, std::vector<std::string>{"/api/v1/me"});
}

// `zorvi acp` as a child whose user may start no more threads once its first prompt has been
// answered: the session cannot run the next request, and the editor is told why; the session
// crashed, so the program fails when its input ends (101, a broken invariant). The limit
// binds everyone but root, so as root the child runs as nobody (the test's home handed to it,
// zorvi run from a copy inside it); a limit of 0 binds however many threads that user has
// elsewhere.
TEST_F(AcpTest, APromptTheSessionCannotRunForLackOfThreadsIsAnsweredWithTheCause) {
  sign_in_config("t");
  platform_.script({"Final Answer: one"});
  const fs::path project = home_.home() / "project";
  fs::create_directories(project);
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const auto spawned = testkit::start_unprivileged({.tree = home_.root(),
                                                    .program = ZORVI_BINARY,
                                                    .args = {"acp"},
                                                    .folder = project,
                                                    .in = in[0],
                                                    .out = out[1]});
  if (!spawned) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  }
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t child = *spawned;
  ::close(in[0]);
  ::close(out[1]);
  int to_zorvi = in[1];
  // However the test ends, zorvi ends with it.
  struct Reaper {
    pid_t pid;
    int& to_zorvi;
    int from_zorvi;
    ~Reaper() {
      if (to_zorvi >= 0) ::close(to_zorvi);
      if (pid > 0) {  // not yet reaped
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      ::close(from_zorvi);
    }
  } reaper{child, to_zorvi, out[0]};

  const auto send = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_zorvi, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  std::string buffer;
  // The answer to request `id`, skipping the notifications before it.
  const auto answer_to = [&](int id) -> nlohmann::json {
    while (true) {
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        auto value = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        if (value.is_object() && value.contains("id") && value["id"] == id) return value;
      }
      pollfd ready{.fd = reaper.from_zorvi, .events = POLLIN, .revents = 0};
      // The bound only keeps a broken zorvi from hanging the test.
      const auto limit = scaled(std::chrono::minutes(2));
      if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
        return {{"failed", "no answer"}};
      }
      char chunk[4096];
      const ssize_t n = ::read(reaper.from_zorvi, chunk, sizeof chunk);
      if (n <= 0) return {{"failed", "zorvi's output ended"}};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  const std::string prompt =
      R"({"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"type":"text","text":"hi"}],"sessionId":)";
  send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":")" + project.string() +
       R"("}})");
  const nlohmann::json started = answer_to(1);
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string session = started["result"]["sessionId"].dump();
  send(prompt + session + R"(},"id":2})");
  EXPECT_EQ(answer_to(2)["result"], nlohmann::json::parse(R"({"stopReason":"end_turn"})"));

  // Sets the child's soft limit on threads, its hard limit kept. Only the child's own user may
  // (root here lacks the capability to).
  const auto limit_child = [&](std::optional<rlim_t> soft) {
    EXPECT_EQ(
        testkit::run_unprivileged(home_.root(),
                                  [&]() -> std::string {
                                    rlimit limit{};
                                    if (::prlimit(child, RLIMIT_NPROC, nullptr, &limit) == 0) {
                                      limit.rlim_cur = soft.value_or(limit.rlim_max);
                                      if (::prlimit(child, RLIMIT_NPROC, &limit, nullptr) == 0)
                                        return "set";
                                    }
                                    return std::strerror(errno);
                                  }),
        "set");
  };
  limit_child(0);
  const std::size_t calls = platform_.predict_calls().size();
  const nlohmann::json broke_off = nlohmann::json::parse(
      R"({"code":-32000,"message":"the session broke off: Resource temporarily unavailable"})");
  for (int id : {3, 4}) {
    send(prompt + session + R"(},"id":)" + std::to_string(id) + "}");
    EXPECT_EQ(answer_to(id)["error"], broke_off) << id;
  }
  EXPECT_EQ(platform_.predict_calls().size(), calls);
  limit_child(std::nullopt);  // the leak check at exit needs a thread
  ::close(to_zorvi);
  to_zorvi = -1;
  int status = 0;
  const pid_t reaped = ::waitpid(child, &status, 0);
  if (reaped == child) reaper.pid = 0;
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
}

TEST_F(AcpTest, WithoutASignInNothingIsWrittenToStandardOutput) {
  const Result r = zorvi({"acp"}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zorvi: Not authenticated \xE2\x80\x94 run `zorvi login` first\n");
  EXPECT_TRUE(platform_.requests().empty());
}

}  // namespace
}  // namespace zorvi::e2e
