/*
 * Drives the platform's HTTP client against scripted servers and checks both ends: the requests a
 * server recorded and the result the caller got. A test scripts replies by method and path, builds
 * a client on the server's address, sends, and then compares. Where one server serves several
 * rounds of a loop, its record is cleared before each round that counts requests. The stream tests
 * share one helper, which opens the stream, copies each event it is handed and can fail on a
 * chosen one. The request count matters as much as the error: it shows that a refusal came before
 * sending, or that nothing was retried or followed.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/percent.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;
using testkit::FakePlatform;
using testkit::FakeServer;
using testkit::RecordedRequest;
using testkit::Reply;
using testkit::ReplyEnd;

// Short limits, so the time-out tests take milliseconds.
HttpClientOptions quick() {
  // Limits not set here keep their defaults, so the connect time-out stays at 5 seconds and the
  // body limits stay at full size.
  HttpClientOptions options;
  options.request_timeout = 300ms;
  options.stream_read_timeout = 300ms;
  return options;
}

// A wrong count is recorded as a failure but does not stop the test, so an empty record stands in
// when nothing arrived: front() on an empty vector would be undefined. A caller that loops over
// one server must clear its record first, or the earlier rounds are counted too.
RecordedRequest only_request(const FakeServer& server) {
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? RecordedRequest{} : requests.front();
}

TEST(PlatformRequest, BaseAddressLosesEveryTrailingSlash) {
  FakeServer server;
  server.on("GET", "/api/v1/me", testkit::reply(204));
  // None, one and three slashes at the end must give the same address. With one slash left over,
  // joining the path would ask for "//api/v1/me", which is a different target.
  for (const std::string& base : {server.url(), server.url("/"), server.url("///")}) {
    const HttpClient client(base, std::nullopt);
    EXPECT_EQ(client.base_url(), server.url());
    ASSERT_TRUE(client.send_checked(client.plain_request("GET", "/api/v1/me")));
  }
  // This loop would also pass on an empty record; the assertion on each send above is what ensures
  // there are requests to look at.
  for (const RecordedRequest& request : server.requests()) {
    EXPECT_EQ(request.target, "/api/v1/me");
    EXPECT_EQ(request.header("User-Agent"), "zorvi-cli/3.0.0");
  }
}

TEST(PlatformRequest, AuthorisationFollowsTheTokenKind) {
  // An empty `header` means that the request must carry no Authorization header at all.
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> header;
  };
  FakeServer server;
  server.on("GET", "/api/v1/me", testkit::reply(204));
  for (const Case& c : {
           // The prefix is compared byte for byte. Its ten bytes are enough even with nothing
           // after them, while another letter case, a hyphen for an underscore or a missing last
           // byte makes the token a Bearer one.
           Case{"zorvi_pat_abc123", "ApiKey zorvi_pat_abc123"},
           Case{"zorvi_pat_", "ApiKey zorvi_pat_"},
           Case{"zorvi_paT_abc123", "Bearer zorvi_paT_abc123"},
           Case{"Zorvi_pat_abc123", "Bearer Zorvi_pat_abc123"},
           Case{"zorvi-pat_abc123", "Bearer zorvi-pat_abc123"},
           Case{"zorvi_pat", "Bearer zorvi_pat"},  // nine bytes of the prefix
           Case{"eyJhbGciOi.x.y", "Bearer eyJhbGciOi.x.y"},
           Case{std::nullopt, std::nullopt},
       }) {
    server.clear_requests();
    const HttpClient client(server.url(), c.token);
    ASSERT_TRUE(client.send_checked(client.plain_request("GET", "/api/v1/me")));
    EXPECT_EQ(only_request(server).header("Authorization"), c.header) << c.token.value_or("-");
  }
}

TEST(PlatformRequest, TokenThatCannotBeAHeaderIsRefusedBeforeSending) {
  FakeServer server;
  server.on("GET", "/api/v1/me", testkit::reply(204));
  // Each entry breaks the 0x21..0x7E range in its own way: line breaks that would start a new
  // header, bytes above ASCII, 0x7F just past the upper end, and a space or tab inside, at the end
  // or alone.
  for (const char* token :
       {"abc\r\nX-Injected: 1", "abc\n", "caf\xC3\xA9", "a\x7F", "\t", "abc def", "abc\t"}) {
    // Construction takes such a token without complaint; the refusal appears only when a request
    // is sent.
    const HttpClient client(server.url(), token);
    const auto sent = client.send_checked(client.plain_request("GET", "/api/v1/me"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ClientError::Kind::Http);
    EXPECT_EQ(sent.error().display(), "HTTP error: " + std::string(kUnsendableToken));
  }
  // The route above would have answered 204, so a count of zero shows that the refusal came from
  // the client and not from the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// Every segment of a path goes through the one rule, the program's own words and outside ids
// alike; a path that could not be made fails its request unsent, before the token is looked at.
TEST(PlatformRequest, PathsAreMadeOfEncodedSegments) {
  // The slash inside the last segment becomes %2F, so an id holding one cannot add a level to the
  // path.
  EXPECT_EQ(ApiPath::of({"api", "v1", "me", "tokens", "a/b c"})->text(),
            "/api/v1/me/tokens/a%2Fb%20c");
  const auto terminal = ApiPath::of({"t", "x"});
  // The free function takes a path that may have failed, the member one that exists; both append
  // in the same way.
  EXPECT_EQ(below(terminal, {"y", "z"})->text(), "/t/x/y/z");
  EXPECT_EQ(terminal->below({"s"})->text(), "/t/x/s");
  // The expected error is taken from the segment encoder itself, so this test holds the two
  // together without repeating the wording.
  const ClientError refused = ClientError::other(base::text::encode_path_segment("..").error());
  EXPECT_EQ(ApiPath::of({"t", "..", "x"}).error(), refused);
  // The segment added here is fine by itself: the error of the path above it must come through
  // unchanged.
  EXPECT_EQ(below(ApiPath::of({".."}), {"y"}).error(), refused);
  EXPECT_EQ(below(terminal, {"y", ".."}).error(), refused);

  FakeServer server;
  server.on("*", testkit::PathMatch::prefix("/"), testkit::reply(204));
  // This token could not be sent either, so the comparison below settles which of the two errors
  // is reported: the path's.
  const HttpClient client(server.url(), "not a token");
  const auto sent = client.send_checked(client.plain_request("GET", ApiPath::of({"t", ".."})));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), refused);
  const HttpClient signed_in(server.url(), "tok");
  ASSERT_TRUE(signed_in.send_checked(
      signed_in.stream_request("POST", ApiPath::of({"t", "a b"}), "?q=1")));
  // The segment is encoded but the query is appended as given, which is why a caller has to encode
  // its pairs beforehand.
  EXPECT_EQ(server.requests().at(0).target, "/t/a%20b?q=1");
  // One request in total also covers the refused path above, which must not have reached this
  // server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(PlatformRequest, AddressThatDoesNotParseIsAnHttpError) {
  // The address is not checked at construction, so a bad one surfaces only as the error of the
  // first send.
  const HttpClient client("not a url", std::nullopt);
  const auto sent = client.send_checked(client.plain_request("GET", "/api/v1/me"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ClientError::Kind::Http);
}

TEST(PlatformAnswer, StatusesOutside2xxAreServerErrorsWithTheBody) {
  struct Case {
    Reply reply;
    std::string shown;
  };
  FakeServer server;
  std::vector<Case> cases;
  cases.push_back({testkit::reply(404, "not found"), "Server error 404: not found"});
  cases.push_back({testkit::reply(402, "budget exhausted"), "Server error 402: budget exhausted"});
  cases.push_back({testkit::reply(500), "Server error 500: "});
  // White space in the body is kept: of the two spaces after the colon, one belongs to the message
  // and one to the body.
  cases.push_back({testkit::reply(401, " padded \n"), "Server error 401:  padded \n"});
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  cases.push_back(
      {testkit::reply(500, "bad \xFF byte"), "Server error 500: bad \xEF\xBF\xBD byte"});
  cases.push_back({testkit::reply(302).header("Location", "/elsewhere"), "Server error 302: "});
  // Following this redirect would lose the 301 and its text, so the expected message also shows
  // that the client stayed with the first answer.
  cases.push_back({testkit::reply(301, "moved").header("Location", "http://127.0.0.1:1/"),
                   "Server error 301: moved"});
  cases.push_back(
      {testkit::reply(429, "slow down").header("Retry-After", "1"), "Server error 429: slow down"});
  for (Case& c : cases) {
    server.clear_requests();
    // The same route is scripted anew in each round, so the test relies on the latest reply taking
    // the place of the earlier one.
    server.on("GET", "/x", c.reply);
    const HttpClient client(server.url(), std::nullopt);
    const auto sent = client.send_checked(client.plain_request("GET", "/x"));
    ASSERT_FALSE(sent) << c.shown;
    EXPECT_EQ(sent.error().kind(), ClientError::Kind::Server);
    EXPECT_EQ(sent.error().status(), c.reply.status());
    EXPECT_EQ(sent.error().display(), c.shown);
    EXPECT_EQ(server.request_count(), 1u) << "nothing is retried or followed: " << c.shown;
  }
  server.on("GET", "/x", testkit::reply(204));
  const HttpClient client(server.url(), std::nullopt);
  EXPECT_TRUE(client.send_checked(client.plain_request("GET", "/x")));
}

TEST(PlatformAnswer, OnlyTheStartOfALongErrorBodyIsKept) {
  FakeServer server;
  server.on("GET", "/x", testkit::reply(500, std::string(100, 'e')));
  HttpClientOptions options;
  // Of the 100 bytes sent, the first 16 are kept. The cut shortens the text but does not turn the
  // answer into another kind of error.
  options.error_body_limit = 16;
  const HttpClient client(server.url(), std::nullopt, options);
  const auto sent = client.send_checked(client.plain_request("GET", "/x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), std::string(16, 'e'));
}

TEST(PlatformAnswer, TransportFailuresAreHttpErrors) {
  FakeServer server;
  server.on("GET", "/stall", testkit::stall());
  server.on("GET", "/drop", testkit::drop());
  server.on("GET", "/reset", testkit::reset());
  // Six bytes arrive of the 100 declared, so the close counts as a body cut short and not as its
  // normal end.
  server.on("GET", "/cut",
            testkit::reply(200).piece("{\"user").declared_length(100).end(ReplyEnd::Close));
  server.on("GET", "/reset-body", testkit::reply(200).piece("{\"user").end(ReplyEnd::Reset));
  const HttpClient client(server.url(), std::nullopt, quick());
  // These three fail before an answer is accepted, so send_checked itself reports them. The two
  // body failures come after a 200 status and show only when the body is read, hence the JSON
  // helper further down.
  for (const char* path : {"/stall", "/drop", "/reset"}) {
    const auto sent = client.send_checked(client.plain_request("GET", path));
    ASSERT_FALSE(sent) << path;
    EXPECT_EQ(sent.error().kind(), ClientError::Kind::Http) << path;
    EXPECT_TRUE(sent.error().display().starts_with("HTTP error: ")) << path;
  }
  // A body cut short or reset cannot be read as the record; the message says why.
  const auto me = client.get_json<records::MeResponse>("/cut");
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().display().starts_with(
      "HTTP error: error decoding response body (the answer was cut short"))
      << me.error().display();
  const auto reset = client.get_json<records::MeResponse>("/reset-body");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().display(),
            "HTTP error: error decoding response body (the connection was reset)");

  // The inner block ends the server's life and keeps only its port number, which leaves an address
  // where nothing is expected to listen.
  int closed_port = 0;
  {
    FakeServer gone;
    closed_port = gone.port();
  }
  const HttpClient nowhere("http://127.0.0.1:" + std::to_string(closed_port), std::nullopt);
  const auto refused = nowhere.me();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Http);
}

TEST(PlatformAnswer, UnreadableJsonIsADecodeError) {
  FakeServer server;
  server.on("GET", "/api/v1/me", testkit::reply_json(200, "{\"user_id\":"));
  server.on("GET", "/api/v1/me/usage", testkit::reply_json(200, R"({"org_id":"o"})"));
  server.on("GET", "/api/v1/me/budget", testkit::reply_json(200, "not json at all"));
  // The leading spaces are valid JSON, so the reader gets as far as the empty array and rejects it
  // for having no elements.
  server.on("GET", "/api/v1/me/models", testkit::reply_json(200, std::string(200, ' ') + "[]"));
  const HttpClient client(server.url(), std::nullopt);
  struct Case {
    ClientResult<void> result;
    std::string cause;
  };
  // The four calls return different record types. Dropping the value and keeping the error lets
  // them share one table.
  auto strip = [](auto result) -> ClientResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  for (const Case& c : {Case{strip(client.me()), "EOF while parsing"},
                        Case{strip(client.usage()), "missing field `period_start`"},
                        Case{strip(client.budget()), "expected ident at line 1 column 2"},
                        Case{strip(client.available_models()), "invalid length 0"}}) {
    ASSERT_FALSE(c.result) << c.cause;
    // The shown message stays general when the reader rejects the text; its own words go only into
    // the cause. A body that failed in transport differs, as its reason is shown in brackets.
    EXPECT_EQ(c.result.error().display(), "HTTP error: error decoding response body");
    EXPECT_NE(c.result.error().cause().find(c.cause), std::string::npos)
        << c.result.error().cause();
  }
}

TEST(PlatformAnswer, AnswerLargerThanTheLimitIsUnreadable) {
  FakePlatform platform;
  HttpClientOptions options;
  // The limit applies to each answer by itself, so the same client still reads a shorter one at
  // the end of the test.
  options.answer_body_limit = 200;
  const HttpClient client(platform.url(), std::nullopt, options);
  const auto usage = client.usage();  // the canned usage record is longer than 200 bytes
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().display(),
            "HTTP error: error decoding response body (the answer is larger than 200 bytes)");
  // Checks the wording for the default limit without sending that much: 64 * 1024 * 1024 bytes are
  // shown as 64 MiB, whereas 200 above is shown in bytes.
  EXPECT_EQ(base::http::body_failure_reason(
                base::http::HttpError{base::http::HttpError::Kind::TooLarge, "", false, 0},
                HttpClientOptions{}.answer_body_limit),
            "the answer is larger than 64 MiB");
  EXPECT_TRUE(client.me());  // a short one still reads
}

TEST(PlatformAnswer, TimeOutsAreHttpErrors) {
  FakeServer server;
  server.on("GET", "/late", testkit::reply(200, "x").delay_head(2s));
  // The head and the first byte arrive at once and the rest after 2 seconds. The status is
  // therefore accepted, and the 300 ms for the whole request run out while the body is being read.
  server.on("GET", "/slow-body", testkit::reply(200).piece("{").piece("}", 2s));
  const HttpClient client(server.url(), std::nullopt, quick());
  const auto late = client.send_checked(client.plain_request("GET", "/late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ClientError::Kind::Http);
  const auto slow = client.get_json<nlohmann::json>("/slow-body");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), ClientError::Kind::Http);
  // The streaming client waits at most its read time-out for each piece.
  const auto stream = client.send_checked(client.stream_request("GET", "/late"));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ClientError::Kind::Http);
}

TEST(PlatformSendEmpty, BodyIsNullOnlyWhenAsked) {
  FakeServer server;
  // The reply is deliberately not JSON: success here shows that the answer is not parsed.
  server.on("*", testkit::PathMatch::prefix("/"), testkit::reply(200, "ignored, not JSON"));
  const HttpClient client(server.url(), std::nullopt);
  // A default-constructed JSON value is null and is written as the four bytes "null". The overload
  // without a body sends nothing, and so no Content-Type either.
  ASSERT_TRUE(client.send_empty("DELETE", "/a", nlohmann::json()));
  ASSERT_TRUE(client.send_empty("POST", "/b"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "null");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].has_header("Content-Type"));
}

TEST(PlatformSendJson, KeepsAContentTypeSetBefore) {
  FakeServer server;
  server.on("POST", "/x", testkit::reply_json(200, "{}"));
  const HttpClient client(server.url(), std::nullopt);
  // The order matters: json_body adds its own Content-Type only if it finds none, so the header
  // has to be set first.
  ASSERT_TRUE(client.send_checked(
      client.plain_request("POST", "/x").header("Content-Type", "text/plain").json_body("{}")));
  EXPECT_EQ(only_request(server).header("Content-Type"), "text/plain");
}

// ---- Event streams ----------------------------------------------------------------------------

struct Seen {
  // Owned copies, because the handler receives views and the events are compared after the reading
  // has ended.
  std::optional<std::string> name;
  std::string data;
  bool operator==(const Seen&) const = default;
};

ClientResult<void> read_all_events(const HttpClient& client, std::string_view path,
                                   std::vector<Seen>& seen,
                                   std::optional<std::string> fail_on = std::nullopt) {
  // A refused stream returns here, before any event is read, so `seen` stays as the caller passed
  // it.
  auto response = client.send_checked(sse::accept_event_stream(client.stream_request("GET", path)));
  if (!response) return std::unexpected(response.error());
  return read_event_stream(
      *response,
      [&](std::optional<std::string_view> name, std::string_view data) -> ClientResult<void> {
        // The event is stored before the failure check, so the one that makes the handler fail is
        // also in `seen`.
        seen.push_back(
            {name ? std::optional<std::string>(*name) : std::nullopt, std::string(data)});
        if (fail_on && data == *fail_on)
          return std::unexpected(ClientError::other("handler failed"));
        return {};
      });
}

TEST(PlatformEventStream, EventsInOrderAndTheLastWithoutABlankLine) {
  FakeServer server;
  // The pieces do not line up with the events. The comment block has no data and causes no call,
  // "data: tw" is completed by the next piece, whose boundary uses CRLF, and "data: last" is
  // delivered only because the body ends.
  server.on("GET", "/s",
            testkit::reply_sse(
                {"event: bar\ndata: one\n\n: comment\n\n", "data: tw", "o\r\n\r\n", "data: last"}));
  const HttpClient client(server.url(), std::nullopt);
  std::vector<Seen> seen;
  ASSERT_TRUE(read_all_events(client, "/s", seen));
  EXPECT_EQ(seen,
            (std::vector<Seen>{{"bar", "one"}, {std::nullopt, "two"}, {std::nullopt, "last"}}));
  EXPECT_EQ(only_request(server).header("Accept"), "text/event-stream");
}

TEST(PlatformEventStream, HandlerErrorEndsTheReading) {
  FakeServer server;
  // The first piece holds a, b and c, the second d, so the error on b meets both an event already
  // received and a piece still to come.
  server.on("GET", "/s", testkit::reply_sse({"data: a\n\ndata: b\n\ndata: c\n\n", "data: d\n\n"}));
  const HttpClient client(server.url(), std::nullopt);
  std::vector<Seen> seen;
  const auto read = read_all_events(client, "/s", seen, "b");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "handler failed");
  EXPECT_EQ(seen.size(), 2u);  // c is cut and dropped, d never read
}

TEST(PlatformEventStream, MoreThan8MiBWithoutABoundaryFails) {
  FakeServer server;
  // The limit is 8 * 1024 * 1024 = 8388608 bytes. The field name, colon and space add 6 to the
  // 8388609 x's, so 8388615 bytes stay without a boundary. The event before them is complete and
  // must still be delivered.
  server.on("GET", "/s",
            testkit::reply_sse({"data: ok\n\n", "data: " + std::string(8388609, 'x')}));
  const HttpClient client(server.url(), std::nullopt);
  std::vector<Seen> seen;
  const auto read = read_all_events(client, "/s", seen);
  ASSERT_FALSE(read);
  // The connection itself worked, so this is not reported as an Http error.
  EXPECT_EQ(read.error().kind(), ClientError::Kind::Other);
  EXPECT_EQ(read.error().display(), "SSE event exceeded 8388608 bytes without a boundary");
  EXPECT_EQ(seen, (std::vector<Seen>{{std::nullopt, "ok"}}));
}

TEST(PlatformEventStream, BrokenOrSilentBodyIsAnHttpError) {
  FakeServer server;
  server.on("GET", "/reset", testkit::reply_sse({"data: a\n\n"}).end(ReplyEnd::Reset));
  // The connection stays open with nothing more to read, so only the read time-out can end this
  // stream.
  server.on("GET", "/silent", testkit::reply_sse({"data: a\n\n"}).end(ReplyEnd::Hang));
  server.on("GET", "/refused", testkit::reply(403, "no stream for you"));
  HttpClientOptions options;
  options.stream_read_timeout = 1s;  // long enough for the first event on a loaded machine
  const HttpClient client(server.url(), std::nullopt, options);
  for (const char* path : {"/reset", "/silent"}) {
    std::vector<Seen> seen;
    const auto read = read_all_events(client, path, seen);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().kind(), ClientError::Kind::Http) << path;
    // A reset may throw away what was not read yet; a silent stream delivers what came first.
    EXPECT_LE(seen.size(), 1u) << path;
    if (std::string_view(path) == "/silent") {
      EXPECT_EQ(seen.size(), 1u);
    }
  }
  std::vector<Seen> seen;
  // A status outside 200-299 is reported by send_checked with the body's text, before the event
  // reader is involved.
  const auto refused = read_all_events(client, "/refused", seen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Server error 403: no stream for you");
}

}  // namespace
}  // namespace zorvi::platform
