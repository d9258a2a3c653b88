// The one HTTP client of the program: blocking requests over libcurl, cancelled by the calling
// task's stop token, with the response head available before the body and the body pulled piece
// by piece.
//
// A `Client` is made from an `HttpClientConfig` (user agent, connect time-out, and either a total
// or a read time-out) and is a cheap, copyable, thread-safe handle. Each built client has an
// engine thread of its own that drives its transfers and pools its connections for reuse across
// its requests (copies share them; another client never takes one). A
// request that went on a reused connection which closed before any byte of an answer came is sent
// again at once on a new one when its `resend` allows it; one that may go only once never goes on
// a reused connection (see `Resend`).
// Only http and https URLs are accepted, TLS certificates are always verified, redirects are not
// followed unless the config's policy says so, and every header value is checked before anything
// is sent. Nothing here logs; callers decide what may be logged (never Authorization, Cookie or
// token headers, nor `/auth/*` bodies).
//
//   auto client = HttpClientConfig::streaming("cli", "3.0.0")
//                     .with_redirect_policy(RedirectPolicy::none()).build();
//   auto response = client->send(Request::get(url).header("Accept", "text/event-stream"));
//   while (auto piece = response->next()) { if (!*piece) break; /* use **piece */ }
//
// Every blocking call (`send`, `next`, `read_all`) throws base::Cancelled when the current task is
// asked to stop; the transfer is then abandoned and its connection closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request failed. `message` is the client's own description, fit to show to a user inside a
// caller's message; it never holds header values or bodies.
struct HttpError {
  enum class Kind {
    Builder,    // the client or the request is invalid (URL, scheme, header, user agent); nothing
                // was sent
    Connect,    // no connection: name resolution, refusal, TLS handshake, connect time-out;
                // also for a request that goes again after the connection it went on closed,
                // when the new connection fails
    Timeout,    // the connection stood, then the total or the read time-out expired
    Transport,  // the connection failed after it stood: reset, closed early, send or receive error
    TooLarge,   // a body read with a limit was longer than the limit
  };

  Kind kind = Kind::Transport;
  std::string message;
  bool timed_out = false;  // a time-out, in the connect phase or after it
  int os_error = 0;        // the errno behind the failure, when the system reported one

  bool is_connect() const { return kind == Kind::Connect; }
  bool is_timeout() const { return timed_out; }
  // The connection was reset or aborted by the peer, or the pipe broke while sending.
  bool connection_lost() const;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Why a body read with `limit` failed, said plainly for a message: "the connection was reset",
// "the answer is larger than 64 MiB", "the answer was cut short" (closed before its end) or
// "the answer stopped arriving" (timed out); otherwise the client's own message.
std::string body_failure_reason(const HttpError& error, std::size_t limit);

enum class TimeoutKind {
  Total,  // limit on the whole request, from sending to the end of the body
  Read,   // limit on each wait for data (the head included), restarted by every byte received
};

// One redirect answer put to a custom redirect policy.
struct RedirectAttempt {
  int status = 0;                     // 301, 302, 303, 307 or 308
  std::string next;                   // the answer's Location, resolved against the request's URL
  std::vector<std::string> previous;  // the URLs requested so far, the first one first
};

// Which redirects a client follows. A redirect that is not followed reaches the caller as an
// ordinary answer with its Location header.
class RedirectPolicy {
 public:
  enum class Action { Follow, Stop };
  using Decision = std::function<Action(const RedirectAttempt&)>;

  static RedirectPolicy none() { return RedirectPolicy(0, nullptr); }
  // Follows up to `max` redirects to http or https addresses; the redirect answer after them, or
  // one to another scheme, reaches the caller.
  static RedirectPolicy limited(long max) { return RedirectPolicy(max, nullptr); }
  // Asks `decide` at every redirect answer (a 301, 302, 303, 307 or 308 with a Location): Follow
  // sends the request on to the next address, Stop hands the redirect answer to the caller. The
  // policy owns the function; it is called on the sending task and decides alone how many
  // redirects it allows.
  //
  // Whatever the policy, a followed redirect goes on as GET without a body after a 303, and after
  // a 301 or 302 to a POST; and when it leaves the origin (scheme, host or port) every credential
  // header (`is_credential_header`) is dropped, for the rest of the chain.
  static RedirectPolicy custom(Decision decide) { return RedirectPolicy(0, std::move(decide)); }

  // The most redirects followed without asking (0 for none and for a custom policy).
  long max_redirects() const { return max_; }
  // The custom decision, or null.
  const Decision& decision() const { return decide_; }

 private:
  RedirectPolicy(long max, Decision decide) : max_(max < 0 ? 0 : max), decide_(std::move(decide)) {}
  long max_;
  Decision decide_;
};

// Whether `url` can be requested: an absolute http or https URL as curl reads it, whole. curl reads
// a URL only up to a NUL, so a text holding one would reach another address: it is refused. The
// error (Builder) is the one a request to `url` fails with: "invalid URL: it holds a NUL
// character", "invalid URL: {curl's reason}" or "URL scheme is not allowed: {scheme}".
HttpResult<void> check_url(std::string_view url);

// Whether two absolute URLs name the same origin: the same scheme and host (without regard to
// case) and the same port, an omitted port counting as the scheme's own. A URL that does not read
// as one has no origin in common with any.
bool same_origin(std::string_view a, std::string_view b);

class Client;
class ClientBuilder;

// The settings every client is made from. Fields may be set directly after construction.
struct HttpClientConfig {
  TimeoutKind timeout_kind = TimeoutKind::Total;
  std::chrono::milliseconds timeout{15000};
  // Absent: no redirect is followed.
  std::optional<RedirectPolicy> redirect_policy;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{5000};

  // Total time-out kind, user agent "zorvi-{name}/{version}", the default time-outs.
  static HttpClientConfig unary(std::string_view name, std::string_view version);
  // The same with the read time-out kind.
  static HttpClientConfig streaming(std::string_view name, std::string_view version);

  // Replaces the redirect policy (a custom decision function it held is released).
  HttpClientConfig with_redirect_policy(RedirectPolicy policy) &&;
  HttpClientConfig with_redirect_policy(RedirectPolicy policy) const&;

  // Checks the settings; a user agent that is no valid header value marks the builder failed.
  ClientBuilder builder() &&;
  ClientBuilder builder() const&;
  // `builder()` then `build()`.
  HttpResult<Client> build() &&;
  HttpResult<Client> build() const&;
};

// Whether a request may go twice. Servers close idle kept-alive connections on a timer, so a
// request sent on a pooled connection at that moment is lost though nothing is wrong; but the
// server may also have read it and acted on it before closing. A request that may go twice goes
// on a pooled connection and, when that one closed before any byte of an answer came, again at
// once on a new one. A request that may go only once goes on a new connection, never on one that
// waited in the pool, and goes once: if that connection fails too, its caller decides.
enum class Resend {
  IfIdempotent,  // may go twice only when the method is (GET, HEAD, PUT, DELETE, OPTIONS, TRACE);
                 // any other (a POST) goes once
  Allowed,       // the caller knows a second copy does no harm (a model call, a poll)
  Never,         // goes once; the caller sends it again itself, after its own wait (a batch of
                 // entries)
};

// One request. The body, when present, is sent with a Content-Length; no Content-Type is added
// that the caller did not set.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  Resend resend = Resend::IfIdempotent;

  static Request get(std::string url) { return make("GET", std::move(url)); }
  static Request post(std::string url) { return make("POST", std::move(url)); }
  static Request make(std::string method, std::string url);

  // Appends a header (checked when the request is sent).
  Request& header(std::string name, std::string value) &;
  Request&& header(std::string name, std::string value) &&;
  Request& with_body(std::string data) &;
  Request&& with_body(std::string data) &&;
  Request& with_resend(Resend rule) &;
  Request&& with_resend(Resend rule) &&;
};

struct Transfer;
class Engine;

// An answer whose head has arrived. Its body is pulled with `next()` (or read whole); destroying
// the response before the body ended abandons the transfer and closes its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const { return status_; }
  // Header lines of the final answer in arrival order; names as sent, values without surrounding
  // blanks.
  const Headers& headers() const { return headers_; }
  // The value of the first header named `name` (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body (everything received since the last call, never empty), nullopt
  // once the body has ended, or the error that ended it. After an error the body counts as ended.
  // Throws Cancelled.
  HttpResult<std::optional<std::string>> next();

  // The rest of the body. More than `limit` bytes is a TooLarge error and abandons the transfer.
  // Throws Cancelled.
  HttpResult<std::string> read_all(std::size_t limit = std::numeric_limits<std::size_t>::max());

  // At most the first `limit` bytes of the rest of the body; the remainder is not read and the
  // transfer is abandoned (for error bodies that are only quoted). Throws Cancelled.
  HttpResult<std::string> read_up_to(std::size_t limit);

 private:
  friend class Client;
  Response(std::shared_ptr<Transfer> transfer, std::shared_ptr<Engine> engine, int status,
           Headers headers);
  void abandon();

  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<Engine> engine_;
  int status_ = 0;
  Headers headers_;
  bool ended_ = false;
};

struct ClientSettings;

// A configured client; copies share the settings and the connection pool. Clients built apart
// never share a connection.
class Client {
 public:
  // Sends `request` and waits for the head of the final answer (any status: statuses are the
  // caller's business). Throws Cancelled.
  HttpResult<Response> send(Request request) const;

  const HttpClientConfig& config() const;

 private:
  friend class ClientBuilder;
  HttpResult<Response> send_once(const Request& request) const;
  Client(std::shared_ptr<const ClientSettings> settings, std::shared_ptr<Engine> engine);
  std::shared_ptr<const ClientSettings> settings_;
  std::shared_ptr<Engine> engine_;
};

// The settings of a config ready to become a client; building fails when they were refused.
class ClientBuilder {
 public:
  HttpResult<Client> build() &&;

 private:
  friend struct HttpClientConfig;
  ClientBuilder(HttpClientConfig config, std::optional<std::string> failure)
      : config_(std::move(config)), failure_(std::move(failure)) {}
  HttpClientConfig config_;
  std::optional<std::string> failure_;
};

}  // namespace zorvi::base::http
