/*
 * Runs the stdio transport, and the client connection built on it, against real child processes:
 * short /bin/sh scripts that play the server. `start` spawns a script, `req` and `reply` build the
 * two sides of an exchange, and `failure` turns an outcome into one string so that exact error
 * texts can be compared. A script keeps in step with the client through `read l`, which blocks
 * until a line arrives. The earlier tests drive StdioTransport directly; the later ones go through
 * connect_stdio or McpConnection, with `handshake_script` answering the opening exchange where a
 * test needs it complete.
 */
#include "mcp/stdio_transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mcp/stdio_client.h"
#include "testkit/temp_home.h"

namespace zorvi::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A fake server: a /bin/sh script talking on its standard input and output.
std::shared_ptr<StdioTransport> start(const std::string& script, StdioLimits limits = {},
                                      StderrSink sink = {}) {
  // When a test gives no sink, an empty function is passed, which takes the place of spawn's own
  // default, write_to_our_stderr.
  auto t = StdioTransport::spawn("/bin/sh", {"-c", script}, std::move(sink), limits);
  EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
  return t ? *t : nullptr;
}

McpRequest req(std::uint64_t id) { return McpRequest{.id = id, .method = "m"}; }

os::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

std::string failure(const McpClientResult<mcp_client::JsonRpcResponse>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// The text holds no single quote, so the scripts can put it between single quotes in the shell.
std::string reply(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

TEST(StdioTransport, RepliesThatFailTheRequest) {
  struct Case {
    const char* what;
    std::string script;
    std::string error;
  };
  // The valid reply after the blank line shows that a blank line fails the request at once instead
  // of being skipped. An exit before any reply gives the same text, because the end of the stream
  // also reads as an empty line.
  const Case cases[] = {
      {"banner", "read l; echo 'hello world'",
       "protocol error: Parse error: expected value at line 1 column 1 (response: hello world)"},
      {"blank line", "read l; echo; echo '" + reply(1) + "'",
       "transport error: Empty response from server"},
      {"exit mid-request", "read l; exit 0", "transport error: Empty response from server"},
      {"id as text", R"(read l; echo '{"jsonrpc":"2.0","id":"1","result":1}')",
       "protocol error: Parse error: invalid type: string \"1\", expected u64 (response: "
       R"({"jsonrpc":"2.0","id":"1","result":1}))"},
      {"no jsonrpc", R"(read l; echo '{"id":1,"result":1}')",
       R"(protocol error: Parse error: missing field `jsonrpc` (response: {"id":1,"result":1}))"},
  };
  // A new server for each case keeps one script's leftover output away from the next request.
  for (const auto& c : cases) {
    auto t = start(c.script);
    EXPECT_EQ(failure(t->send_request(req(1), os::kNoDeadline)), c.error) << c.what;
  }
}

TEST(StdioTransport, PassesOverServerMessagesAndUpToFifteenStaleReplies) {
  auto stale = [](int n) {
    std::string s;
    // Ids count up from 100 (15 replies use 100 to 114), so none of them matches request 7.
    for (int i = 0; i < n; ++i) s += "echo '" + reply(100 + i) + "'; ";
    return s;
  };
  // The server's own request and notification are skipped without counting and never answered.
  auto t = start(
      "read l; echo '{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":9}'; "
      "echo '{\"jsonrpc\":\"2.0\",\"method\":\"n\"}'; " +
      stale(15) + "printf '%s\\r\\n' '{\"jsonrpc\":\"1.0\",\"id\":7,\"result\":5}'");
  // Fifteen stale replies stay below the default stale_limit of 16. The matching reply also shows
  // that a carriage return before the line feed is accepted, and that `jsonrpc` has to be present
  // but may differ from "2.0".
  auto r = t->send_request(req(7), os::kNoDeadline);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r->result, json(5));

  // The sixteenth stale reply reaches the limit and fails the request itself; no further line is
  // needed.
  t = start("read l; " + stale(16));
  EXPECT_EQ(failure(t->send_request(req(7), os::kNoDeadline)),
            "transport error: no response for request 7 after skipping 16 stale frames");
}

TEST(StdioTransport, LineCapIsExactAndOverflowIsFinal) {
  // The cap counts the line without its line feed, a carriage return included.
  const StdioLimits limits{.line_cap = 40};
  const std::string fits = R"({"jsonrpc":"2.0","id":1,"result":"abcd"})";  // 40 bytes
  ASSERT_EQ(fits.size(), 40u);
  auto t = start("read l; echo '" + fits + "'; read l; echo '" + fits + "'", limits);
  EXPECT_EQ(failure(t->send_request(req(1), os::kNoDeadline)), "ok");

  t = start("read l; printf '%s\\r\\n' '" + fits + "'; read l; echo '" + reply(2) + "'", limits);
  const std::string over = "transport error: response line exceeded 40-byte cap";
  EXPECT_EQ(failure(t->send_request(req(1), os::kNoDeadline)), over);
  // Later requests fail without reading.
  EXPECT_EQ(failure(t->send_request(req(2), os::kNoDeadline)), over);
}

TEST(StdioTransport, AbandonedReadAndWriteLeaveTheTransportUsable) {
  testkit::TempDir dir;
  const auto log = dir.path() / "in.log";
  const auto go = dir.path() / "go";
  // Half a reply, then nothing until the next request arrives; then the rest of that line (a late
  // answer to id 1) and the answer to id 2.
  auto t = start(
      "read l; printf '{\"jsonrpc\":\"2.0\",'; read l; echo '\"id\":1,\"result\":1}'; echo '" +
      reply(2) + "'");
  // The deadline passes while the server waits for its second line, so at best the first half of
  // the reply has come in.
  auto first = t->send_request(req(1), in(50ms));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().timed_out);
  // The rest of the line completes the kept half into a reply to id 1, which is stale for request
  // 2 and passed over. Had the half been dropped, the rest would be parsed alone and fail the
  // request.
  auto second = t->send_request(req(2), os::kNoDeadline);
  EXPECT_EQ(failure(second), "ok");

  // A write cut short by its deadline: the server reads nothing until `go` exists.
  t = start("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; cat > '" + log.string() +
            "'");
  McpRequest big = req(1);
  // One MiB is far more than a pipe holds by default, so with nobody reading, the write stalls
  // partway until its deadline.
  big.params = json{{"blob", std::string(1 << 20, 'x')}};
  auto cut = t->send_request(big, in(50ms));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().timed_out);
  // Creating the file ends the script's waiting loop; what is in it does not matter.
  std::ofstream(go).put('\n');
  ASSERT_TRUE(t->send_notification("n", std::nullopt));
  // The leading line feed is the one that ends the fragment before the notification is written.
  const std::string tail = "\n{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n";
  // Wait for the server to have read everything (the test waits for the event, not a time).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!testkit::read_file(log).ends_with(tail) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string got = testkit::read_file(log);
  EXPECT_TRUE(got.ends_with(tail));
  // Without its leading line feed the tail is just the notification line. A "}" and line feed
  // right before it would mean the big request had arrived whole, and the cut would not have been
  // tested.
  EXPECT_FALSE(got.ends_with("}\n" + tail.substr(1)));  // the fragment is a line of its own
}

TEST(StdioTransport, SpawnFailureNamesTheProgram) {
  auto t = StdioTransport::spawn("/nonexistent/server", {"a"});
  ASSERT_FALSE(t);
  // The failure comes from spawn itself, before any request is sent, and ends with the system's
  // own reason.
  EXPECT_EQ(t.error().to_string(),
            "connection failed: Failed to spawn /nonexistent/server: No such file or directory");
}

// A server argument from the configuration that holds NUL would reach the server cut short.
TEST(StdioTransport, AnArgumentHoldingNulStartsNothing) {
  testkit::TempDir dir;
  const auto keep = dir.path() / "keep";
  std::ofstream(keep) << "kept";
  // The explicit length 2 keeps both the NUL and the "x"; without it the string would end at the
  // NUL and be empty. Cut at the NUL, the command would be a complete `rm -f` of the file, so the
  // file's survival shows that nothing ran.
  auto t =
      StdioTransport::spawn("/bin/sh", {"-c", "rm -f " + keep.string() + std::string("\0x", 2)});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(),
            "connection failed: Failed to spawn /bin/sh: an argument holds a NUL character");
  EXPECT_TRUE(std::filesystem::exists(keep));
}

TEST(StdioTransport, CloseEndsTheWholeProcessGroup) {
  // The server starts a grandchild and tells us its pid.
  auto t = start(
      "sleep 1000 & read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":'$!'}'; "
      "read l");
  // `$!` stands outside the single quotes, so the shell puts the pid of the background `sleep`
  // there as a JSON number. The final `read l` keeps the shell alive until close.
  auto r = t->send_request(req(1), os::kNoDeadline);
  ASSERT_TRUE(r) << r.error().to_string();
  const pid_t grandchild = r->result->get<pid_t>();
  // Signal 0 delivers nothing and only checks that the process exists.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ASSERT_TRUE(t->close());
  ASSERT_TRUE(t->close());  // a second close does nothing
  // The grandchild was killed with the group; wait until it is gone or only a zombie.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  auto gone = [&] {
    // A killed process still answers signal 0 until its parent reaps it, so success here does not
    // yet mean it is running.
    if (::kill(grandchild, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    // The state is the third field of the stat file; splitting at blanks works because the name
    // "(sleep)" has none. An empty state means the process vanished after the check above.
    return state == "Z" || state.empty();
  };
  while (!gone() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone());
  // A request after close sees the end of the stream.
  EXPECT_EQ(failure(t->send_request(req(2), in(10s))).find("transport error: "), 0u);
}

TEST(StdioTransport, HeavyStandardErrorIsDrainedToTheSink) {
  // Far more than a pipe holds: a server blocked on its standard error would never answer.
  std::atomic<int> lines{0};
  {
    // The sink refers to `lines`, so the transport lives in an inner block: its destructor joins
    // the forwarder before the counter goes.
    auto t = start(
        "i=0; while [ $i -lt 5000 ]; do echo 'diagnostic line with some padding "
        "...........................................' >&2; i=$((i+1)); done; "
        "read l; echo '" +
            reply(1) + "'; read l",
        {}, [&](std::string_view line) {
          if (line.ends_with("...\n")) ++lines;
        });
    EXPECT_EQ(failure(t->send_request(req(1), os::kNoDeadline)), "ok");
    t->close();
  }
  // All 5000 lines are not demanded, since the forwarder is stopped with the transport and need
  // not have passed on each line by then.
  EXPECT_GT(lines.load(), 0);
}

// ---- The connection and handshake over a scripted server --------------------------------------

std::string handshake_script(const std::filesystem::path& log, const std::string& version,
                             const std::string& after,
                             const std::string& tools = R"([{"name":"a","description":"d"}])") {
  // Three lines are read: initialize, the initialized notification, which gets no answer, and
  // tools/list. The ids 1 and 2 are fixed and must match the connection's numbering. `version` and
  // `tools` are pasted in as they stand, so a test can supply a wrong value or shape.
  const std::string l = "'" + log.string() + "'";
  return "read l; echo \"$l\" >> " + l +
         "; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{"
         "\"protocolVersion\":\"" +
         version +
         "\",\"serverInfo\":{\"name\":\"fake\"}}}'; "
         "read l; echo \"$l\" >> " +
         l +
         "; "
         "read l; echo \"$l\" >> " +
         l +
         "; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{"
         "\"tools\":" +
         tools + ",\"nextCursor\":\"c\"}}'; " + after;
}

TEST(StdioClient, HandshakeSendsTheExactLinesAndIdsCountOn) {
  testkit::TempDir dir;
  const auto log = dir.path() / "in.log";
  auto client = connect_stdio(
      "/bin/sh", {"-c", handshake_script(log, "2025-06-18",
                                         "read l; echo \"$l\" >> '" + log.string() +
                                             "'; echo '{\"jsonrpc\":\"2.0\",\"id\":3}'; read l")});
  // The client offers 2025-11-25 but also accepts the older 2025-06-18 that this server answers
  // with.
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->server_info->name, "fake");
  EXPECT_EQ(client->server_info->version, "");
  ASSERT_EQ(client->tools.size(), 1u);  // the first page only
  auto r = client->request("tools/call", json{{"name", "a"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->is_null());  // neither result nor error
  // The script logs each line before answering it, so the log is complete once request 3 has
  // returned. Keys inside `params` come out sorted, as nlohmann's default object stores them.
  EXPECT_EQ(
      testkit::read_file(log),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"agent-sdk","version":"10.0.0"},"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a"}})"
      "\n");
}

TEST(StdioClient, HandshakeFailures) {
  testkit::TempDir dir;
  const auto log = dir.path() / "in.log";
  struct Case {
    const char* what;
    std::string script;
    std::string error;
  };
  // The trailing blank shows that versions are compared exactly, without trimming. In the second
  // case the reply carries both `error` and `result`, and the error wins.
  const Case cases[] = {
      {"unsupported version", handshake_script(log, "2025-11-25 ", ""),
       "protocol error: server negotiated unsupported protocol version \"2025-11-25 \"; client "
       "supports [\"2025-06-18\", \"2025-11-25\"]"},
      {"error reply",
       R"(read l; echo '{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope"},"result":{}}')",
       "server error: code=-32601, message=nope"},
      {"no result", R"(read l; echo '{"jsonrpc":"2.0","id":1}')",
       "protocol error: Invalid initialize response: invalid type: null, expected struct "
       "InitializeResult"},
      {"bad tool list", handshake_script(log, "2025-11-25", "", "{}"),
       "protocol error: Invalid tools/list response: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto client = connect_stdio("/bin/sh", {"-c", c.script});
    ASSERT_FALSE(client) << c.what;
    EXPECT_EQ(client.error().to_string(), c.error) << c.what;
  }
}

TEST(StdioClient, SilentServerRunsOutOfTime) {
  auto client = connect_stdio("/bin/sh", {"-c", "read l; read l"}, {.request_limit = 100ms});
  ASSERT_FALSE(client);
  // The text gives whole seconds, so the limit of 100 ms is shown as 0s.
  EXPECT_EQ(client.error().to_string(), "transport error: request timed out after 0s");
}

TEST(StdioClient, TheRequestLockCountsAgainstTheTimeLimit) {
  auto transport = start("read l; read l");
  McpConnection connection(transport, 100ms);
  // The test itself holds the lock that `request` needs, so the 100 ms run out during the wait for
  // it.
  auto held = connection.lock();
  ASSERT_TRUE(held.has_value());
  auto r = connection.request("m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "request timed out after 0s");
}

}  // namespace
}  // namespace zorvi::mcp
