/*
 * Exercises the HTTP client over real loopback connections and checks the header, status and
 * origin helpers directly. Most client tests register answers on a test server, send through a
 * client, and then compare what the caller received with what the server recorded. The recorded
 * remote port is the client's end of the connection, so equal ports mean a reused connection and
 * different ports a new one. Raw sockets are used where a test needs the exact bytes of a head, a
 * port that refuses connects, or one that never answers them. Expected failures are told apart by
 * error kind, time-out flag and system error.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/header.h"
#include "base/http/status.h"
#include "base/sync/task.h"
#include "testkit/dropping_server.h"
#include "testkit/fake_server.h"
#include "testkit/held_answer.h"

namespace zorvi::base::http {
namespace {

using namespace std::chrono_literals;
using testkit::DroppingServer;
using testkit::FakeServer;
using testkit::KeptAliveEnd;
using testkit::Reply;
using testkit::ReplyEnd;

// Time-outs that must never fire in a test that is not about them.
constexpr auto kLong = std::chrono::milliseconds(60000);

// Builds the client most tests use. `kind` picks the factory, and with it whether `timeout` bounds
// the whole transfer or the silence between two signs of activity. Both limits default to kLong,
// so a test shortens just the one it is about. Redirects are off, so a 3xx answer comes back as it
// is; tests about following redirects build their own client.
Client make_client(TimeoutKind kind, std::chrono::milliseconds timeout = kLong,
                   std::chrono::milliseconds connect = kLong) {
  HttpClientConfig config = kind == TimeoutKind::Total ? HttpClientConfig::unary("test", "1.0")
                                                       : HttpClientConfig::streaming("test", "1.0");
  config.timeout = timeout;
  config.connect_timeout = connect;
  auto client = std::move(config).with_redirect_policy(RedirectPolicy::none()).build();
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Pins the values callers get without setting anything: the user agent is put together as
// "zorvi-<name>/<version>", and no redirect policy is chosen until the caller picks one.
TEST(HttpClientConfig, FactoriesSetTheDefaults) {
  HttpClientConfig unary = HttpClientConfig::unary("cli", "3.0.0");
  EXPECT_EQ(unary.user_agent, "zorvi-cli/3.0.0");
  EXPECT_EQ(unary.timeout_kind, TimeoutKind::Total);
  EXPECT_EQ(unary.timeout, 15s);
  EXPECT_EQ(unary.connect_timeout, 5s);
  EXPECT_FALSE(unary.redirect_policy.has_value());

  HttpClientConfig streaming = HttpClientConfig::streaming("mcp", "3.2.0");
  EXPECT_EQ(streaming.user_agent, "zorvi-mcp/3.2.0");
  EXPECT_EQ(streaming.timeout_kind, TimeoutKind::Read);

  // A later policy replaces the earlier one rather than adding to it: after limited(5) and then
  // none(), the limit reads 0, not 5.
  auto twice = std::move(streaming)
                   .with_redirect_policy(RedirectPolicy::limited(5))
                   .with_redirect_policy(RedirectPolicy::none());
  ASSERT_TRUE(twice.redirect_policy.has_value());
  EXPECT_EQ(twice.redirect_policy->max_redirects(), 0);
}

// The user agent is checked when the client is built, so a bad one is reported as a Builder error
// before there is any request. The newline here is byte 0x0A, below the 0x20 that a header value
// needs, and would otherwise start a second header line.
TEST(HttpClientConfig, UserAgentThatIsNoHeaderValueFailsTheBuild) {
  HttpClientConfig config = HttpClientConfig::unary("cli", "3.0.0");
  config.user_agent = "zorvi-cli/3.0.0\nX-Evil: 1";
  auto client = std::move(config).build();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, HttpError::Kind::Builder);

  // The config was moved from by the build above, so it is assigned anew before it is used again.
  config = HttpClientConfig::unary("cli", "3.0.0");
  config.user_agent = "zorvi-\xc3\xa9\t/1";  // bytes above 0x7F and tabs pass
  EXPECT_TRUE(std::move(config).build().has_value());
}

// A code without a known phrase behaves differently in the two functions: status_line puts a
// placeholder after the number, as for 599, while reason_phrase returns an empty string, as for
// 299.
TEST(HttpStatus, StatusLines) {
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(408), "408 Request Timeout");
  EXPECT_EQ(status_line(302), "302 Found");
  EXPECT_EQ(status_line(425), "425 Too Early");
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
  EXPECT_EQ(reason_phrase(299), "");
}

// Runs each value through both checks. The stricter one must never accept what the wider one
// refuses, and the row with bytes above 0x7F is the one place where the two answers differ.
TEST(HttpHeader, ValueChecks) {
  struct Case {
    std::string value;
    bool valid;
    bool visible;
  };
  // The NUL row needs the explicit length 3: built from the plain literal, the string would end at
  // the NUL, hold just "a" and pass both checks. The empty value is valid because there is no byte
  // to object to.
  const Case cases[] = {
      {"Bearer abc", true, true}, {"a\tb", true, true},
      {"", true, true},           {"a\rb", false, false},
      {"a\nb", false, false},     {std::string("a\0b", 3), false, false},
      {"a\x7f", false, false},    {"caf\xc3\xa9", true, false},
      {"~!", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_header_value(c.value), c.valid) << c.value;
    EXPECT_EQ(is_visible_ascii(c.value), c.visible) << c.value;
  }
  // Tokens follow a narrower rule than values: a space or a colon is refused, and so is the empty
  // string, which both value checks accept.
  EXPECT_TRUE(is_token("X-Zorvi-User-Token"));
  EXPECT_FALSE(is_token("Bad Name"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("a:b"));
}

// Follows two requests on one client from the caller's side and then from the server's. The padded
// reply header checks that on_header trims the blanks around a value, and looking up "x-reply" for
// a header set as "X-Reply" checks that the case of a name does not matter.
TEST(HttpClient, SendsRequestAndReadsAnswer) {
  FakeServer server;
  server.on("POST", "/api/v1/x",
            testkit::reply_json(201, R"({"ok":true})").header("X-Reply", " padded "));
  server.on("GET", "/plain", testkit::reply(200, "hello"));
  Client client = make_client(TimeoutKind::Total);

  auto response = client.send(Request::post(server.url("/api/v1/x?a=1"))
                                  .header("Authorization", "Bearer t")
                                  .with_body(R"({"q":1})"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 201);
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->header("x-reply"), "padded");
  EXPECT_EQ(response->read_all(), R"({"ok":true})");

  auto plain = client.send(Request::get(server.url("/plain")));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->read_all(), "hello");
  // The result has two layers: the outer one says whether reading failed, the inner one whether
  // there was a piece. Asking again after the end must give success without a piece, not an error.
  auto after = plain->next();  // stays ended
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/x?a=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "zorvi-test/1.0");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(requests[0].body, R"({"q":1})");
  // configure_easy hands curl a bare "Content-Type:" and "Expect:", which makes curl leave out the
  // headers it would add by itself. Without the first, this body would go out labelled as a form.
  EXPECT_FALSE(requests[0].has_header("Content-Type"));  // none that the caller did not set
  EXPECT_FALSE(requests[0].has_header("Expect"));
  // One client reuses its connection.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

// Each client keeps its own connections: a request of another client, even to the same server,
// never takes the connection one client keeps, so a client's next request goes on the connection
// it kept (a model call whose kept connection is cut is then sent again by the retry of a reused
// connection, never left with a fresh one that got no answer).
TEST(HttpClient, ClientsDoNotShareTheirConnections) {
  // The held route keeps the other client's request open while this client sends its second one,
  // so both clients are busy with the same server at the moment a connection is chosen.
  FakeServer server;
  testkit::HeldAnswer held;
  server.on("GET", "/mine", testkit::reply(200, "mine"));
  server.on("GET", "/held", [&](const testkit::RecordedRequest&) {
    held.hold();
    return testkit::reply(200, "theirs");
  });
  Client mine = make_client(TimeoutKind::Total);
  Client theirs = make_client(TimeoutKind::Total);

  auto first = mine.send(Request::get(server.url("/mine")));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->read_all(), "mine");
  std::optional<std::string> other;
  std::thread waiting([&] {
    // Either the body or the error text ends up in `other`, so a failed request shows its reason
    // in the comparison with "theirs" below.
    auto r = theirs.send(Request::get(server.url("/held")));
    if (!r) {
      other = r.error().message;
      return;
    }
    auto body = r->read_all();
    other = body ? *body : body.error().message;
  });
  ASSERT_TRUE(held.wait_arrived());  // the other client's request is under way
  auto second = mine.send(Request::get(server.url("/mine")));
  // The release has to come before the join: the waiting thread ends only when its request is
  // answered, and the handler does not answer until it is released.
  held.release();
  waiting.join();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->read_all(), "mine");
  EXPECT_EQ(other, "theirs");

  // Only this client's two requests are compared; the other client's /held request is filtered
  // out. The same port twice means that the second request went on the connection the first one
  // left open.
  std::vector<int> ports;
  for (const auto& r : server.requests())
    if (r.target == "/mine") ports.push_back(r.remote_port);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
}

// Sends the same small body with several methods. configure_easy sets the body separately from the
// method, so the body and its content type have to arrive whichever branch chose the method.
TEST(HttpClient, MethodsSendTheirBodies) {
  FakeServer server;
  server.on("*", "/m", testkit::reply(204));
  Client client = make_client(TimeoutKind::Total);
  for (std::string method : {"PUT", "PATCH", "DELETE", "GET"}) {
    auto r = client.send(Request::make(method, server.url("/m"))
                             .header("Content-Type", "application/json")
                             .with_body("null"));
    ASSERT_TRUE(r.has_value()) << method;
    EXPECT_EQ(r->status(), 204);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The requests went out one after the other, so the records stand in the order of the loop:
  // index 0 is PUT and index 2 is DELETE.
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[2].method, "DELETE");
  for (const auto& r : requests) {
    EXPECT_EQ(r.body, "null") << r.method;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// The fake server's parser drops headers with empty values, so this one looks at the raw bytes.
TEST(HttpClient, EmptyHeaderValueIsSent) {
  // The address keeps port 0, so bind picks a free port and getsockname reads back which one. The
  // test needs that number for the URL.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  std::string head;
  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    // A head may come in several reads, so bytes are collected until the blank line that ends it.
    // An error or a closed connection ends the loop too, or the thread would never finish.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // A 204 has no body, so the answer is complete at its blank line, and "Connection: close"
    // tells the client not to keep a connection that is closed right after.
    std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  });
  Client client = make_client(TimeoutKind::Total);
  auto r =
      client.send(Request::get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/")
                      .header("X-Empty", ""));
  // The server thread writes `head`, so it may be read here only after the join. The listener is
  // closed after the join as well, because that thread accepts on it.
  server.join();
  close(listener);
  ASSERT_TRUE(r.has_value());
  // configure_easy passes an empty value to curl as "X-Empty;", since "X-Empty:" would remove the
  // header instead of sending it. The line breaks on both sides make sure that the whole line is
  // matched, with nothing after the colon.
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
}

// The server would answer 200 to any path, so the request count of zero at the end shows that the
// refusals happen before anything is sent. Each case also pins the message, which names the
// offending header, scheme or character.
TEST(HttpClient, RefusesBadRequestsBeforeSendingAnything) {
  FakeServer server;
  server.on("*", testkit::PathMatch::prefix("/"), testkit::reply(200));
  Client client = make_client(TimeoutKind::Total);
  struct Case {
    Request request;
    std::string message;
  };
  std::vector<Case> cases;
  // The value holds both CR and LF; the message names the first one met, U+000D. The next case
  // holds only LF and reports U+000A.
  cases.push_back({Request::get(server.url("/a")).header("Authorization", "Bearer a\r\nX-Evil: 1"),
                   "Authorization is not a valid HTTP header value: it holds the control character "
                   "U+000D"});
  cases.push_back(
      {Request::get(server.url("/a")).header("X-Token", "a\nb"),
       "X-Token is not a valid HTTP header value: it holds the control character U+000A"});
  cases.push_back({Request::get(server.url("/a")).header("Bad Name", "v"),
                   "`Bad Name` is not a valid HTTP header name"});
  cases.push_back({Request::get("ftp://127.0.0.1/x"), "URL scheme is not allowed: ftp"});
  cases.push_back({Request::get("file:///etc/passwd"), "URL scheme is not allowed: file"});
  // A method must be a token, and the space is not a token character. Sent as it is, it would
  // split the request line in the wrong place.
  cases.push_back({Request::make("GE T", server.url("/a")), "invalid HTTP method"});
  // curl would read the URL up to the NUL and ask for /a.
  cases.push_back({Request::get(server.url("/a") + std::string("\0/b", 3)),
                   "invalid URL: it holds a NUL character"});
  for (auto& c : cases) {
    auto r = client.send(c.request);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Builder);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Kept apart from the table because only the kind of error is fixed here, not its text.
  auto bad_url = client.send(Request::get("http://exa mple/"));
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().kind, HttpError::Kind::Builder);
  EXPECT_EQ(server.request_count(), 0u);
}

// The same redirect is sent through two clients. Without following, the caller gets the 302 with
// its Location and its own body; with a limit of 3, the relative "/to" is resolved against the
// first URL and only the final answer is seen.
TEST(HttpClient, RedirectsAreNotFollowedUnlessThePolicySaysSo) {
  FakeServer server;
  server.on("GET", "/from", testkit::reply(302, "moved").header("Location", "/to"));
  server.on("GET", "/to", testkit::reply(200, "arrived"));

  Client none = make_client(TimeoutKind::Total);
  auto r = none.send(Request::get(server.url("/from")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(r->header("Location"), "/to");
  EXPECT_EQ(r->read_all(), "moved");

  auto follow =
      HttpClientConfig::unary("test", "1").with_redirect_policy(RedirectPolicy::limited(3)).build();
  ASSERT_TRUE(follow.has_value());
  auto f = follow->send(Request::get(server.url("/from")));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->status(), 200);
  EXPECT_EQ(f->read_all(), "arrived");
}

// The host of an absolute http URL.
std::string host_of(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find_first_of(":/", start) - start);
}

// Checks what the policy function is told and that its decision is obeyed. `elsewhere` leads to
// the same server under another host name, so following it would work; that the 302 comes back is
// therefore the policy's doing.
TEST(HttpClient, ACustomRedirectPolicyDecidesEachRedirect) {
  FakeServer server;
  const std::string elsewhere = "http://localhost:" + std::to_string(server.port()) + "/to";
  server.on("GET", "/from", testkit::reply(302, "moved").header("Location", "/to"));
  server.on("GET", "/away", testkit::reply(302, "moved").header("Location", elsewhere));
  server.on("POST", "/form", testkit::reply(303).header("Location", "/to"));
  server.on("GET", "/to", testkit::reply(200, "arrived"));

  std::vector<RedirectAttempt> asked;
  auto client = HttpClientConfig::unary("test", "1")
                    .with_redirect_policy(RedirectPolicy::custom([&](const RedirectAttempt& a) {
                      // Each attempt is copied so that it can be examined after the send. The
                      // vector is captured by reference and declared before the client, so it
                      // outlives the function that writes to it.
                      asked.push_back(a);
                      // The last entry of `previous` is the URL that answered with the redirect,
                      // so each step is compared with the one just before it, not with the start
                      // of the chain.
                      return host_of(a.next) == host_of(a.previous.back())
                                 ? RedirectPolicy::Action::Follow
                                 : RedirectPolicy::Action::Stop;
                    }))
                    .build();
  ASSERT_TRUE(client.has_value());

  // Same host: followed, credentials and all.
  auto same = client->send(Request::get(server.url("/from")).header("Authorization", "Bearer t"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->status(), 200);
  EXPECT_EQ(same->read_all(), "arrived");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].status, 302);
  EXPECT_EQ(asked[0].next, server.url("/to"));
  EXPECT_EQ(asked[0].previous, std::vector<std::string>{server.url("/from")});

  // Another host: the redirect answer reaches the caller untouched.
  auto away = client->send(Request::get(server.url("/away")));
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->status(), 302);
  EXPECT_EQ(away->header("Location"), elsewhere);

  // A POST answered 303 goes on as a GET without its body.
  auto form = client->send(
      Request::post(server.url("/form")).header("Content-Type", "text/plain").with_body("payload"));
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->status(), 200);

  // The five requests are /from and /to, then /away alone because its redirect was stopped, then
  // /form and /to. Index 4 is therefore the GET that followed the 303, which must carry neither
  // the body nor the Content-Type that described it.
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].method + " " + got[1].path, "GET /to");
  EXPECT_EQ(got[1].header("Authorization"), "Bearer t");
  EXPECT_EQ(got[3].method + " " + got[3].path, "POST /form");
  EXPECT_EQ(got[4].method + " " + got[4].path, "GET /to");
  EXPECT_EQ(got[4].body, "");
  EXPECT_FALSE(got[4].has_header("Content-Type"));
}

TEST(HttpClient, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"http://h/a", "http://h:80/b?q", true},
      {"https://h/", "https://h:443/x", true},
      {"http://H.example/", "http://h.example/", true},
      {"http://[::1]/", "http://[::1]:80/", true},
      {"https://h/", "http://h/", false},
      {"https://h:8443/", "http://h:8443/", false},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://h/", "http://h:8080/", false},
      {"http://127.0.0.1/", "http://localhost/", false},
      {"http://a.example/", "http://b.example/", false},
      {"no url", "no url", false},
      // Read up to the NUL it would be "http://h".
      {std::string("http://h\0.example/", 18), "http://h/", false},
  };
  for (const Case& c : cases) {
    // Each pair is tried both ways round, so a check that normalises only one of its arguments
    // would be caught.
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// Credentials go on only while a redirect stays on the origin they were sent to: another port of
// the same host is another service, and once dropped they stay dropped for the rest of the chain.
TEST(HttpClient, AFollowedRedirectKeepsCredentialsOnlyOnTheirOrigin) {
  FakeServer first;
  FakeServer second;  // the same host on another port
  // The same server and port under another host name: the connection ends at the same place, yet
  // the origin differs, so credentials must be dropped.
  const std::string first_by_name = "http://localhost:" + std::to_string(first.port());
  first.on("GET", "/same", testkit::reply(307).header("Location", "/land"));
  first.on("GET", "/written-out", testkit::reply(307).header("Location", first.url("/land")));
  first.on("GET", "/port", testkit::reply(307).header("Location", second.url("/land")));
  first.on("GET", "/host", testkit::reply(307).header("Location", first_by_name + "/land"));
  first.on("GET", "/there-and-back", testkit::reply(302).header("Location", second.url("/back")));
  second.on("GET", "/back", testkit::reply(307).header("Location", first.url("/land")));
  first.on("GET", "/land", testkit::reply(200, "landed"));
  second.on("GET", "/land", testkit::reply(200, "landed"));

  // The names are written in mixed case on purpose, such as "cookie" and "X-Zorvi-User-Token",
  // because is_credential_header has to match them whatever their case.
  const Headers credentials = {{"Authorization", "Bearer t"},
                               {"cookie", "session=s"},
                               {"Proxy-Authorization", "Basic p"},
                               {"X-Zorvi-User-Token", "u"}};
  // `lands_on` is the server whose /land must receive the last request of the chain, and `keeps`
  // says whether the credentials should still be on it. For /there-and-back the chain ends where
  // it began, but it passed through the second server, so the credentials stay dropped.
  struct Case {
    std::string path;
    const FakeServer* lands_on;
    bool keeps;
  };
  const Case cases[] = {
      {"/same", &first, true},  {"/written-out", &first, true},     {"/port", &second, false},
      {"/host", &first, false}, {"/there-and-back", &first, false},
  };
  // The same cases run under a counted policy and under a function that agrees to everything, so
  // dropping credentials is shown not to depend on who decided to follow the redirect.
  const std::pair<std::string, RedirectPolicy> policies[] = {
      {"limited", RedirectPolicy::limited(5)},
      {"custom", RedirectPolicy::custom(
                     [](const RedirectAttempt&) { return RedirectPolicy::Action::Follow; })},
  };
  for (const auto& [name, policy] : policies) {
    auto client = HttpClientConfig::unary("test", "1").with_redirect_policy(policy).build();
    ASSERT_TRUE(client.has_value());
    for (const Case& c : cases) {
      // X-Trace carries no credential and must arrive in all cases. It shows that credentials are
      // removed one by one, not together with all the caller's headers.
      Request request = Request::get(first.url(c.path)).header("X-Trace", "kept");
      for (const auto& [header, value] : credentials) request.header(header, value);
      auto r = client->send(std::move(request));
      ASSERT_TRUE(r.has_value()) << name << " " << c.path;
      EXPECT_EQ(r->status(), 200) << name << " " << c.path;
      // Both servers live through the whole test and collect requests from earlier cases, so only
      // the newest record belongs to this one.
      const auto landed = c.lands_on->requests().back();
      ASSERT_EQ(landed.path, "/land") << name << " " << c.path;
      EXPECT_EQ(landed.header("X-Trace"), "kept") << name << " " << c.path;
      for (const auto& [header, value] : credentials) {
        // A dropped header must be absent altogether: nullopt differs from a header that is
        // present with an empty value.
        EXPECT_EQ(landed.header(header), c.keeps ? std::optional(value) : std::nullopt)
            << name << " " << c.path << ": " << header;
      }
    }
  }
}

// With a limit of 1, the step from /one to /two uses up the allowance, so the 302 from /two is
// returned as the answer instead of raising an error. A redirect to a scheme other than http or
// https is returned in the same way, even though the limit would still allow a step.
TEST(HttpClient, ALimitedPolicyHandsTheRedirectBeyondItsLimitToTheCaller) {
  FakeServer server;
  server.on("GET", "/one", testkit::reply(302).header("Location", "/two"));
  server.on("GET", "/two", testkit::reply(302).header("Location", "/three"));
  server.on("GET", "/elsewhere", testkit::reply(302).header("Location", "ftp://h/file"));
  server.on("GET", "/three", testkit::reply(200, "arrived"));
  auto client =
      HttpClientConfig::unary("test", "1").with_redirect_policy(RedirectPolicy::limited(1)).build();
  ASSERT_TRUE(client.has_value());
  auto r = client->send(Request::get(server.url("/one")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(r->header("Location"), "/three");
  auto other_scheme = client->send(Request::get(server.url("/elsewhere")));
  ASSERT_TRUE(other_scheme.has_value());
  EXPECT_EQ(other_scheme->status(), 302);
  // Three requests arrived: /one, /two and /elsewhere. /three was named in a Location header but
  // never asked for.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClientConfig, AReplacedCustomPolicyIsReleased) {
  auto held = std::make_shared<int>(0);
  auto config = HttpClientConfig::unary("test", "1")
                    .with_redirect_policy(RedirectPolicy::custom(
                        [held](const RedirectAttempt&) { return RedirectPolicy::Action::Stop; }));
  // The two owners are `held` and the copy captured by the policy's function. When the policy is
  // replaced the count must fall to 1, which shows that the old function, and whatever it
  // captured, was destroyed and not kept alongside the new policy.
  EXPECT_EQ(held.use_count(), 2);
  config = std::move(config).with_redirect_policy(RedirectPolicy::none());
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(config.redirect_policy->decision(), nullptr);
}

TEST(HttpClient, StreamDeliversPiecesAsTheyArrive) {
  FakeServer server;
  // After two pieces the server hangs: the client can only see them if they are handed over as
  // they arrive.
  server.on("GET", "/events",
            testkit::reply_sse({"data: one\n\n", "data: two\n\n"}, 5ms).end(ReplyEnd::Hang));
  Client client = make_client(TimeoutKind::Read);
  auto r = client.send(Request::get(server.url("/events")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
  std::string seen;
  // The two events may come in any number of pieces, so the loop counts bytes and not calls. It
  // must stop at the expected size: the server never ends this body, and one more next() would
  // block until the read time-out.
  while (seen.size() < std::string("data: one\n\ndata: two\n\n").size()) {
    auto piece = r->next();
    ASSERT_TRUE(piece.has_value()) << piece.error().message;
    ASSERT_TRUE(piece->has_value());
    seen += **piece;
  }
  EXPECT_EQ(seen, "data: one\n\ndata: two\n\n");
}

// The body is three times kBodyHighWater, so on_body has to refuse data while the reader sleeps
// and take it again later. Bytes that curl hands over a second time after a pause must appear
// exactly once.
TEST(HttpClient, LargeBodyWithASlowReaderArrivesWhole) {
  FakeServer server;
  std::string big;
  // Each line holds its own number, so a lost, repeated or swapped stretch changes the text and
  // not just its length. The loop ends at the first line that reaches 3 MiB, 3145728 bytes.
  for (int i = 0; big.size() < 3u << 20; ++i) big += "line " + std::to_string(i) + "\n";
  Reply reply(200);
  // Pieces of 64 KiB, 65536 bytes, make 48 full pieces and a short last one; substr cuts that one
  // at the end of the string.
  for (std::size_t at = 0; at < big.size(); at += 64 << 10) reply.piece(big.substr(at, 64 << 10));
  server.on("GET", "/big", reply);
  Client client = make_client(TimeoutKind::Read, 10000ms);
  auto r = client.send(Request::get(server.url("/big")));
  ASSERT_TRUE(r.has_value());
  auto first = r->next();  // then let the engine fill its buffer and pause
  ASSERT_TRUE(first.has_value() && first->has_value());
  base::sleep_for(100ms);
  auto rest = r->read_all();
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  EXPECT_EQ(**first + *rest, big);
}

// Sets the two ways of bounding a body of 100 bytes side by side. read_all treats its limit as a
// rule: exactly 100 passes, while 99 gives an error and no partial body. read_up_to treats its
// limit as a cut and returns what fits.
TEST(HttpClient, ReadAllLimit) {
  FakeServer server;
  server.on("GET", "/x", testkit::reply(200, std::string(100, 'x')));
  Client client = make_client(TimeoutKind::Total);
  auto exact = client.send(Request::get(server.url("/x")));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->read_all(100)->size(), 100u);
  auto over = client.send(Request::get(server.url("/x")));
  ASSERT_TRUE(over.has_value());
  auto body = over->read_all(99);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, HttpError::Kind::TooLarge);
  EXPECT_EQ(body.error().message, "response body exceeded 99 bytes");

  auto prefix = client.send(Request::get(server.url("/x")));
  ASSERT_TRUE(prefix.has_value());
  // After the first 10 bytes the body counts as ended: the next() below gives no piece, and the
  // remaining 90 bytes are not delivered.
  EXPECT_EQ(prefix->read_up_to(10), std::string(10, 'x'));
  auto after = prefix->next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  auto whole = client.send(Request::get(server.url("/x")));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->read_up_to(1000), std::string(100, 'x'));
}

// A listener whose accept queue is full, so the next connection attempt is never answered.
class FullListener {
 public:
  // Listens on a free loopback port with a backlog of 0 and never accepts, so connections made
  // here stay in the queue and use up its room.
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 0);
    // Three attempts are more than the queue holds. The sockets are non-blocking because a
    // blocking connect would hang the constructor as soon as the queue is full. The results are
    // ignored: an attempt still in progress is expected here.
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  // The listening socket. Nothing accepts on it, and the destructor closes it after the fillers.
  int fd_;
  int port_;
  // The client ends of the connections that fill the queue, held open until the destructor closes
  // them.
  std::vector<int> fillers_;
};

// Only the connect limit is short: 200 ms against 60 s for the whole transfer. curl reports both
// limits with the same code, so classify looks at `connected`; it is still false here, which makes
// the kind Connect while the time-out flag is set as well.
TEST(HttpClientTimeouts, ConnectTimeoutIsAConnectPhaseTimeout) {
  FullListener listener;
  Client client = make_client(TimeoutKind::Total, kLong, 200ms);
  auto r = client.send(Request::get("http://127.0.0.1:" + std::to_string(listener.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Connect) << r.error().message;
  EXPECT_TRUE(r.error().is_timeout());
}

// One limit of 800 ms covers the whole transfer, and where it strikes decides where the caller
// sees it. With no head, send itself fails. Once the head has arrived, send succeeds and the error
// comes from reading the body. The connection stood in both cases, so the kind is Timeout and not
// Connect.
TEST(HttpClientTimeouts, TotalTimeoutBeforeTheHeadAndDuringTheBody) {
  FakeServer server;
  server.on("GET", "/stall", testkit::stall());
  server.on("GET", "/slow-body", Reply(200).piece("first").end(ReplyEnd::Hang));
  Client client = make_client(TimeoutKind::Total, 800ms);

  auto head = client.send(Request::get(server.url("/stall")));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, HttpError::Kind::Timeout) << head.error().message;
  EXPECT_TRUE(head.error().is_timeout());
  EXPECT_FALSE(head.error().is_connect());

  auto body = client.send(Request::get(server.url("/slow-body")));
  ASSERT_TRUE(body.has_value());
  auto rest = body->read_all();
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().kind, HttpError::Kind::Timeout) << rest.error().message;
}

// This limit is kept by the engine's expire_idle_transfers and not by curl, which is why the
// message can be compared word for word. It applies while waiting for the head and again between
// two pieces.
TEST(HttpClientTimeouts, ReadTimeoutBeforeTheHeadAndBetweenPieces) {
  FakeServer server;
  server.on("GET", "/stall", testkit::stall());
  server.on("GET", "/hang", Reply(200).piece("first").end(ReplyEnd::Hang));
  Client client = make_client(TimeoutKind::Read, 800ms);

  auto head = client.send(Request::get(server.url("/stall")));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(head.error().message, "no data received for 800 ms");

  auto body = client.send(Request::get(server.url("/hang")));
  ASSERT_TRUE(body.has_value());
  // The piece that arrived before the silence is still delivered; the time-out is reported by the
  // following call.
  auto first = body->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "first");
  auto second = body->next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, HttpError::Kind::Timeout);
  EXPECT_TRUE(second.error().is_timeout());
  auto after = body->next();  // the body counts as ended
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(HttpClientTimeouts, ReadTimeoutRestartsWithEveryPiece) {
  FakeServer server;
  Reply reply(200);
  // ~1.5 s in all, 50 ms between bytes: the whole body takes longer than the limit, no gap
  // comes near it (the margin keeps a loaded machine from stretching one gap past it).
  for (int i = 0; i < 30; ++i) reply.piece("x", 50ms);
  server.on("GET", "/drip", reply);
  // The pieces take 30 times 50 ms, 1500 ms in all, which is more than the limit of 1200 ms. A
  // timer that did not restart with each piece would fire at about the 24th byte.
  Client client = make_client(TimeoutKind::Read, 1200ms);
  auto r = client.send(Request::get(server.url("/drip")));
  ASSERT_TRUE(r.has_value());
  auto body = r->read_all();
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, std::string(30, 'x'));
}

// A read time-out too large for the clock's own unit means no limit, not an instant one.
TEST(HttpClientTimeouts, HugeReadTimeoutNeverFires) {
  FakeServer server;
  server.on("GET", "/drip", Reply(200).piece("a", 20ms).piece("b", 20ms));
  // The largest millisecond count does not fit when converted to a finer clock unit. The engine
  // therefore rounds the idle time down to milliseconds and compares there. In next_wait_ms the
  // time left is huge too, and is clamped to a wait of 1000 ms.
  Client client = make_client(TimeoutKind::Read, std::chrono::milliseconds::max());
  auto r = client.send(Request::get(server.url("/drip")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto body = r->read_all();
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, "ab");
}

TEST(HttpClientErrors, RefusedConnectionIsConnectPhase) {
  // Binding to port 0 obtains a port that was free a moment ago, and getsockname tells which one
  // it is, so the test needs no fixed port number.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(fd);  // bound once, never listening: connections are refused

  Client client = make_client(TimeoutKind::Total);
  auto r = client.send(Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.has_value());
  // No connection ever stood, so classify reports Connect and passes on the system error. The
  // refusal comes at once, so the time-out flag stays unset.
  EXPECT_EQ(r.error().kind, HttpError::Kind::Connect);
  EXPECT_EQ(r.error().os_error, ECONNREFUSED);
  EXPECT_FALSE(r.error().is_timeout());
}

// Four ways to lose a connection that already stood, all of kind Transport. A reset leaves a
// system error from a failed receive and counts as a lost connection. An orderly close is not a
// system error, so it does not count as one, whether it comes before any answer or in the middle
// of a body.
TEST(HttpClientErrors, ResetAndClosedConnectionsAfterConnect) {
  FakeServer server;
  server.on("GET", "/reset", testkit::reset());
  server.on("GET", "/drop", testkit::drop());
  server.on("GET", "/reset-mid", Reply(200).piece("part").end(ReplyEnd::Reset));
  // The head promises 100 bytes but only the 4 of "part" are sent before the close. The missing
  // bytes must surface as an error, not as a short body that looks complete.
  server.on("GET", "/short", Reply(200).declared_length(100).piece("part").end(ReplyEnd::Close));
  Client client = make_client(TimeoutKind::Total);

  auto reset = client.send(Request::get(server.url("/reset")));
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind, HttpError::Kind::Transport) << reset.error().message;
  EXPECT_TRUE(reset.error().connection_lost()) << reset.error().message;

  auto drop = client.send(Request::get(server.url("/drop")));
  ASSERT_FALSE(drop.has_value());
  EXPECT_EQ(drop.error().kind, HttpError::Kind::Transport);
  EXPECT_FALSE(drop.error().connection_lost());

  auto mid = client.send(Request::get(server.url("/reset-mid")));
  ASSERT_TRUE(mid.has_value());
  auto mid_body = mid->read_all();
  ASSERT_FALSE(mid_body.has_value());
  EXPECT_EQ(mid_body.error().kind, HttpError::Kind::Transport);
  EXPECT_TRUE(mid_body.error().connection_lost()) << mid_body.error().message;

  auto short_body = client.send(Request::get(server.url("/short")));
  ASSERT_TRUE(short_body.has_value());
  auto truncated = short_body->read_all();
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind, HttpError::Kind::Transport);
  EXPECT_FALSE(truncated.error().connection_lost());
}

// A server that ends kept-alive connections may have read a request that came on one before it
// closed it. A request that may go twice goes on the connection the answered one left open and,
// when that one closes without an answer, again at once on a new one. A request that may go only
// once goes on a new connection, reaches the server once and is answered.
TEST(HttpClientErrors, OnlyARequestThatMayGoTwiceGoesOnAReusedConnection) {
  struct Case {
    std::string method;
    Resend resend;
    KeptAliveEnd end;
    bool twice;  // may go twice: went first on the reused connection, then on a new one
  };
  // may_resend decides the last column. POST and PATCH are not idempotent, so they need Allowed to
  // go twice, while GET and PUT may by default. Never overrides the method, as the GET row with it
  // shows.
  const Case cases[] = {
      {"POST", Resend::IfIdempotent, KeptAliveEnd::ReadThenClose, false},
      {"POST", Resend::IfIdempotent, KeptAliveEnd::ReadThenReset, false},
      {"POST", Resend::IfIdempotent, KeptAliveEnd::CloseAfterAnswer, false},
      {"PATCH", Resend::IfIdempotent, KeptAliveEnd::ReadThenClose, false},
      {"POST", Resend::Never, KeptAliveEnd::ReadThenReset, false},
      {"GET", Resend::Never, KeptAliveEnd::ReadThenClose, false},
      {"GET", Resend::IfIdempotent, KeptAliveEnd::ReadThenClose, true},
      {"PUT", Resend::IfIdempotent, KeptAliveEnd::ReadThenReset, true},
      {"POST", Resend::Allowed, KeptAliveEnd::ReadThenClose, true},
      {"POST", Resend::Allowed, KeptAliveEnd::ReadThenReset, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " end " + std::to_string(static_cast<int>(c.end)) + " rule " +
                 std::to_string(static_cast<int>(c.resend)));
    DroppingServer server(c.end, [](const auto&) { return testkit::reply(200, "ok"); });
    Client client = make_client(TimeoutKind::Total);
    auto first = client.send(Request::make(c.method, server.url("/first")).with_body("first"));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // Reading the answer to its end leaves the connection free for the second request; that
    // request could not take it while the first transfer was still running.
    ASSERT_EQ(first->read_all(), "ok");

    auto second = client.send(
        Request::make(c.method, server.url("/second")).with_body("second").with_resend(c.resend));
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->read_all(), "ok");
    std::vector<testkit::RecordedRequest> sent;
    for (auto& r : server.requests()) {
      if (r.path == "/second") sent.push_back(r);
    }
    // The first record is the /first request, so its port identifies the connection that was left
    // open.
    const int reused_port = server.requests()[0].remote_port;
    ASSERT_EQ(sent.size(), c.twice ? 2u : 1u);
    // With two copies, the front one went on the kept connection and the back one on a new one.
    // With a single copy, front and back are the same record, so both checks together say that it
    // avoided the kept connection.
    EXPECT_EQ(sent.front().remote_port == reused_port, c.twice);
    EXPECT_NE(sent.back().remote_port, reused_port);
  }
}

// A server restarts, or stops accepting, after reading a request that came on a kept-alive
// connection. The request goes again on a new connection, and when that connect is refused or
// times out, the request failed to connect, whatever the connection before it did.
TEST(HttpClientErrors, AFailedConnectForTheRequestAgainIsAConnectFailure) {
  struct Case {
    std::string method;
    KeptAliveEnd end;
    bool timed_out;  // else refused
  };
  const Case cases[] = {
      {"PUT", KeptAliveEnd::Restart, false},
      {"POST", KeptAliveEnd::Restart, false},
      {"PUT", KeptAliveEnd::StopAccepting, true},
      {"POST", KeptAliveEnd::StopAccepting, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " end " + std::to_string(static_cast<int>(c.end)));
    // Down for longer than the test: every connect after the cut is refused, or hangs.
    DroppingServer server(c.end, [](const auto&) { return testkit::reply(200, "ok"); }, kLong);
    // The connect limit of 200 ms ends the cases in which the server stops accepting. The total
    // limit stays at 60 s, so a time-out can only come from the connect.
    Client client = make_client(TimeoutKind::Total, kLong, 200ms);
    auto first = client.send(Request::get(server.url("/first")));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(first->read_all(), "ok");

    // Allowed lets the POST rows use the kept connection too; by default they would start on a new
    // one, and no request would be cut and sent again.
    auto cut = client.send(
        Request::make(c.method, server.url("/cut")).with_body("cut").with_resend(Resend::Allowed));
    ASSERT_FALSE(cut.has_value());
    // on_connected set `connected` for the kept connection, and on_new_connection clears it when
    // curl opens a socket for the second copy. Without that reset, classify would call this a
    // Transport or Timeout error.
    EXPECT_EQ(cut.error().kind, HttpError::Kind::Connect) << cut.error().message;
    EXPECT_EQ(cut.error().is_timeout(), c.timed_out) << cut.error().message;
    if (!c.timed_out) {
      EXPECT_EQ(cut.error().os_error, ECONNREFUSED) << cut.error().message;
    }
    // The server recorded /first and the first copy of /cut. The second copy had no connection to
    // travel on.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// Requests whose second copy does no harm, one after the other on one client, against servers
// that end kept-alive connections in each way: every one is answered, once.
TEST(HttpClientErrors, RepeatableRequestsInARowOutliveDroppedKeptAliveConnections) {
  // One server mode; its failures end only its own run.
  auto run = [](KeptAliveEnd end) {
    SCOPED_TRACE(static_cast<int>(end));
    DroppingServer server(end, [](const testkit::RecordedRequest& request) {
      // The answer repeats the request's body, so an answer that belongs to another call would
      // show in the comparison below.
      return testkit::reply(200, "answer to " + request.body);
    });
    Client client = make_client(TimeoutKind::Total);
    for (int i = 0; i < 6; ++i) {
      const std::string body = std::to_string(i);
      // The method alternates, so a POST follows a GET and the other way round on connections that
      // the server keeps dropping.
      const std::string method = i % 2 == 0 ? "POST" : "GET";
      auto response = client.send(
          Request::make(method, server.url("/call")).with_body(body).with_resend(Resend::Allowed));
      ASSERT_TRUE(response.has_value()) << "call " << i << ": " << response.error().message;
      auto text = response->read_all();
      ASSERT_TRUE(text.has_value()) << "call " << i;
      EXPECT_EQ(*text, "answer to " + body);
    }
    if (end != KeptAliveEnd::CloseAfterAnswer) {
      // Every call after the first went first on the connection the one before it left open.
      EXPECT_EQ(server.unanswered(), 5u);
    }
    // Each call was answered exactly once. When the server reads before it drops, the first call
    // arrives once and the other five twice: 11 records, less 5 unanswered, leaves 6.
    EXPECT_EQ(server.requests().size() - server.unanswered(), 6u);
  };
  for (KeptAliveEnd end :
       {KeptAliveEnd::ReadThenClose, KeptAliveEnd::ReadThenReset, KeptAliveEnd::CloseAfterAnswer}) {
    run(end);
  }
}

// Cancels a task at the two places where it can block: in send, waiting for a head, and in next,
// waiting for a piece. Both time-outs are 60 s and the server stays silent, so the cancellation is
// what ends the wait. The exception is noted and thrown on, so that it still unwinds the task.
TEST(HttpClientCancel, StopFromAnotherTaskEndsABlockedSend) {
  FakeServer server;
  server.on("GET", "/stall", testkit::stall());
  server.on("GET", "/hang", Reply(200).piece("first").end(ReplyEnd::Hang));
  Client client = make_client(TimeoutKind::Read);

  std::atomic<bool> send_cancelled{false};
  base::Task sender("sender", [&] {
    try {
      (void)client.send(Request::get(server.url("/stall")));
    } catch (const base::Cancelled&) {
      send_cancelled = true;
      throw;
    }
  });
  // Waits until the server has the request, so the cancel meets a send that is under way and not
  // one that has yet to begin.
  ASSERT_TRUE(server.wait_for_requests(1));
  sender.cancel();  // returns only once the blocked call has given up
  EXPECT_TRUE(send_cancelled);

  std::atomic<bool> next_cancelled{false};
  std::atomic<bool> got_first{false};
  base::Task reader("reader", [&] {
    auto r = client.send(Request::get(server.url("/hang")));
    if (!r) return;
    got_first = r->next().has_value();
    try {
      (void)r->next();
    } catch (const base::Cancelled&) {
      next_cancelled = true;
      throw;
    }
  });
  while (!got_first) base::sleep_for(1ms);
  // By now the reader has its first piece and is in the second next() or about to enter it.
  // Cancelled is expected either way.
  reader.cancel();
  EXPECT_TRUE(next_cancelled);

  // The client still works afterwards.
  server.on("GET", "/ok", testkit::reply(200, "ok"));
  auto ok = client.send(Request::get(server.url("/ok")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->read_all(), "ok");
}

// A response given up in the middle of its body leaves a connection with an answer still pending
// on it. If it went back to the pool, the next request could read the remains of the old answer as
// its own.
TEST(HttpClientCancel, DroppingAResponseClosesItsConnection) {
  FakeServer server;
  server.on("GET", "/hang", Reply(200).piece("first").end(ReplyEnd::Hang));
  server.on("GET", "/ok", testkit::reply(200, "ok"));
  Client client = make_client(TimeoutKind::Read);
  int hang_port = 0;
  {
    // The response is destroyed at the end of this block, after one piece and before the body has
    // ended; the client itself lives on.
    auto r = client.send(Request::get(server.url("/hang")));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->next().has_value());
  }
  auto ok = client.send(Request::get(server.url("/ok")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->read_all(), "ok");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  hang_port = requests[0].remote_port;
  EXPECT_NE(requests[1].remote_port, hang_port);  // the abandoned connection was not reused
}

}  // namespace
}  // namespace zorvi::base::http
