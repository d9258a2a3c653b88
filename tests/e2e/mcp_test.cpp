// `zorvi mcp inspect` and `zorvi mcp call` against the real MCP test peer (tests/mcp_peer,
// installed by scripts/setup.sh) over stdio and HTTP, and their failures.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"
#include "terminal_run.h"
#include "testkit/dropping_server.h"
#include "testkit/mcp_peer.h"
#include "testkit/process_groups.h"

namespace zorvi::e2e {
namespace {

using nlohmann::json;

class McpTest : public ZorviTest {
 protected:
  // The peer, or nullopt (with a failure) when it is not installed.
  std::optional<testkit::McpPeer> peer() const {
    std::string why;
    auto found = testkit::find_mcp_peer(ZORVI_SOURCE_DIR, why);
    if (!found) ADD_FAILURE() << why;
    return found;
  }
  std::string peer_command() const {
    auto found = peer();
    return found ? found->stdio_command() : "";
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

// An inspection ended by Ctrl-C or by the system takes its server along, even one that never
// answered.
TEST_F(McpTest, AServerDoesNotOutliveAnInspectionEndedByASignal) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const std::filesystem::path server = home_.home() / "silent-server";
    const std::filesystem::path group_file =
        home_.home() / ("group-" + std::to_string(signal_number));
    std::ofstream(server) << "#!/bin/sh\necho $$ > " << group_file.string() << "\nexec sleep 997\n";
    std::filesystem::permissions(server, std::filesystem::perms::owner_all);
    TerminalRun run({"mcp", "inspect", server.string()}, home_.home(), {"LC_ALL=C.UTF-8"});
    const int group = testkit::wait_group_file(group_file, wait_limit());
    ASSERT_GT(group, 0) << run.shown();
    run.signal(signal_number);
    run.wait_exit();
    EXPECT_EQ(run.end_signal(), signal_number);
    EXPECT_TRUE(testkit::wait_group_gone(group, wait_limit())) << "the server outlived zorvi";
  }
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
  auto found = peer();
  ASSERT_TRUE(found);
  testkit::HttpMcpPeer http(*found);
  const Result report = zorvi({"mcp", "inspect", http.url()});
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_TRUE(report.out.starts_with("server  " + http.url() + "\n")) << report.out;
  EXPECT_NE(report.out.find("  echo  fingerprint "), std::string::npos);
  const Result sum = zorvi({"mcp", "call", http.url(), "get-sum", R"({"a":20,"b":22})"});
  EXPECT_EQ(sum.code, 0) << sum.err;
  EXPECT_EQ(json::parse(sum.out)["content"][0]["text"], "The sum of 20 and 22 is 42.");
}

// Behind a server that closes each kept-alive connection 30 ms after its answer without saying so
// (a request that came meanwhile is left unanswered), or resets a connection that brings a second
// request, a tool call over HTTP reaches the server once and is answered.
TEST_F(McpTest, ACallOverHttpOutlivesAServerThatDropsKeptAliveConnections) {
  for (const auto end :
       {testkit::KeptAliveEnd::CloseAfterAnswer, testkit::KeptAliveEnd::ReadThenReset}) {
    SCOPED_TRACE(static_cast<int>(end));
    testkit::DroppingServer server(end, [](const testkit::RecordedRequest& request) {
      const json message = json::parse(request.body, nullptr, false);
      if (!message.is_object() || !message.contains("id")) return testkit::Reply(202);
      json result = json::object();
      if (message["method"] == "initialize") {
        result = {{"protocolVersion", "2025-11-25"},
                  {"capabilities", json::object()},
                  {"serverInfo", {{"name", "dropping"}, {"version", "1"}}}};
      } else if (message["method"] == "tools/call") {
        result = {{"content",
                   json::array({{{"type", "text"},
                                 {"text", "Echo: " + message["params"]["arguments"]["message"]
                                                         .get<std::string>()}}})}};
      }
      return testkit::reply_json(
          200, json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
    });
    const Result echo = zorvi({"mcp", "call", server.url("/mcp"), "echo", R"({"message":"hi"})"});
    EXPECT_EQ(echo.code, 0) << echo.err;
    const json answer = json::parse(echo.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << echo.out;
    EXPECT_EQ(answer["content"][0]["text"], "Echo: hi") << echo.out;
    std::size_t calls = 0;
    for (const auto& request : server.requests()) {
      calls += request.body.find(R"("method":"tools/call")") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(calls, 1u);
  }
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
