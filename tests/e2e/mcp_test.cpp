// `zorvi mcp inspect` and `zorvi mcp call` against the real MCP test peer (tests/mcp_peer,
// installed by scripts/setup.sh) over stdio, and their failures.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/sync/task.h"
#include "harness.h"
#include "os/process.h"

namespace zorvi::e2e {
namespace {

using nlohmann::json;

class McpTest : public ZorviTest {
 protected:
  // The peer's command line, or "" (with a failure) when it is not installed.
  std::string peer_command() const {
    const auto node = os::find_program("node");
    const std::filesystem::path main = std::filesystem::path(ZORVI_SOURCE_DIR) / "tests" /
                                       "mcp_peer" / "node_modules" / "@modelcontextprotocol" /
                                       "server-everything" / "dist" / "index.js";
    if (!node || !std::filesystem::exists(main)) {
      ADD_FAILURE() << "the MCP test peer is not installed; run scripts/setup.sh";
      return "";
    }
    return node->string() + " " + main.string() + " stdio";
  }
};

TEST_F(McpTest, InspectPrintsTheAuditReport) {
  const std::string server = peer_command();
  ASSERT_FALSE(server.empty());
  const Result r = zorvi({"mcp", "inspect", server});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("server  mcp-servers/everything ")) << r.out;
  EXPECT_NE(r.out.find("\n        " + server + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("  get-sum  fingerprint "), std::string::npos) << r.out;
}

TEST_F(McpTest, CallPrintsTheRawResult) {
  const std::string server = peer_command();
  ASSERT_FALSE(server.empty());
  const Result sum = zorvi({"mcp", "call", server, "get-sum", R"({"a":1,"b":2})"});
  EXPECT_EQ(sum.code, 0) << sum.err;
  EXPECT_EQ(json::parse(sum.out)["content"][0]["text"], "The sum of 1 and 2 is 3.");
  const Result echo = zorvi({"mcp", "call", server, "echo", R"({"message":"hi"})"});
  EXPECT_EQ(json::parse(echo.out)["content"][0]["text"], "Echo: hi");
  // The tool's own failure is a result like any other.
  const Result bad = zorvi({"mcp", "call", server, "get-sum"});
  EXPECT_EQ(bad.code, 0) << bad.err;
  EXPECT_EQ(json::parse(bad.out)["isError"], true);
}

TEST_F(McpTest, InspectAndCallOverStreamableHttp) {
  const std::string stdio = peer_command();
  ASSERT_FALSE(stdio.empty());
  // The same peer serving streamable HTTP on a loopback port it announces on standard error.
  const std::filesystem::path folder =
      std::filesystem::path(ZORVI_SOURCE_DIR) / "tests" / "mcp_peer";
  os::ProcessSpec spec;
  spec.argv = {
      os::find_program("node")->string(), "--import", (folder / "loopback.mjs").string(),
      (folder / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(),
      "streamableHttp"};
  spec.stdout_mode = os::OutputMode::Null;
  spec.stderr_mode = os::OutputMode::Pipe;
  auto peer = os::Process::spawn(spec);
  ASSERT_TRUE(peer) << peer.error().message();
  std::string port;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (port.empty()) {
    std::string line;
    auto n = peer->stderr_pipe()->read_line(line, 65536, deadline);
    ASSERT_TRUE(n && *n > 0) << "the peer did not start";
    if (line.starts_with("zorvi-peer-port ")) port = line.substr(16, line.size() - 17);
  }
  base::Task drain("peer-stderr", [pipe = peer->stderr_pipe()] {
    std::string rest;
    while (true) {
      rest.clear();
      auto n = pipe->read_line(rest, 65536);
      if (!n || *n == 0) return;
    }
  });
  const std::string url = "http://127.0.0.1:" + port + "/mcp";
  const Result report = zorvi({"mcp", "inspect", url});
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_TRUE(report.out.starts_with("server  " + url + "\n")) << report.out;
  EXPECT_NE(report.out.find("  echo  fingerprint "), std::string::npos);
  const Result sum = zorvi({"mcp", "call", url, "get-sum", R"({"a":20,"b":22})"});
  EXPECT_EQ(sum.code, 0) << sum.err;
  EXPECT_EQ(json::parse(sum.out)["content"][0]["text"], "The sum of 20 and 22 is 42.");
  peer->kill();
  drain.cancel();
}

TEST_F(McpTest, Failures) {
  expect_cases({
      {.args = {"mcp", "call", "x", "t", "[1]"},
       .code = 1,
       .err = "zorvi: arguments must be a JSON object\n"},
      {.args = {"mcp", "inspect", " "},
       .code = 1,
       .err = "zorvi: name an MCP server: an address or a command\n"},
      {.args = {"mcp", "inspect", "/nonexistent/mcp-server --flag"},
       .code = 1,
       .err = "zorvi: could not start /nonexistent/mcp-server: connection failed: Failed to spawn "
              "/nonexistent/mcp-server: No such file or directory\n"},
  });
}

}  // namespace
}  // namespace zorvi::e2e
