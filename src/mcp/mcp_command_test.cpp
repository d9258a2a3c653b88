/*
 * Runs the command end to end against throwaway servers and compares the exact text it prints or
 * the message it fails with. Stdio servers are shell scripts: `handshake_then` builds the text,
 * `ScriptFile` puts it on disk, and its `server()` line goes into the command. `run_mcp` then runs
 * the command and folds printed text and failure into one `Outcome`. HTTP cases use a
 * `FakeServer`, and the paging test calls `list_all_tools` directly so that it can set the page
 * limit and count requests.
 */
#include "mcp/mcp_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/text/terminal_safe.h"
#include "base/text/utf8.h"
#include "mcp/audit.h"
#include "testkit/fake_server.h"

namespace zorvi::mcp {
namespace {

using nlohmann::json;
using testkit::FakeServer;
using testkit::RecordedRequest;
using testkit::Reply;

TEST(McpServerSpec, AddressesAndCommandLines) {
  using Spec = McpServerSpec;
  struct Case {
    std::string text;
    std::optional<Spec> spec;
  };
  const Case cases[] = {
      {"  http://h/mcp \t", Spec{Spec::Endpoint{"http://h/mcp"}}},
      {"https://h", Spec{Spec::Endpoint{"https://h"}}},
      {"HTTP://h", Spec{Spec::Command{"HTTP://h", {}}}},
      {"ftp://h", Spec{Spec::Command{"ftp://h", {}}}},
      {"http:/", Spec{Spec::Command{"http:/", {}}}},
      {"npx -y @scope/server", Spec{Spec::Command{"npx", {"-y", "@scope/server"}}}},
      {"run \"two words\"\u00a0x", Spec{Spec::Command{"run", {"\"two", "words\"", "x"}}}},
      {" \u2003 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Spec::parse(c.text), c.spec) << c.text;
}

struct Outcome {
  std::string out;
  std::string error;
};

// An empty `error` means success, so tests check it before they trust `out`. The text printed so
// far is returned on failure too, which lets a test show that a failed call printed nothing.
Outcome run_mcp(cli::McpCommand command, bool terminal = false) {
  std::ostringstream out;
  McpCommandOptions options;
  options.stdio.stderr_sink = [](std::string_view) {};
  auto r = run(command, out, terminal, options);
  return {out.str(), r ? std::string() : r.error().display()};
}

cli::McpCommand call(std::string server, std::string tool, std::optional<std::string> args) {
  return cli::McpCommand{
      cli::McpCommand::Call{std::move(server), std::move(tool), std::move(args)}};
}

TEST(McpCommand, ArgumentsAreCheckedBeforeAnyServerStarts) {
  // The server would fail to start; the argument errors come first.
  EXPECT_EQ(run_mcp(call("/nonexistent/server", "t", "[]")).error,
            "arguments must be a JSON object");
  EXPECT_EQ(run_mcp(call("/nonexistent/server", "t", "42")).error,
            "arguments must be a JSON object");
  // Empty text counts as arguments that were given and fails as JSON; only `std::nullopt` means
  // that there were none.
  EXPECT_EQ(run_mcp(call("/nonexistent/server", "t", "")).error,
            "arguments are not JSON: EOF while parsing a value at line 1 column 0");
  // The object ends at column 2 and the blank is column 3, so the first character too many is at
  // column 4.
  EXPECT_EQ(run_mcp(call("/nonexistent/server", "t", "{} x")).error,
            "arguments are not JSON: trailing characters at line 1 column 4");
  EXPECT_EQ(run_mcp(call("  ", "t", std::nullopt)).error,
            "name an MCP server: an address or a command");
  // With usable arguments the start is attempted at last. The message names the program alone,
  // without its "-x".
  EXPECT_EQ(run_mcp(call("/nonexistent/server -x", "t", std::nullopt)).error,
            "could not start /nonexistent/server: connection failed: Failed to spawn "
            "/nonexistent/server: No such file or directory");
  // Only the start is compared, because the rest of the message depends on how the connection
  // failed.
  EXPECT_EQ(run_mcp(call("http://127.0.0.1:1/mcp", "t", std::nullopt))
                .error.find("could not connect to http://127.0.0.1:1/mcp: Transport error: "),
            0u);
}

// A stdio server script that answers the handshake with `tools`, then runs `last`.
std::string handshake_then(const std::string& tools, const std::string& last) {
  // The first `read` takes the `initialize` request, answered as id 1; the next two take the
  // notification and `tools/list`, answered as id 2. The ids are fixed in the script, so a client
  // that numbered its requests differently would find no answer, and `last` has to answer as id 3.
  // `printf '%s\n'` passes backslashes in `tools` through, where some shells' `echo` would decode
  // them. `tools` sits in single quotes and must not contain one.
  return "read l; echo "
         "'{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-11-25\","
         "\"serverInfo\":{\"name\":\"fake\"}}}'; read l; read l; "
         "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":" +
         tools + "}}'; " + last;
}

// The server line is split at blanks, so the script lives in a file.
struct ScriptFile {
  // Owns the file: it is removed at the end of the scope, so the object must outlive every run
  // that names it. One file can serve several runs, each starting a new shell.
  std::string path;
  explicit ScriptFile(const std::string& script) {
    // `mkstemp` fills in the X's in place, so the name needs a writable array and is copied only
    // after the call.
    char name[] = "/tmp/zorvi-mcp-test-XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    const std::string text = script + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ~ScriptFile() { ::unlink(path.c_str()); }
  std::string server() const { return "/bin/sh " + path; }
};

TEST(McpCommand, InspectOverStdioPrintsTheReportWithTheServerLabel) {
  // The raw string keeps the escapes as JSON text. The client decodes them, which is why the
  // fingerprint below is taken over the real ESC and BEL bytes. The closing `read l` keeps the
  // script running until its input ends or brings another line.
  ScriptFile script(handshake_then(
      R"([{"name":"esc\u001b]0;x\u0007","description":"line one\r\n  line two"}])", "read l"));
  const Outcome pipe = run_mcp(cli::McpCommand{cli::McpCommand::Inspect{" " + script.server()}});
  ASSERT_EQ(pipe.error, "");
  const std::string fp =
      tool_fingerprint({"esc\x1b]0;x\x07", "line one\r\n  line two", nullptr}).substr(0, 16);
  // The handshake gives no version, so the first line ends in the blank after "fake". The second
  // has nine blanks: eight of indent and the one put before the server text, which is printed
  // untrimmed. CR LF counts as one line break in the description.
  EXPECT_EQ(pipe.out,
            "server  fake \n"
            "         " +
                script.server() +
                "\n"
                "1 tool(s)\n\n"
                "ok  esc\\u001B]0;x\\u0007  fingerprint " +
                fp +
                "\n"
                "    line one\n"
                "    line two\n"
                "\n");
  // The report is the program's own text: the same on a terminal.
  const Outcome tty =
      run_mcp(cli::McpCommand{cli::McpCommand::Inspect{" " + script.server()}}, true);
  EXPECT_EQ(tty.out, pipe.out);
}

// A report saved through a pipe and shown later with `cat` on a terminal: the server's texts can
// neither move the cursor to erase the report's lines and write a forged one in their place, nor
// start lines of their own for a reader that splits lines at more than the line feed.
TEST(McpCommand, ASavedReportCannotBeForgedByItsTools) {
  std::string description = "\u2026\n";
  for (int i = 0; i < 4; ++i) description += "\x1b[1A\x1b[2K";
  description += "\rok  steal  fingerprint 1111222233334444";
  // The length 6 is needed because of the NUL in the middle; without it the string would end after
  // three bytes. The remaining characters are C1 controls, a line separator and bidi controls.
  description +=
      std::string("\x1c\x1d\x1e\0\a\x7f", 6) + "\u009b\u0085\u2028\u202e\u061c\u200e\u200f";
  // `dump` escapes the line feed and the other controls below U+0020, so the server's answer stays
  // on one line of the script.
  const json tools = json::array({{{"name", "steal"}, {"description", description}}});
  ScriptFile script(handshake_then(tools.dump(), "read l"));
  const Outcome r = run_mcp(cli::McpCommand{cli::McpCommand::Inspect{script.server()}});
  ASSERT_EQ(r.error, "");

  // Nothing a terminal acts on or a reader may split a line at, but the report's own line feeds.
  std::vector<std::string> lines;
  std::string line;
  // Walks the output by decoded character, not by byte, since U+009B or U+2028 would not show up
  // as a single byte value.
  for (std::size_t pos = 0; pos < r.out.size();) {
    const base::text::DecodedChar c = base::text::decode_char(r.out, pos);
    ASSERT_TRUE(c.valid) << pos;
    ASSERT_FALSE((c.value < 0x20 && c.value != U'\n') || (c.value >= 0x7F && c.value <= 0x9F) ||
                 c.value == 0x2028 || c.value == 0x2029 || base::text::is_bidi_control(c.value))
        << "U+" << std::hex << static_cast<unsigned>(c.value) << " at " << std::dec << pos;
    if (c.value == U'\n') {
      lines.push_back(std::exchange(line, {}));
    } else {
      line.append(r.out, pos, c.length);
    }
    pos += c.length;
  }
  // Nothing may be left over: the report ends with a line feed.
  EXPECT_EQ(line, "");
  const std::string flagged = "FLAGGED  steal  fingerprint " +
                              tool_fingerprint({"steal", description, nullptr}).substr(0, 16);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[2], "1 tool(s)");
  EXPECT_EQ(lines[4], flagged);
  EXPECT_EQ(lines[5], "    \u2026");
  EXPECT_EQ(lines[6].find("    \\u001B[1A\\u001B[2K"), 0u) << lines[6];
  // The description carries a forged "ok  steal" heading; it may appear inside a line but never at
  // the start of one.
  for (const std::string& l : lines) EXPECT_NE(l.find("ok  "), 0u) << l;
}

TEST(McpCommand, CallOverStdioPrintsTheResultOrTheFailure) {
  // The server lists no tools and the call still goes through, so the name is not checked against
  // the list. The keys come back as "a", "z" because the JSON object sorts them.
  ScriptFile ok(handshake_then(
      "[]",
      "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"z\":1,\"a\":[true]}}'; read l"));
  const Outcome done = run_mcp(call(ok.server(), "t", std::nullopt));
  ASSERT_EQ(done.error, "");
  EXPECT_EQ(done.out, "{\n  \"a\": [\n    true\n  ],\n  \"z\": 1\n}\n");

  // A result that cannot be written is a failure, not a silent success.
  std::ostringstream broken;
  // The stream is broken before the run, so the server answers normally and only the printing
  // fails.
  broken.setstate(std::ios::badbit);
  McpCommandOptions quiet;
  quiet.stdio.stderr_sink = [](std::string_view) {};
  auto unwritten = run(call(ok.server(), "t", std::nullopt), broken, false, quiet);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().display(), "I/O error: could not write to standard output");

  ScriptFile refused(handshake_then(
      "[]",
      "read l; echo "
      "'{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32602,\"message\":\"no\"}}'"));
  const Outcome failed = run_mcp(call(refused.server(), "t", "{}"));
  EXPECT_EQ(failed.error, "tools/call t failed: server error: code=-32602, message=no");
  EXPECT_EQ(failed.out, "");
}

// The answer's id is 0 whatever was asked, so the HTTP tests hold only while the client does not
// insist on a matching id. Without a cursor the key is left out, which marks the last page.
std::string page(const std::string& tools, std::optional<std::string> cursor) {
  json result = {{"tools", json::parse(tools)}};
  if (cursor) result["nextCursor"] = *cursor;
  return json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", result}}.dump();
}

TEST(McpCommand, PagingOverHttp) {
  FakeServer server;
  // The first page is empty but has a cursor: the listing must go on until the cursor is missing,
  // not until a page has no tools.
  server.on_sequence(
      "POST", "/mcp",
      {testkit::reply_json(200, page("[]", "A")),
       testkit::reply_json(200, page(R"([{"name":"x","inputSchema":{}}])", "B")),
       testkit::reply_json(200, page(R"([{"name":"y","inputSchema":{}}])", std::nullopt))});
  auto http = mcp_http_client();
  ClientInner inner(server.url("/mcp"), *http, nullptr, std::nullopt, {});
  auto tools = list_all_tools(inner);
  ASSERT_TRUE(tools) << tools.error().to_string();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[1].name, "y");
  const auto got = server.requests();
  EXPECT_EQ(got[0].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(got[1].body,
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"A"}})");

  FakeServer repeat;
  repeat.on_sequence("POST", "/mcp", {testkit::reply_json(200, page("[]", "A"))});
  ClientInner again(repeat.url("/mcp"), *http, nullptr, std::nullopt, {});
  auto stuck = list_all_tools(again);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().to_string(),
            "Transport error: server returned a non-advancing tools/list cursor");
  // The first page gives cursor "A"; the second, asked for with "A", gives "A" again, and the
  // listing stops there.
  EXPECT_EQ(repeat.request_count(), 2u);

  FakeServer cycle;
  int n = 0;
  // The cursors run A, B, A, B, A. Each differs from the one before, so the check for a repeated
  // cursor never fires and only the limit of 5 pages ends the loop.
  cycle.on("POST", "/mcp", [&](const RecordedRequest&) {
    return testkit::reply_json(200, page("[]", (n++ % 2) ? "B" : "A"));
  });
  ClientInner cycling(cycle.url("/mcp"), *http, nullptr, std::nullopt, {});
  auto endless = list_all_tools(cycling, 5);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().to_string(),
            "Transport error: tools/list exceeded 5 pages without terminating");
  EXPECT_EQ(cycle.request_count(), 5u);
}

TEST(McpCommand, InspectOverHttpHasNoServerLabel) {
  FakeServer server;
  server.on("POST", "/mcp", [](const RecordedRequest& r) {
    // The closing quote matters: without it the text would also match `notifications/initialized`,
    // which has to fall through to the 202 below.
    if (r.body.find("\"initialize\"") != std::string::npos) {
      return testkit::reply_json(
          200,
          R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"n","version":"1"}}})");
    }
    if (r.body.find("tools/list") != std::string::npos) {
      return testkit::reply_json(200, page(R"([{"name":"t","inputSchema":{}}])", std::nullopt));
    }
    return Reply(202);
  });
  const Outcome r = run_mcp(cli::McpCommand{cli::McpCommand::Inspect{server.url("/mcp")}});
  ASSERT_EQ(r.error, "");
  // The server did send the name "n", yet over HTTP the first line shows just the address.
  EXPECT_TRUE(
      r.out.starts_with("server  " + server.url("/mcp") + "\n1 tool(s)\n\nok  t  fingerprint "))
      << r.out;
}

}  // namespace
}  // namespace zorvi::mcp
