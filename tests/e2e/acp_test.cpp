// `zorvi acp` as an editor runs it: the ACP client SDK drives a session against the fake
// platform's scripted model; malformed input; the sign-in check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"
#include "os/process.h"
#include "testkit/fake_server.h"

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
    cv.wait_for(lock, std::chrono::minutes(2), [&] { return open; });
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
  auto output =
      editor->collect(1 << 22, std::chrono::steady_clock::now() + std::chrono::minutes(3));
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

TEST_F(AcpTest, WithoutASignInNothingIsWrittenToStandardOutput) {
  const Result r = zorvi({"acp"}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zorvi: Not authenticated \xE2\x80\x94 run `zorvi login` first\n");
  EXPECT_TRUE(platform_.requests().empty());
}

}  // namespace
}  // namespace zorvi::e2e
