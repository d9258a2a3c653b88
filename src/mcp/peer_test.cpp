// The MCP client against a real MCP server: the test peer installed from the npm registry by
// scripts/setup.sh (tests/mcp_peer), over stdio and over streamable HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "mcp/mcp_command.h"
#include "os/env.h"
#include "testkit/mcp_peer.h"

namespace zorvi::mcp {
namespace {

using nlohmann::json;

// Where the peer is; fails the test (not skips it) when it is not installed.
std::optional<testkit::McpPeer> find_peer() {
  std::string why = "ZORVI_SOURCE_DIR is not set";
  std::optional<testkit::McpPeer> peer;
  if (const auto source = os::env_var("ZORVI_SOURCE_DIR"))
    peer = testkit::find_mcp_peer(*source, why);
  if (!peer) ADD_FAILURE() << why;
  return peer;
}

struct PeerOutcome {
  std::string out;
  std::string error;  // empty on success
};

PeerOutcome run_with_peer(cli::McpCommand command) {
  std::ostringstream out;
  McpCommandOptions options;
  options.stdio.stderr_sink = [](std::string_view) {};
  auto r = run(command, out, false, options);
  return {out.str(), r ? std::string() : r.error().display()};
}

cli::McpCommand inspect_command(std::string server) {
  return cli::McpCommand{cli::McpCommand::Inspect{std::move(server)}};
}
cli::McpCommand call_command(std::string server, std::string tool,
                             std::optional<std::string> args) {
  return cli::McpCommand{
      cli::McpCommand::Call{std::move(server), std::move(tool), std::move(args)}};
}

// The same checks over either transport.
void check_inspect_and_call(const std::string& server, bool over_stdio) {
  const PeerOutcome report = run_with_peer(inspect_command(server));
  ASSERT_EQ(report.error, "");
  if (over_stdio) {
    EXPECT_TRUE(report.out.starts_with("server  mcp-servers/everything ")) << report.out;
    EXPECT_NE(report.out.find("\n        " + server + "\n"), std::string::npos);
  } else {
    EXPECT_TRUE(report.out.starts_with("server  " + server + "\n")) << report.out;
  }
  EXPECT_NE(report.out.find(" tool(s)\n\n"), std::string::npos);
  EXPECT_NE(report.out.find("  echo  fingerprint "), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("    Echoes back the input string\n"), std::string::npos);

  // Structured arguments, and the result printed as pretty JSON.
  const PeerOutcome sum = run_with_peer(call_command(server, "get-sum", R"({"a": 2, "b": 40})"));
  ASSERT_EQ(sum.error, "");
  const json result = json::parse(sum.out);
  EXPECT_EQ(result["content"][0]["text"], "The sum of 2 and 40 is 42.");
  EXPECT_TRUE(sum.out.starts_with("{\n  \"content\": [\n")) << sum.out;
  EXPECT_TRUE(sum.out.ends_with("}\n"));

  // A tool that reports its own failure is a successful call.
  const PeerOutcome bad = run_with_peer(call_command(server, "get-sum", R"({"a": "x"})"));
  ASSERT_EQ(bad.error, "");
  EXPECT_EQ(json::parse(bad.out)["isError"], true);

  // An unknown tool: the server's JSON-RPC error, or its own report of failure.
  const PeerOutcome unknown = run_with_peer(call_command(server, "no-such-tool", std::nullopt));
  if (!unknown.error.empty()) {
    EXPECT_TRUE(unknown.error.starts_with("tools/call no-such-tool failed: ")) << unknown.error;
  } else {
    EXPECT_EQ(json::parse(unknown.out)["isError"], true);
  }
}

TEST(RealPeer, StdioHandshakeToolsAndCall) {
  auto peer = find_peer();
  ASSERT_TRUE(peer);
  StdioOptions options;
  options.stderr_sink = [](std::string_view) {};
  auto client = connect_stdio(peer->node, {peer->main.string(), "stdio"}, options);
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->server_info->name, "mcp-servers/everything");
  EXPECT_TRUE(client->capabilities.tools.has_value());
  ASSERT_FALSE(client->tools.empty());
  auto echo =
      client->request("tools/call", json{{"name", "echo"}, {"arguments", {{"message", "hi"}}}});
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ((*echo)["content"][0]["text"], "Echo: hi");
  // The next request of the caller has id 3 and more; the connection goes on working.
  auto again = client->request("tools/list");
  ASSERT_TRUE(again) << again.error().to_string();
  client->connection.transport().close();
}

TEST(RealPeer, InspectAndCallOverStdio) {
  auto peer = find_peer();
  ASSERT_TRUE(peer);
  check_inspect_and_call(peer->stdio_command(), true);
}

TEST(RealPeer, InspectAndCallOverStreamableHttp) {
  auto peer = find_peer();
  ASSERT_TRUE(peer);
  testkit::HttpMcpPeer http(*peer);
  check_inspect_and_call(http.url(), false);
}

}  // namespace
}  // namespace zorvi::mcp
