/*
 * Runs wait_for_callback on a background thread against a real loopback listener while the test
 * thread plays the browser. Well-formed requests go through curl; broken, slow or stalled ones go
 * through RawClient, which controls each byte and the closing of its side. HandoffTest owns the
 * listener and the future: a test calls start, talks to port() and then takes result() once for
 * that start. Answers are compared as complete HTTP text, and still_waiting shows whether a
 * request ended the wait. The last two tests cover callback parsing and the random state without a
 * server.
 */
#include "platform/handoff.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json/record.h"
#include "os/process.h"
#include "os/signals.h"

namespace zorvi::platform::handoff {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kState = "0123456789abcdef0123456789abcdef";

// Builds the complete expected answer, header order included, so a change to the headers the
// server sends must be made here too. The length follows the body: "ok" gives Content-Length: 2.
std::string answer_text(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" + std::string(body);
}
const std::string kOk = answer_text(200, "OK", "ok");
const std::string kBadRequest = answer_text(400, "Bad Request", "bad handoff request");
const std::string kInvalidJson = answer_text(400, "Bad Request", "invalid JSON");
const std::string kMismatch = answer_text(403, "Forbidden", "state mismatch");

std::string callback_json(std::string_view state) {
  // The state is put in without JSON escaping, so callers must pass text that holds no quotes or
  // backslashes.
  return R"({"token":"tok-1","email":"ada@example.com","state":")" + std::string(state) + R"("})";
}

// A real HTTP client: curl, with the whole answer (head and body) as it came.
std::string curl(int port, std::string_view method, std::string_view body,
                 std::string_view path = "/") {
  os::ProcessSpec spec;
  spec.argv = {"curl",
               "--silent",
               "--include",
               "--max-time",
               "20",
               "--request",
               std::string(method),
               "-H",
               "Content-Type: application/json"};
  // Without a body the option is left out, so curl sends a request with no body at all.
  if (!body.empty()) {
    spec.argv.push_back("--data-binary");
    spec.argv.push_back(std::string(body));
  }
  spec.argv.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(path));
  auto process = os::Process::spawn(spec);
  // Failures come back as the result text, so they show up in the caller's comparison instead of
  // needing a check of their own.
  if (!process) return "spawn failed: " + process.error().message();
  // The 30 s here are longer than curl's own 20 s, so a server that hangs makes curl give up
  // first.
  auto output = process->collect(1 << 20, std::chrono::steady_clock::now() + 30s);
  if (!output) return "collect failed: " + output.error().message();
  return output->out.bytes;
}

// A hand-written client for requests that curl would not send: connects, writes `pieces` with
// `pause` between them, optionally closes its sending side, and reads the answer to its end.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient& send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the
      // signal could end the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may already have given up on us
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return *this;
  }
  // Closes the sending side only: the server sees the end of the request, while its answer can
  // still be received.
  RawClient& finish_sending() {
    ::shutdown(fd_, SHUT_WR);
    return *this;
  }
  // Returns when the server closes the connection or the read fails, so it blocks for as long as
  // the server keeps the connection open.
  std::string answer() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

class HandoffTest : public ::testing::Test {
 protected:
  // The server side also writes to clients that may have gone; a SIGPIPE from that must not end
  // the test process.
  void SetUp() override { os::ignore_sigpipe(); }

  // Starts waiting for `kState` in the background.
  void start(std::chrono::milliseconds limit = 20s, Limits limits = {}) {
    // limit and limits are captured by value because the task goes on after start has returned and
    // its parameters are gone.
    waiting_ = std::async(std::launch::async, [this, limit, limits] {
      return wait_for_callback(listener_, kState, limit, limits);
    });
  }
  // Blocks until the wait ends. get() uses up the future, so start must run again before the next
  // call.
  ClientResult<CliCallback> result() { return waiting_.get(); }
  int port() const { return listener_.port(); }
  // A zero wait only polls: timeout means the task has not returned yet. The async launch policy
  // matters here, since a deferred task would report another status.
  bool still_waiting() { return waiting_.wait_for(0ms) == std::future_status::timeout; }

  os::TcpListener listener_ = os::TcpListener::bind_loopback().value();
  // Declared after listener_ so that it is destroyed first: the destructor of a future from
  // std::async waits for its task, which still uses the listener.
  std::future<ClientResult<CliCallback>> waiting_;
};

TEST_F(HandoffTest, RightStateIsAnsweredOkAndEndsTheWait) {
  start();
  EXPECT_EQ(curl(port(), "POST", callback_json(kState), "/callback?x=1"), kOk);
  auto callback = result();
  ASSERT_TRUE(callback.has_value()) << callback.error().display();
  EXPECT_EQ(*callback, (CliCallback{"tok-1", "ada@example.com", std::string(kState)}));
}

// A token that could not go into a header is refused where it arrives, never handed on.
TEST_F(HandoffTest, TokenThatIsNotVisibleAsciiEndsTheWaitWithAClearError) {
  for (const std::string token :
       {R"(tok\u001b[2J)", R"(tok\r\nX: 1)", "caf\u00e9", "", R"(\t)", "tok en"}) {
    // A refused token ends the wait, so each round needs a new one on the same listener.
    start();
    EXPECT_EQ(curl(port(), "POST",
                   R"({"token":")" + token + R"(","state":")" + std::string(kState) + R"("})"),
              answer_text(400, "Bad Request", "invalid token"))
        << token;
    auto callback = result();
    ASSERT_FALSE(callback.has_value()) << token;
    EXPECT_EQ(callback.error().display(),
              "the browser handed over a token that is empty or holds characters other than "
              "visible ASCII without spaces or tabs; nothing was saved — run `zorvi login` again");
  }
}

// Every request but one with the right state gets its error answer, and the wait goes on.
TEST_F(HandoffTest, WrongRequestsAreAnsweredAndTheWaitGoesOn) {
  struct Case {
    std::string_view what;
    std::string_view method;
    std::string body;
    // A reference to one of the answer constants above, which outlive the cases.
    const std::string& expected;
  };
  // Has the same length as kState, so the comparison of the bytes must refuse it; the case with
  // the first digit cut off is refused by its length.
  std::string upper_state(kState);
  for (char& c : upper_state) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"browser preflight", "OPTIONS", "", kInvalidJson},
      {"state in another letter case", "POST", callback_json(upper_state), kMismatch},
      {"shorter state", "POST", callback_json(kState.substr(1)), kMismatch},
      {"a second JSON value after the object", "POST", callback_json(kState) + " {}", kInvalidJson},
      {"missing token", "POST", R"({"state":")" + std::string(kState) + R"("})", kInvalidJson},
      {"token given twice", "POST",
       R"({"token":"a","token":"b","state":")" + std::string(kState) + R"("})", kInvalidJson},
      {"not JSON", "POST", "token=a", kInvalidJson},
  };
  // One wait serves all the cases and the final good request, so its 20 s must cover every curl
  // run below.
  start();
  for (const auto& c : cases) {
    EXPECT_EQ(curl(port(), c.method, c.body), c.expected) << c.what;
    EXPECT_TRUE(still_waiting()) << c.what;
  }
  // GET with a good body is as good as POST; email null and extra keys are fine.
  EXPECT_EQ(curl(port(), "GET",
                 R"({"extra":[1,{"a":2}],"token":"t","email":null,"state":")" +
                     std::string(kState) + R"("})"),
            kOk);
  auto callback = result();
  ASSERT_TRUE(callback.has_value());
  EXPECT_EQ(callback->token, "t");
  EXPECT_FALSE(callback->email.has_value());
}

TEST_F(HandoffTest, UnreadableRequestsAreBadRequests) {
  // 70,000 filler bytes and no blank line: the head passes the limit of 65,536 while the server is
  // still looking for its end.
  const std::string big_head = "POST / HTTP/1.1\r\nX-Filler: " + std::string(70'000, 'a');
  struct Case {
    std::string_view what;
    std::string request;
    const std::string& expected;
  };
  // A length that counts as 0 leaves an empty body, so those two cases reach the parser and get
  // the JSON answer. The length 65537 is one above the limit and is refused from the head alone.
  const std::vector<Case> cases = {
      {"no target", "POST\r\n\r\n", kBadRequest},
      {"blank request line", "   \r\nContent-Length: 0\r\n\r\n", kBadRequest},
      {"closed before the head ended", "POST / HTTP/1.1\r\nHost: x\r\n", kBadRequest},
      {"closed before the body ended", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}",
       kBadRequest},
      {"body over 64 KiB", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", kBadRequest},
      {"head over 64 KiB", big_head, kBadRequest},
      {"length in words counts as 0", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n{}",
       kInvalidJson},
      {"length too large for 64 bits counts as 0",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", kInvalidJson},
      {"head not UTF-8 counts as empty", "POST / HTTP/1.1\r\nX: \xff\r\n\r\n", kBadRequest},
  };
  start();
  for (const auto& c : cases) {
    RawClient client(port());
    // Closing the sending side lets the server notice a request that is cut short at once, instead
    // of waiting for its read limit.
    EXPECT_EQ(client.send(c.request).finish_sending().answer(), c.expected) << c.what;
    EXPECT_TRUE(still_waiting()) << c.what;
  }
  // The length is read from a header named in any case, with blanks and a "+" sign; bytes after
  // the body are ignored.
  const std::string body = callback_json(kState);
  // This client does not close its sending side: the announced length alone must complete the
  // request. The line without a colon has to be skipped on the way to the length.
  RawClient client(port());
  EXPECT_EQ(client
                .send("PUT /x HTTP/1.0\r\nHost: a\r\nnot a header\r\n  CONTENT-length :  +" +
                      std::to_string(body.size()) + " \r\n\r\n" + body + "trailing bytes")
                .answer(),
            kOk);
  EXPECT_TRUE(result().has_value());
}

TEST_F(HandoffTest, HeadInSmallPiecesIsServed) {
  start();
  const std::string body = callback_json(kState);
  const std::string request =
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  RawClient client(port());
  // The request has 125 bytes, 39 of head and 86 of body, and goes out in 18 pieces; the pauses
  // make it likely that the server needs many reads.
  for (std::size_t i = 0; i < request.size(); i += 7) {
    client.send(std::string_view(request).substr(i, 7));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(client.answer(), kOk);
  EXPECT_TRUE(result().has_value());
}

// A connection that stalls holds the next one back only until its read limit, then gets its 400.
TEST_F(HandoffTest, StalledConnectionIsAnsweredThenTheNextIsServed) {
  Limits limits;
  limits.read = 200ms;
  start(20s, limits);
  RawClient stalled(port());
  std::this_thread::sleep_for(20ms);  // connected first
  // Runs on its own thread because its answer cannot come until the stalled connection has been
  // dealt with.
  auto second =
      std::async(std::launch::async, [&] { return curl(port(), "POST", callback_json(kState)); });
  // Nothing was sent, so this returns once the 200 ms read limit has run out on the server.
  EXPECT_EQ(stalled.answer(), kBadRequest);
  EXPECT_EQ(second.get(), kOk);
  EXPECT_TRUE(result().has_value());
}

// A client that trickles bytes never hits the read limit, but its request time runs out.
TEST_F(HandoffTest, RequestThatTakesTooLongIsBadRequest) {
  Limits limits;
  limits.request = 300ms;
  start(20s, limits);
  RawClient slow(port());
  // Reads on another thread while this one keeps sending; the two directions of a socket can be
  // used at the same time.
  auto answer = std::async(std::launch::async, [&] { return slow.answer(); });
  // A byte about every 20 ms stays far below the 5 s read limit, so the 300 ms for the request
  // must end it. The 200 rounds, about 4 s, keep the loop finite if no answer comes.
  for (int i = 0; i < 200 && answer.wait_for(20ms) != std::future_status::ready; ++i) {
    slow.send("X");
  }
  EXPECT_EQ(answer.get(), kBadRequest);
  EXPECT_TRUE(still_waiting());
  EXPECT_EQ(curl(port(), "POST", callback_json(kState)), kOk);
  EXPECT_TRUE(result().has_value());
}

TEST_F(HandoffTest, NobodyConnectsUntilTheDeadline) {
  start(100ms);
  auto waited = result();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), ClientError::other(std::string(kTimedOut)));
}

TEST_F(HandoffTest, WrongStateDoesNotOutliveTheDeadline) {
  // Long enough for curl to get its 403, short enough to then wait out the rest.
  start(1s);
  EXPECT_EQ(curl(port(), "POST", callback_json("nope")), kMismatch);
  auto waited = result();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().display(), kTimedOut);
}

TEST(CliCallback, ObjectAndArrayForms) {
  // The array holds token, email and state in this order; the object below has its keys in another
  // order and leaves email out.
  auto array = base::json::parse_record<CliCallback>(R"(["t", "e@x", "s"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (CliCallback{"t", "e@x", "s"}));
  auto no_email = base::json::parse_record<CliCallback>(R"({"state":"s","token":"t"})");
  ASSERT_TRUE(no_email.has_value());
  EXPECT_FALSE(no_email->email.has_value());
  EXPECT_FALSE(base::json::parse_record<CliCallback>(R"({"token":1,"state":"s"})").has_value());
}

TEST(NewHandoffState, ThirtyTwoLowerCaseHexDigitsFreshEachTime) {
  const std::string a = new_handoff_state();
  const std::string b = new_handoff_state();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Two equal values would need 128 random bits to repeat, so a match points to a source that is
  // not random.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zorvi::platform::handoff
