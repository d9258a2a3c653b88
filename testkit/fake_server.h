// A scripted HTTP server on 127.0.0.1 for tests.
//
// `FakeServer` listens on a free loopback port from construction to destruction. Tests register
// routes (method + path, matched exactly, by prefix or by regular expression) whose handlers answer
// a `Reply`: a status, headers and a body that may be written in pieces with pauses between them,
// after an optional delay before the head, and that may end by dropping or resetting the
// connection instead of completing. Every request received is recorded (also unrouted ones, which
// get 404) and can be read from any thread.
//
// Handlers and pauses run on the server's worker threads with a stop token that fires when the
// server is destroyed, so a handler may block in base::sleep_for / Notify / Channel waits and a
// stalled answer never keeps the destructor waiting. The most recently added matching route wins,
// so a test can override a default route that a fixture installed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::testkit {

// A pause long enough to mean "until the server stops".
inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(24);

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, exactly as sent
  std::string path;    // target before "?"
  std::string query;   // target after "?" (empty without one)
  // In arrival order; headers with an empty value are missing (httplib's parser drops them).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart: equal ports mean a reused connection
  std::chrono::steady_clock::time_point received{};  // when the server had read it

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// How a scripted answer ends after its body pieces.
enum class ReplyEnd {
  Complete,  // the body ends normally
  Close,     // the connection is closed (FIN) where the pieces stop
  Reset,     // the connection is reset (RST) where the pieces stop
  Hang,      // nothing more is sent until the server stops, then the connection is closed
};

// What happens instead of the head.
enum class HeadAction {
  Send,   // write the head, then the body
  Close,  // close the connection without any answer
  Reset,  // reset the connection without any answer
};

// A scripted answer. Without pieces the body is sent whole with a Content-Length; with pieces it is
// written one piece at a time (chunked, unless `declared_length` fixes a Content-Length).
class Reply {
 public:
  struct Piece {
    std::chrono::milliseconds pause_before{0};
    std::string data;
  };
  // The source of a live body: answers the next piece to write, an empty piece when nothing came
  // within a short wait of its own (a few tens of milliseconds), or none at the end of the body.
  using LiveSource = std::function<std::optional<std::string>()>;

  Reply() = default;
  explicit Reply(int status) : status_(status) {}

  Reply& status(int status);
  Reply& header(std::string name, std::string value);
  Reply& content_type(std::string value) { return header("Content-Type", std::move(value)); }
  Reply& body(std::string data);
  // Waits `delay` before writing the head (or before the head action).
  Reply& delay_head(std::chrono::milliseconds delay);
  // Appends a body piece written after `pause_before`.
  Reply& piece(std::string data, std::chrono::milliseconds pause_before = {});
  // Sends "Content-Length: n" with the pieces, so fewer bytes than n followed by a drop is a
  // truncated body.
  Reply& declared_length(std::size_t n);
  Reply& end(ReplyEnd end);
  Reply& head_action(HeadAction action);
  // A body written live after the pieces: `next` is called again and again on the server's thread
  // with the server's stop token in scope (so its waits end when the server stops) until it
  // answers none; the body then ends as `end` says. Each time it answers an empty piece the writer
  // looks whether the peer has hung up: if so, or when a write fails, it calls `hung_up` (when
  // given) and drops the connection, so a live body never holds a worker for a client that has
  // gone.
  Reply& live(LiveSource next, std::function<void()> hung_up = {});

  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::chrono::milliseconds head_delay() const { return head_delay_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  std::optional<std::size_t> length() const { return declared_length_; }
  ReplyEnd end() const { return end_; }
  HeadAction head_action() const { return head_action_; }
  const LiveSource& live_source() const { return live_; }
  const std::function<void()>& hung_up() const { return hung_up_; }
  // True when the body goes out through the piece writer rather than in one write.
  bool streamed() const { return !pieces_.empty() || end_ != ReplyEnd::Complete || live_; }

 private:
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::chrono::milliseconds head_delay_{0};
  std::vector<Piece> pieces_;
  std::optional<std::size_t> declared_length_;
  ReplyEnd end_ = ReplyEnd::Complete;
  HeadAction head_action_ = HeadAction::Send;
  LiveSource live_;
  std::function<void()> hung_up_;
};

// A plain answer with a body (text/plain unless a content type is set afterwards).
Reply reply(int status, std::string body = {});
// A JSON answer: `json_text` is sent as is with "application/json".
Reply reply_json(int status, std::string_view json_text);
// An event stream: each element of `events` is one piece (write it with `sse_event` or by hand),
// with `pause` before every piece but the first. Status 200, "text/event-stream", chunked.
Reply reply_sse(std::vector<std::string> events, std::chrono::milliseconds pause = {});
// The wire text of one event: "event: {name}\n" when a name is given, one "data: " line per line
// of `data`, and the blank line.
std::string sse_event(std::string_view data, std::optional<std::string_view> name = std::nullopt);
// No answer for `delay`, then the connection is closed without one (kForever: until the server
// stops).
Reply stall(std::chrono::milliseconds delay = kForever);
// Closes the connection without an answer.
Reply drop();
// Resets the connection without an answer.
Reply reset();

// Which request paths a route takes (the path without its query).
class PathMatch {
 public:
  // Exact path; a plain string converts to this.
  PathMatch(std::string path);  // NOLINT(google-explicit-constructor)
  PathMatch(const char* path) : PathMatch(std::string(path)) {}  // NOLINT
  static PathMatch prefix(std::string prefix);
  static PathMatch regex(const std::string& pattern);  // whole path must match

  bool matches(std::string_view path) const;

 private:
  enum class Kind { Exact, Prefix, Regex };
  PathMatch(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
  std::shared_ptr<const std::regex> regex_;
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on a free port; throws std::runtime_error when it cannot.
  FakeServer();
  // Wakes every pause and stalled answer, closes all connections and joins the server's threads.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", followed by `path` when given.
  std::string url(std::string_view path = {}) const;

  // Routes `method` (exact, upper case; "*" for any) and `path` to `handler`.
  FakeServer& on(std::string method, PathMatch path, Handler handler);
  // Routes to a fixed answer, given again for every request.
  FakeServer& on(std::string method, PathMatch path, Reply reply);
  // Routes to `replies` in turn, one per request; the last one repeats once they are used up.
  FakeServer& on_sequence(std::string method, PathMatch path, std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests were received; false on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear_requests();

 private:
  struct Route {
    std::string method;
    PathMatch path;
    Handler handler;
  };
  struct Impl;

  RecordedRequest record(RecordedRequest request);
  Handler find_handler(const RecordedRequest& request) const;

  std::stop_source stop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvi::testkit
