/*
 * Drives the streamable-HTTP client through real POSTs to a scripted test server, then compares
 * the outcome text and the requests the server recorded. Most tests build a bare `ClientInner`
 * with `client_for` and call `request` on it, which skips the handshake; the handshake tests and
 * the dropped-connection test go through `initialize`. `failure` turns either outcome into one
 * string, so that a table of cases can hold exact texts. Request ids start at 1 for each new
 * client, and the scripted answers and several expected messages depend on that.
 */
#include "mcp/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/dropping_server.h"
#include "testkit/fake_server.h"

namespace zorvi::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::DroppingServer;
using testkit::FakeServer;
using testkit::KeptAliveEnd;
using testkit::RecordedRequest;
using testkit::Reply;

// The id is fixed at 1 because `initialize` works on a new client, whose first request takes id 1.
// The version is pasted in unescaped, so it must hold no quote or backslash.
std::string init_result(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"serverInfo":{"name":"fake","version":"1"}}})";
}

// Gives a client that has done no handshake: it holds no protocol version and no session id, and
// its next id is 1. The token provider and the notification sink start out empty; a test that
// needs one sets the field before its request.
std::shared_ptr<ClientInner> client_for(const FakeServer& server, HttpLimits limits = {}) {
  auto http = mcp_http_client(limits);
  EXPECT_TRUE(http);
  return std::make_shared<ClientInner>(server.url("/mcp"), std::move(*http), nullptr, std::nullopt,
                                       limits);
}

// The "ok: " prefix keeps a result apart from an error text in one comparison: a null result reads
// "ok: null", while an error reads as its `to_string`.
std::string failure(const McpResult<json>& r) {
  return r ? "ok: " + r->dump() : r.error().to_string();
}

// The client offers 2025-11-25 and the server picks 2025-06-18, so the second POST shows which of
// the two is carried on.
TEST(HttpHandshake, SendsTheExactInitializeAndCarriesVersionAndSession) {
  FakeServer server;
  // One answer for each POST in order: the handshake result with a session id, then a bare 202 for
  // the notification, which has no response to read.
  server.on_sequence(
      "POST", "/mcp",
      {testkit::reply_json(200, init_result("2025-06-18")).header("Mcp-Session-Id", "s-1"),
       Reply(202)});
  auto session = initialize(server.url("/mcp"));
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(session->initialize_result->server_info.name, "fake");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  // Compared as raw text, so key order counts. `nlohmann::json` keeps object keys sorted, hence
  // capabilities, clientInfo, protocolVersion inside `params`, while the envelope has its own
  // order: jsonrpc, id, method, params.
  EXPECT_EQ(
      got[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"zorvi-mcp","version":"3.2.0"},"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(got[0].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("user-agent"), "zorvi-mcp/3.2.0");
  // Both values come from the server's first answer, so the first POST has neither to send.
  EXPECT_FALSE(got[0].has_header("mcp-protocol-version"));
  EXPECT_FALSE(got[0].has_header("mcp-session-id"));
  EXPECT_EQ(got[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // This is the version the server chose, not the one offered in the first body.
  EXPECT_EQ(got[1].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(got[1].header("mcp-session-id"), "s-1");
}

TEST(HttpHandshake, Failures) {
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  };
  // The three cases fail at different stages: the version check, which compares exactly and so
  // refuses a trailing blank, the reading of the result, and the server's own error, whose code
  // and message are passed on.
  const Case cases[] = {
      {"version with a blank", init_result("2025-11-25 "),
       "Transport error: server negotiated unsupported protocol version '2025-11-25 ' (supported: "
       "[\"2025-06-18\", \"2025-11-25\"])"},
      {"no serverInfo",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})",
       "Serialization error: missing field `serverInfo`"},
      {"error answer", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})",
       "Remote server error -32602: bad"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.on("POST", "/mcp", testkit::reply_json(200, c.answer));
    auto session = initialize(server.url("/mcp"));
    ASSERT_FALSE(session) << c.what;
    EXPECT_EQ(session.error().to_string(), c.error) << c.what;
    EXPECT_EQ(server.request_count(), 1u) << c.what;  // no notification after a failure
  }
  // An optional setting is written only when it was set: `roots` without `list_changed` gives an
  // empty object, while an explicit false is kept. `sampling` is a plain flag instead, absent when
  // false and an empty object when true.
  ClientCapabilities caps;
  caps.roots = RootsCapability{};
  EXPECT_EQ(capabilities_value(caps).dump(), R"({"roots":{}})");
  caps.roots->list_changed = false;
  caps.sampling = true;
  EXPECT_EQ(capabilities_value(caps).dump(), R"({"roots":{"listChanged":false},"sampling":{}})");
}

TEST(HttpExchange, AnswersThatFailTheRequest) {
  struct Case {
    const char* what;
    Reply answer;
    std::string error;  // {url} stands for the endpoint
  };
  const std::string sse = "text/event-stream";
  // The cases run from the status line inward: status rules first, then the JSON body and its
  // envelope rules, then the event stream. An envelope mistake in a JSON body fails the request at
  // once, whereas a stream event that does not match is passed over until the stream ends, which
  // is why the string id "1" ends in the "before the response" message.
  std::vector<Case> cases = {
      {"404", testkit::reply(404, "gone"), "Transport error: POST {url} answered 404 Not Found"},
      {"500", testkit::reply(500),
       "Transport error: POST {url} answered 500 Internal Server Error"},
      {"redirect not followed", testkit::reply(302).header("Location", "/elsewhere"),
       "Transport error: POST {url} answered 302 Found"},
      {"unknown status", testkit::reply(599),
       "Transport error: POST {url} answered 599 <unknown status code>"},
      {"401 bare", testkit::reply(401), "Unauthorized: WWW-Authenticate: "},
      {"401 challenge", testkit::reply(401).header("WWW-Authenticate", "Bearer realm=\"x\""),
       "Unauthorized: WWW-Authenticate: Bearer realm=\"x\""},
      {"wrong content type", testkit::reply(200, "hello"),
       "Serialization error: expected value at line 1 column 1"},
      {"empty JSON answer", testkit::reply_json(200, ""),
       "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"JSON array", testkit::reply_json(200, "[1]"),
       "Serialization error: invalid type: sequence, expected a map at line 1 column 0"},
      {"jsonrpc a number", testkit::reply_json(200, R"({"jsonrpc":2,"id":1,"result":1})"),
       "Serialization error: jsonrpc must be a string: 2"},
      {"no jsonrpc", testkit::reply_json(200, R"({"id":1,"result":1})"),
       "Serialization error: missing field `jsonrpc`"},
      {"error null and no result",
       testkit::reply_json(200, R"({"jsonrpc":"2.0","id":1,"error":null})"),
       "Serialization error: JSON-RPC response carries neither `result` nor `error`"},
      {"both",
       testkit::reply_json(
           200, R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})"),
       "Serialization error: JSON-RPC response carries both `result` and `error`"},
      {"over-large JSON",
       testkit::reply_json(200,
                           R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(100, 'x') + "\"}"),
       "Transport error: JSON response body exceeded 90 bytes"},
      {"stream cut mid-event",
       Reply(200)
           .content_type(sse)
           .piece("data: {\"jsonrpc\":\"2.0\",\"id\":1,")
           .end(testkit::ReplyEnd::Close),
       "Transport error: *"},  // the HTTP client's own description of the cut
      {"stream ends before the blank line",
       Reply(200).content_type(sse).piece("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n"),
       "Transport error: SSE stream ended before the response to request 1"},
      {"id as a string only",
       testkit::reply_sse({testkit::sse_event(R"({"jsonrpc":"2.0","id":"1","result":1})")}),
       "Transport error: SSE stream ended before the response to request 1"},
      {"over-large line", testkit::reply_sse({"data: " + std::string(100, 'x') + "\n"}),
       "Transport error: SSE line exceeded 90 bytes without a newline"},
  };
  // Each case gets its own server and client, so every request has id 1, as the "response to
  // request 1" texts expect.
  for (auto& c : cases) {
    FakeServer server;
    server.on("POST", "/mcp", c.answer);
    // Both caps are 90 bytes, which the ordinary answers must stay under: the "both" body has 68
    // bytes. The over-large JSON body has 34 + 100 + 2 = 136 bytes, and the over-large line has
    // 106 before its newline.
    auto inner = client_for(server, {.json_body_cap = 90, .sse_cap = 90});
    std::string expected = c.error;
    // The endpoint is known only once the case's server exists, so the table holds a marker; 5 is
    // the length of "{url}".
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, inner->endpoint);
    const std::string got = failure(request(*inner, "m"));
    // A trailing star asks for a prefix match, for texts whose tail the HTTP client words itself.
    if (expected.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 1)))
          << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, expected) << c.what;
    }
  }
}

// Event-stream lines end at a line feed: a line feed then CR LF is a line end and an empty line,
// which ends the event (the server's stream stays open after it).
TEST(HttpExchange, AnEventEndedByLineFeedThenCrLfIsDelivered) {
  FakeServer server;
  // After the data line come "\n" and then "\r\n", an empty line that ends the event. The hang
  // makes the test strict: a client that waited for the end of the stream would run into the read
  // limit instead of giving 7.
  server.on(
      "POST", "/mcp",
      Reply(200)
          .content_type("text/event-stream")
          .piece(
              ": ping\r\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":7}\n\r\n")
          .end(testkit::ReplyEnd::Hang));
  auto inner = client_for(server);
  EXPECT_EQ(failure(request(*inner, "m")), "ok: 7");
}

TEST(HttpExchange, AJsonAnswerOfExactlyTheCapIsRead) {
  FakeServer server;
  const std::string head = R"({"jsonrpc":"2.0","id":5,"result":")";
  // The head has 34 bytes and the closing quote and brace 2, so 28 fillers bring the body to
  // exactly 64. The cap is therefore inclusive: 64 bytes under a cap of 64 are read.
  const std::string body = head + std::string(64 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 64u);
  server.on("POST", "/mcp", testkit::reply_json(200, body));
  auto inner = client_for(server, {.json_body_cap = 64});
  // The id of a JSON answer is not compared.
  EXPECT_EQ(failure(request(*inner, "m")),
            "ok: \"" + std::string(64 - head.size() - 2, 'x') + "\"");
}

TEST(HttpExchange, EventStreamSkipsOthersAndRefusesServerRequests) {
  FakeServer server;
  // Before the awaited answer come a notification for the sink, a response to another id, an
  // array, plain text and three malformed messages; none of these ends the request or draws a
  // reply. Two of the malformed ones carry the awaited id 1, so a matching id alone is not enough.
  // Only id 7 is a proper server request and gets refused. The last event repeats id 1 with
  // another result, to show that the first valid response wins.
  const std::vector<std::string> events = {
      testkit::sse_event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"),
      testkit::sse_event(R"({"jsonrpc":"2.0","id":99,"result":"late"})"),
      testkit::sse_event(R"([1,2])"),
      testkit::sse_event("plain text"),
      testkit::sse_event(R"({"jsonrpc":"2.0","id":1,"method":"x","result":1})"),
      testkit::sse_event(R"({"jsonrpc":"2.0","id":1})"),
      testkit::sse_event(R"({"jsonrpc":"2.0","id":8,"method":5})"),
      testkit::sse_event(R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage"})",
                         "message"),
      // The awaited answer, its data line cut across two pieces and ended by CR LF.
      "data: {\"jsonrpc\":\"2.0\",\"id\":1,",
      "\"result\":{\"ok\":true}}\r\n\r\n",
      testkit::sse_event(R"({"jsonrpc":"2.0","id":1,"result":"second"})"),
  };
  // The refusal is a POST of its own to the same endpoint, sent while the stream is being read. It
  // is told apart by its "error" key and gets a 202; otherwise it would be answered with the whole
  // stream again.
  server.on("POST", "/mcp", [&](const RecordedRequest& r) {
    if (r.body.find("\"error\"") != std::string::npos) return Reply(202);
    return testkit::reply_sse(events);
  });
  auto inner = client_for(server);
  // Nobody receives while the request runs, so the channel needs room for the one notification; it
  // is taken out after the request has returned.
  auto [sink, notes] = base::make_channel<JsonRpcNotification>(4);
  inner->notification_sink = sink;
  EXPECT_EQ(failure(request(*inner, "tools/call", json::object())), R"(ok: {"ok":true})");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);  // the request and one refusal (method 5 is no request)
  EXPECT_EQ(
      got[1].body,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"client does not serve requests"}})");
  auto note = notes.try_recv();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->method, "notifications/message");
}

// An id is used up when the request is made, so the 500 answer to id 1 does not give it back and
// the next request has id 2. The first body also shows that absent params leave the key out
// instead of sending null. The second answer has id 0 and a null result, and still counts as a
// success.
TEST(HttpExchange, RequestIdsCountOnWhetherOrNotRequestsSucceed) {
  FakeServer server;
  server.on_sequence(
      "POST", "/mcp",
      {testkit::reply(500), testkit::reply_json(200, R"({"jsonrpc":"2.0","id":0,"result":null})")});
  auto inner = client_for(server);
  EXPECT_FALSE(request(*inner, "a"));
  EXPECT_EQ(failure(request(*inner, "b", json{{"cursor", "c"}})), "ok: null");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"jsonrpc":"2.0","id":1,"method":"a"})");
  EXPECT_EQ(got[1].body, R"({"jsonrpc":"2.0","id":2,"method":"b","params":{"cursor":"c"}})");
}

TEST(HttpTransport, SessionIdIsReplacedOnlyByUsableValues) {
  FakeServer server;
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":1})";
  // The header of each request shows what the answers before it left behind: "first" outlives an
  // id with a control byte and an answer without the header, "second" replaces it, and the 404
  // leaves "second" in place.
  server.on_sequence("POST", "/mcp",
                     {testkit::reply_json(200, ok).header("Mcp-Session-Id", "first"),
                      testkit::reply_json(200, ok).header("Mcp-Session-Id", "bad\x01id"),
                      testkit::reply_json(200, ok),
                      testkit::reply_json(200, ok).header("Mcp-Session-Id", "second"),
                      testkit::reply(404), testkit::reply_json(200, ok)});
  auto inner = client_for(server);
  // Outcomes are dropped because the fifth request fails on its 404 by design; only the recorded
  // headers matter here.
  for (int i = 0; i < 6; ++i) (void)request(*inner, "m");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_FALSE(got[0].has_header("mcp-session-id"));
  EXPECT_EQ(got[1].header("mcp-session-id"), "first");
  EXPECT_EQ(got[2].header("mcp-session-id"), "first");
  EXPECT_EQ(got[3].header("mcp-session-id"), "first");
  EXPECT_EQ(got[4].header("mcp-session-id"), "second");
  EXPECT_EQ(got[5].header("mcp-session-id"), "second");  // a 404 never clears it
}

// Gives the same token for every POST. An empty string still counts as a token, unlike `nullopt`,
// which means there is none.
struct FixedToken : TokenProvider {
  std::string value;
  explicit FixedToken(std::string v) : value(std::move(v)) {}
  std::optional<std::string> token() override { return value; }
};

// A token with a line feed fails the request by header name, and the count of 0 proves that the
// check comes before the POST. The same client then works with another provider, so the failure
// leaves nothing behind.
TEST(HttpTransport, HeaderValuesAreCheckedBeforeAnythingIsSent) {
  FakeServer server;
  server.on("POST", "/mcp", testkit::reply_json(200, R"({"jsonrpc":"2.0","id":1,"result":1})"));
  auto inner = client_for(server);
  inner->token_provider = std::make_shared<FixedToken>("abc\ndef");
  EXPECT_EQ(failure(request(*inner, "m")),
            "Transport error: authorization is not a valid HTTP header value");
  EXPECT_EQ(server.request_count(), 0u);
  inner->token_provider = std::make_shared<FixedToken>("");
  EXPECT_EQ(failure(request(*inner, "m")), "ok: 1");
  ASSERT_EQ(server.request_count(), 1u);
  // httplib drops a header whose value is only blanks after "Bearer"; the name is enough here.
  const auto got = server.requests();
  EXPECT_TRUE(got[0].header("authorization").value_or("Bearer").starts_with("Bearer"));
}

// The server starts an event-stream answer and then sends no event, so the wait for body data must
// be limited too. The limit is 100 ms to keep the test short, against a default of 15 s.
TEST(HttpTransport, AnIdleServerRunsIntoTheReadLimit) {
  FakeServer server;
  server.on("POST", "/mcp",
            Reply(200).content_type("text/event-stream").end(testkit::ReplyEnd::Hang));
  auto inner = client_for(server, {.read_timeout = 100ms});
  auto r = request(*inner, "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, McpError::Kind::Transport);
}

// A JSON-RPC server's answer: a result for a request (the handshake's for `initialize`), 202 for a
// notification.
Reply jsonrpc_answer(const RecordedRequest& request) {
  // A message without an id is a notification and gets no JSON-RPC response.
  const json message = json::parse(request.body);
  if (!message.contains("id")) return Reply(202);
  json result = json::object();
  if (message["method"] == "initialize") {
    // Only the `result` member is taken from the canned text; its fixed id 1 is replaced below by
    // the id of the request.
    result = json::parse(init_result("2025-11-25"))["result"];
  } else if (message["method"] == "tools/list") {
    result = {{"tools", json::array()}};
  }
  return testkit::reply_json(
      200, json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
}

// Behind a server that ends kept-alive connections in each way, every message is answered: the
// handshake's notification, the list requests and `ping` go again at once when the kept-alive
// connection they went on closed before any answer; `initialize` and a tool call go once each, on
// a new connection.
TEST(HttpTransport, EveryMessageOutlivesDroppedKeptAliveConnectionsAndAToolCallGoesOnce) {
  // One server mode; its failures end only its own run.
  auto run = [](KeptAliveEnd end) {
    // Names the server mode in each failure message, since all three modes run through the same
    // lines.
    SCOPED_TRACE(static_cast<int>(end));
    DroppingServer server(end, jsonrpc_answer);
    auto session = initialize(server.url("/mcp"));
    ASSERT_TRUE(session) << session.error().to_string();
    // Only the "ok:" prefix is compared because the results differ: `tools/list` gives a tools
    // array, the others an empty object.
    for (std::string_view method : {"tools/list", "prompts/list", "resources/list", "ping"}) {
      EXPECT_EQ(failure(request(*session->client, method)).substr(0, 3), "ok:") << method;
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(failure(request(*session->client, "tools/call",
                                json{{"name", "echo"}, {"arguments", {{"call", i}}}})),
                "ok: {}")
          << i;
    }

    // Counts every copy the server read, answered or not. The reads may appear more than once, so
    // exact counts are checked just for `initialize` and `tools/call`, where a second copy would
    // act twice.
    std::map<std::string, std::size_t> sent;
    for (const auto& r : server.requests())
      ++sent[json::parse(r.body)["method"].get<std::string>()];
    // Answered: the handshake's two messages, the four reads and the three calls.
    EXPECT_EQ(server.requests().size() - server.unanswered(), 9u);
    EXPECT_EQ(sent["initialize"], 1u);
    EXPECT_EQ(sent["tools/call"], 3u);
  };
  for (KeptAliveEnd end :
       {KeptAliveEnd::ReadThenClose, KeptAliveEnd::ReadThenReset, KeptAliveEnd::CloseAfterAnswer}) {
    run(end);
  }
}

TEST(HttpTransport, EventStreamContentTypes) {
  struct Case {
    std::optional<std::string> type;
    bool stream;
  };
  // The test is a case-sensitive prefix match after leading blanks, so parameters and even
  // "text/event-streamx" pass, while upper case and a missing header do not.
  const Case cases[] = {{"text/event-stream; charset=utf-8", true},
                        {"  text/event-stream", true},
                        {"text/event-streamx", true},
                        {"TEXT/EVENT-STREAM", false},
                        {"application/json", false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    FakeServer server;
    Reply reply(200);
    if (c.type) reply.content_type(*c.type);
    server.on("GET", "/", reply);
    auto http = mcp_http_client();
    auto answer = http->send(base::http::Request::get(server.url("/")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(is_event_stream(*answer), c.stream) << c.type.value_or("(none)");
  }
}

}  // namespace
}  // namespace zorvi::mcp
