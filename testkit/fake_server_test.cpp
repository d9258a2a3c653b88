/*
 * Checks the fake HTTP server over plain loopback sockets, so status lines, chunk framing and the
 * way a connection ends are compared as bytes. Each test starts its own server, registers routes,
 * sends a hand-written request, and then looks at the text received, at the requests recorded, or
 * at both. The text piles up for as long as a connection lives, so a search covers everything
 * since it was opened. Several tests finish while a reply is still hanging, which makes the
 * server's destructor part of what they check.
 */
#include "testkit/fake_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "base/sync/channel.h"
#include "base/sync/notify.h"

namespace zorvi::testkit {
namespace {

using namespace std::chrono_literals;

// A bare client socket, so the tests see exactly what the server put on the wire.
class RawConnection {
 public:
  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed connect is recorded
  // and the test runs on; its later sends and reads then fail as well.
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
    }
    // After 10 seconds without data recv fails with EAGAIN, so a silent server makes read_until()
    // return false and read_to_end() return that errno, instead of blocking the test run.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { close(fd_); }

  // A failed assertion here returns from this function only, not from the test that called it.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test process.
  void send_text(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Reads until `needle` has arrived; false on end of stream or error first.
  bool read_until(std::string_view needle) {
    // The search comes before the read and covers all the text so far, so a needle that came with
    // an earlier read returns at once, and one split between two reads is still found.
    while (received_.find(needle) == std::string::npos) {
      if (read_some() <= 0) return false;
    }
    return true;
  }
  // Reads until the server ends the stream; returns the errno of the end (0 for a clean close).
  int read_to_end() {
    while (true) {
      ssize_t n = read_some();
      if (n == 0) return 0;
      if (n < 0) return errno;
    }
  }
  const std::string& received() const { return received_; }

 private:
  ssize_t read_some() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
  int fd_ = -1;
  std::string received_;
};

// Sends no "Connection: close", so under HTTP/1.1 the connection stays open after the reply. Each
// extra header must bring its own "\r\n", as the last one written here ends the header block.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "\r\n";
}

TEST(FakeServer, AnswersAFixedReplyAndRecordsTheRequest) {
  FakeServer server;
  server.on("POST", "/api/v1/x", reply_json(201, R"({"ok":true})").header("X-Extra", "1"));
  EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a");

  RawConnection conn(server.port());
  // The length matches the five bytes of "hello", and "Connection: close" is what lets
  // read_to_end() see a clean end instead of running into the receive timeout.
  conn.send_text(
      "POST /api/v1/x?q=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: t1\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(conn.read_to_end(), 0);
  EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 201 ")) << conn.received();
  EXPECT_NE(conn.received().find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(conn.received().find("X-Extra: 1"), std::string::npos);
  EXPECT_TRUE(conn.received().ends_with(R"({"ok":true})"));

  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  // The target is recorded as sent, with "%20" not decoded, and split at the "?" into path and
  // query.
  EXPECT_EQ(r.target, "/api/v1/x?q=a%20b");
  EXPECT_EQ(r.path, "/api/v1/x");
  EXPECT_EQ(r.query, "q=a%20b");
  // Sent as "X-Token": looking up a header ignores case.
  EXPECT_EQ(r.header("x-token"), "t1");
  // The client never sent this header, so it must not turn up among the recorded ones.
  EXPECT_FALSE(r.has_header("REMOTE_ADDR"));
  EXPECT_EQ(r.body, "hello");
}

TEST(FakeServer, RoutesByExactPathPrefixAndRegexLatestFirst) {
  FakeServer server;
  // The broadest route is registered first: "/api/v1/me" matches both this prefix and the exact
  // route below, and the later one has to win.
  server.on("GET", PathMatch::prefix("/api/"), reply(200, "prefix"));
  server.on("GET", PathMatch::regex("/api/v[0-9]+/models/[^/]+"), reply(200, "regex"));
  server.on("GET", "/api/v1/me", reply(200, "exact"));
  server.on("*", "/any", reply(200, "any"));
  server.on_sequence("GET", "/seq", {reply(503, "one"), reply(200, "two")});

  // Uses a new connection for each request and joins the first 12 characters of the status line,
  // such as "HTTP/1.1 200", to the body after the blank line.
  auto body_of = [&](std::string_view target, std::string_view method = "GET") {
    RawConnection conn(server.port());
    conn.send_text(std::string(method) + " " + std::string(target) +
                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    conn.read_to_end();
    const std::string& all = conn.received();
    return all.substr(0, 12) + "|" + all.substr(all.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(body_of("/api/v1/me"), "HTTP/1.1 200|exact");
  EXPECT_EQ(body_of("/api/v1/me?x=1"), "HTTP/1.1 200|exact");
  EXPECT_EQ(body_of("/api/v2/models/m1"), "HTTP/1.1 200|regex");
  // "[^/]+" cannot cross the slash before "predict", and the regex has to match the whole path, so
  // the request falls back to the prefix route.
  EXPECT_EQ(body_of("/api/v2/models/m1/predict"), "HTTP/1.1 200|prefix");
  EXPECT_EQ(body_of("/any", "DELETE"), "HTTP/1.1 200|any");
  EXPECT_EQ(body_of("/other"), "HTTP/1.1 404|no route for GET /other");
  EXPECT_EQ(body_of("/seq"), "HTTP/1.1 503|one");
  EXPECT_EQ(body_of("/seq"), "HTTP/1.1 200|two");
  // Once the sequence is used up, its last reply is repeated.
  EXPECT_EQ(body_of("/seq"), "HTTP/1.1 200|two");
  EXPECT_EQ(server.request_count(), 9u);  // unrouted requests are recorded too
}

TEST(FakeServer, StreamsPiecesBeforeTheBodyEnds) {
  FakeServer server;
  // The stream hangs after its first event: the client can only see that event if the server
  // wrote it out on its own.
  server.on("GET", "/events", reply_sse({sse_event("one"), sse_event("two\nlines", "tick")}, 1ms)
                                  .end(ReplyEnd::Hang));
  RawConnection conn(server.port());
  conn.send_text(get("/events"));
  // The needle ends the second event, so once it is there the headers and the first event have
  // arrived too, and the checks below need no further reads.
  ASSERT_TRUE(conn.read_until("data: lines\n\n")) << conn.received();
  EXPECT_NE(conn.received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(conn.received().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(conn.received().find("data: one\n\n"), std::string::npos);
  EXPECT_NE(conn.received().find("event: tick\ndata: two\ndata: lines\n\n"), std::string::npos);
  // The server is destroyed while the stream hangs; that must not wait for anything.
}

TEST(FakeServer, WritesALiveBodyAsItsSourceGivesItAndNoticesAHangUp) {
  FakeServer server;
  auto [feed, pieces] = base::make_channel<std::string>();
  auto source = std::make_shared<base::Receiver<std::string>>(std::move(pieces));
  std::atomic<int> hang_ups{0};
  base::Notify hung_up;
  // The source has three answers: a piece to write, an empty string when nothing came within 10
  // ms, and nullopt once the feed is closed, which ends the body. Holding `from` by value keeps
  // the receiver alive as long as the reply.
  auto live = [&](std::shared_ptr<base::Receiver<std::string>> from) {
    return reply_sse({sse_event("first")})
        .live(
            [from]() -> std::optional<std::string> {
              auto piece = from->recv_for(10ms);
              if (piece) return *piece;
              if (piece.error() == base::RecvError::Closed) return std::nullopt;
              return std::string();
            },
            [&] {
              ++hang_ups;
              hung_up.notify_one();
            });
  };
  server.on("GET", "/live", live(source));
  {
    // Each piece reaches the client before the next one exists; closing the feed ends the body.
    RawConnection conn(server.port());
    conn.send_text(get("/live"));
    ASSERT_TRUE(conn.read_until("data: first\n\n")) << conn.received();
    feed.send(sse_event("second"));
    ASSERT_TRUE(conn.read_until("data: second\n\n")) << conn.received();
    feed.send(sse_event("third"));
    ASSERT_TRUE(conn.read_until("data: third\n\n")) << conn.received();
    feed.close();
    // The zero-length chunk that ends a chunked body; the first "\r\n" closes the chunk before it.
    ASSERT_TRUE(conn.read_until("\r\n0\r\n\r\n")) << conn.received();
    EXPECT_EQ(hang_ups.load(), 0);
  }

  // A client that goes away while nothing is written is noticed, and its worker set free.
  auto [quiet_feed, quiet] = base::make_channel<std::string>();
  server.on("GET", "/quiet", live(std::make_shared<base::Receiver<std::string>>(std::move(quiet))));
  {
    // Leaving this scope closes the socket while quiet_feed is still open, so the body has not
    // ended and the source has nothing to give.
    RawConnection conn(server.port());
    conn.send_text(get("/quiet"));
    ASSERT_TRUE(conn.read_until("data: first\n\n")) << conn.received();
  }
  ASSERT_TRUE(hung_up.wait_for(10s));
  // One in all: the first client left after its body had ended, which does not count as a hang-up.
  EXPECT_EQ(hang_ups.load(), 1);

  // A source that waits for good does not keep the server's destructor waiting.
  server.on("GET", "/forever", reply_sse({}).live([]() -> std::optional<std::string> {
    base::sleep_for(kForever);
    return std::nullopt;
  }));
  RawConnection conn(server.port());
  conn.send_text(get("/forever"));
  ASSERT_TRUE(conn.read_until("\r\n\r\n"));
}

TEST(FakeServer, DropsAndResetsConnections) {
  FakeServer server;
  server.on("GET", "/drop", drop());
  server.on("GET", "/reset", reset());
  server.on("GET", "/stall", stall(5ms));
  // Promises 100 bytes and sends 7, so the client gets a clean close in the middle of a body.
  server.on("GET", "/mid", Reply(200).declared_length(100).piece("partial").end(ReplyEnd::Close));
  server.on("GET", "/mid-reset", Reply(200).piece("partial").end(ReplyEnd::Reset));

  {
    RawConnection conn(server.port());
    conn.send_text(get("/drop"));
    EXPECT_EQ(conn.read_to_end(), 0);
    EXPECT_EQ(conn.received(), "");
  }
  {
    RawConnection conn(server.port());
    conn.send_text(get("/reset"));
    // A reset shows up as ECONNRESET, where a dropped connection gives a plain end of stream.
    EXPECT_EQ(conn.read_to_end(), ECONNRESET);
    EXPECT_EQ(conn.received(), "");
  }
  {
    RawConnection conn(server.port());
    conn.send_text(get("/stall"));
    EXPECT_EQ(conn.read_to_end(), 0);
    EXPECT_EQ(conn.received(), "");
  }
  {
    RawConnection conn(server.port());
    conn.send_text(get("/mid"));
    EXPECT_EQ(conn.read_to_end(), 0);
    EXPECT_NE(conn.received().find("Content-Length: 100"), std::string::npos);
    EXPECT_TRUE(conn.received().ends_with("\r\n\r\npartial")) << conn.received();
  }
  {
    RawConnection conn(server.port());
    conn.send_text(get("/mid-reset"));
    // A reset may overtake data still under way, so only the way the stream ended is checked, not
    // whether "partial" arrived.
    EXPECT_EQ(conn.read_to_end(), ECONNRESET);
  }
  // Requests that got no reply, or only part of one, are recorded as well.
  EXPECT_EQ(server.request_count(), 5u);
}

TEST(FakeServer, StopsWhileAnswersAreStalledAndWaitsAreRecorded) {
  auto server = std::make_unique<FakeServer>();
  server->on("GET", "/forever", stall());
  RawConnection conn(server->port());
  conn.send_text(get("/forever"));
  // Without this wait the server could be gone before the request reached it, and no stalled
  // answer would be tested.
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // must return although the answer would stall for a day
  EXPECT_EQ(conn.read_to_end(), 0);
  EXPECT_EQ(conn.received(), "");
}

TEST(FakeServer, KeepsConnectionsAliveAcrossRequests) {
  FakeServer server;
  server.on("GET", "/a", reply(200, "a"));
  RawConnection conn(server.port());
  conn.send_text(get("/a"));
  // Reads the first reply to its end before the connection is used again.
  ASSERT_TRUE(conn.read_until("\r\n\r\na"));
  conn.send_text(get("/a"));
  ASSERT_TRUE(server.wait_for_requests(2));
  auto reqs = server.requests();
  // The same client port on both requests shows that they came over one connection.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
}

}  // namespace
}  // namespace zorvi::testkit
