/*
 * Sends requests through a shared engine and gives the answer back as a head plus a body to be
 * pulled. `Client::send` loops over redirects, and each hop goes through `send_once`, which checks
 * the request, submits a `Transfer` and waits for its head. The `Response` then shares that
 * `Transfer` with the engine: its state is read and changed under its mutex, and the engine is
 * called only while that mutex is not held. URLs are read by curl's own parser throughout, so the
 * checks, the redirects and the origin comparison agree on what an address means.
 */
#include "base/http/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/http/engine.h"
#include "base/http/header.h"
#include "base/sync/task.h"
#include "base/text/ascii.h"
#include "base/text/nul.h"

namespace zorvi::base::http {
namespace {

// The false and 0 leave `timed_out` and `os_error` unset, so such an error never reads as a
// time-out or a lost connection.
HttpError builder_error(std::string message) {
  return HttpError{HttpError::Kind::Builder, std::move(message), false, 0};
}

// Gives `text` to curl's parser as the whole URL of `url`; curl's reason when it reads as none.
// curl would read a URL only up to its first NUL, another address than the one given: such a
// text is refused whole.
std::expected<void, std::string> set_url(CURLU* url, std::string_view text) {
  if (text::holds_nul(text)) return std::unexpected("it holds a NUL character");
  // The view need not end in a NUL, so a terminated copy is passed. On a handle that already holds
  // a URL, curl resolves a relative text against it, which `resolve_url` relies on.
  const CURLUcode rc = curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  return {};
}

// Checks what curl would otherwise accept or quietly repair: the URL and its scheme, the method,
// and every header name and value.
std::optional<HttpError> check_request(const Request& request) {
  // Problems are reported one at a time, in the order method, URL, headers. `send_once` calls this
  // for every hop, so an address reached by a redirect is checked like the first one.
  if (!is_token(request.method)) return builder_error("invalid HTTP method");
  if (auto url = check_url(request.url); !url) return std::move(url.error());
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      return builder_error(fmt::format("`{}` is not a valid HTTP header name", name));
    if (!is_valid_header_value(value)) {
      // Name the byte: a token with a stray line break is the usual cause, and the value itself
      // (a credential, often) is never shown.
      const auto bad = std::find_if(value.begin(), value.end(), [](char ch) {
        return !is_valid_header_value(std::string_view(&ch, 1));
      });
      return builder_error(fmt::format(
          "{} is not a valid HTTP header value: it holds the control character U+{:04X}", name,
          static_cast<unsigned char>(*bad)));
    }
  }
  return std::nullopt;
}

// Other 3xx answers, such as 304, are not redirects here and go to the caller as they are.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL's part as curl reads it, or nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  // curl allocates the text, so it is copied into a string and released with `curl_free` before
  // returning.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// `location` (absolute, or relative to `base`) as an absolute URL; nullopt when it reads as none.
std::optional<std::string> resolve_url(const std::string& base, std::string_view location) {
  CURLU* url = curl_url();
  std::optional<std::string> out;
  // The order matters: the base goes in first and the location is then applied to it. With a base
  // path of /a/b, the location "c" gives /a/c, while an absolute location replaces the base.
  if (set_url(url, base) && set_url(url, location)) {
    out = url_part(url, CURLUPART_URL);
  }
  curl_url_cleanup(url);
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

// The scheme, host and port of an absolute URL, the port filled in from the scheme when omitted.
std::optional<Origin> origin_of(std::string_view text) {
  CURLU* url = curl_url();
  std::optional<Origin> origin;
  if (set_url(url, text)) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    // With this flag an https URL without a port yields "443", the same as one that spells it out,
    // so the two compare equal.
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) origin = Origin{std::move(*scheme), std::move(*host), *port};
  }
  curl_url_cleanup(url);
  return origin;
}

void drop_headers(Request& request, std::initializer_list<std::string_view> names) {
  std::erase_if(request.headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return text::equals_ignore_ascii_case(header.first, name);
    });
  });
}

// Whether the policy sends the request on after `attempt`.
bool follows(const RedirectPolicy& policy, const RedirectAttempt& attempt) {
  // A custom decision replaces both checks below. If it follows to a scheme other than http or
  // https, the next `send_once` fails with a Builder error.
  if (policy.decision()) return policy.decision()(attempt) == RedirectPolicy::Action::Follow;
  // `previous` already holds the URL that gave this answer. With a maximum of 2, the first and
  // second redirects arrive with sizes 1 and 2 and pass; the third has size 3 and stops.
  if (attempt.previous.size() > static_cast<std::size_t>(policy.max_redirects())) return false;
  const auto next = origin_of(attempt.next);
  return next && (text::equals_ignore_ascii_case(next->scheme, "http") ||
                  text::equals_ignore_ascii_case(next->scheme, "https"));
}

// Turns `request` into the one that follows a redirect answer with `status` to `next`.
void redirect(Request& request, int status, const std::string& next) {
  // A POST answered with 302 goes on as GET, while a 307 keeps both method and body. A HEAD stays
  // a HEAD even after a 303.
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body.reset();
    // These describe the body that was just dropped, so they must go with it.
    drop_headers(request, {"Content-Type", "Content-Length"});
  }
  // Credentials meant for one origin are not handed to another: not to another host, nor to
  // another port of the same host (another service), nor over plain http after https.
  if (!same_origin(request.url, next)) {
    std::erase_if(request.headers,
                  [](const auto& header) { return is_credential_header(header.first); });
  }
  request.url = next;
}

}  // namespace

HttpResult<void> check_url(std::string_view text) {
  CURLU* url = curl_url();
  // Held until after the cleanup, so that the URL handle is freed on every path.
  std::optional<HttpError> error;
  if (auto set = set_url(url, text); !set) {
    error = builder_error(fmt::format("invalid URL: {}", set.error()));
  } else {
    const std::string scheme = url_part(url, CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https") {
      error = builder_error(fmt::format("URL scheme is not allowed: {}", scheme));
    }
  }
  curl_url_cleanup(url);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto first = origin_of(a);
  const auto second = origin_of(b);
  // Two texts that both fail to parse are not the same origin. For `redirect` this means that an
  // unreadable address loses the credentials.
  return first && second && text::equals_ignore_ascii_case(first->scheme, second->scheme) &&
         text::equals_ignore_ascii_case(first->host, second->host) && first->port == second->port;
}

std::string body_failure_reason(const HttpError& error, std::size_t limit) {
  if (error.kind == HttpError::Kind::TooLarge) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    // Uses the largest unit that divides the limit exactly, so the message is never rounded:
    // 2097152 gives "2 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
    if (limit >= kMiB && limit % kMiB == 0) {
      return fmt::format("the answer is larger than {} MiB", limit / kMiB);
    }
    if (limit >= kKiB && limit % kKiB == 0) {
      return fmt::format("the answer is larger than {} KiB", limit / kKiB);
    }
    return fmt::format("the answer is larger than {} bytes", limit);
  }
  if (error.connection_lost()) return "the connection was reset";
  if (error.timed_out) return "the answer stopped arriving";
  // No errno means that the system reported no failure, so the text speaks of a cut answer and
  // adds the client's message. With an errno not handled above, that message is returned alone.
  if (error.kind == HttpError::Kind::Transport && error.os_error == 0) {
    return "the answer was cut short (" + error.message + ")";
  }
  return error.message;
}

bool HttpError::connection_lost() const {
  return os_error == ECONNRESET || os_error == ECONNABORTED || os_error == EPIPE;
}

HttpClientConfig HttpClientConfig::unary(std::string_view name, std::string_view version) {
  HttpClientConfig config;
  config.timeout_kind = TimeoutKind::Total;
  config.user_agent = fmt::format("zorvi-{}/{}", name, version);
  return config;
}

HttpClientConfig HttpClientConfig::streaming(std::string_view name, std::string_view version) {
  HttpClientConfig config = unary(name, version);
  // The time-out value stays as it was, but the default 15000 ms now limits each wait for data
  // instead of the whole request.
  config.timeout_kind = TimeoutKind::Read;
  return config;
}

HttpClientConfig HttpClientConfig::with_redirect_policy(RedirectPolicy policy) && {
  redirect_policy = std::move(policy);
  return std::move(*this);
}

HttpClientConfig HttpClientConfig::with_redirect_policy(RedirectPolicy policy) const& {
  // Works on a copy, so the config it is called on keeps its own policy. The copy is a temporary,
  // which selects the `&&` overload.
  return HttpClientConfig(*this).with_redirect_policy(std::move(policy));
}

ClientBuilder HttpClientConfig::builder() && {
  std::optional<std::string> failure;
  // Checked before the config is moved into the builder. The failure is only carried along here
  // and surfaces as an error in `ClientBuilder::build`.
  if (!is_valid_header_value(user_agent))
    failure = "builder error: invalid User-Agent header value";
  return ClientBuilder(std::move(*this), std::move(failure));
}

ClientBuilder HttpClientConfig::builder() const& { return HttpClientConfig(*this).builder(); }

HttpResult<Client> HttpClientConfig::build() && { return std::move(*this).builder().build(); }
HttpResult<Client> HttpClientConfig::build() const& { return HttpClientConfig(*this).build(); }

HttpResult<Client> ClientBuilder::build() && {
  if (failure_) return std::unexpected(builder_error(*failure_));
  auto settings = std::make_shared<const ClientSettings>(ClientSettings{std::move(config_)});
  // A new engine for every build is what keeps separately built clients from sharing connections;
  // copies of one client share this pointer.
  return Client(std::move(settings), std::make_shared<Engine>());
}

Request Request::make(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

Request& Request::header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Request&& Request::header(std::string name, std::string value) && {
  // Inside the function `*this` is an lvalue, so this calls the `&` overload and not itself. The
  // result refers to the same object, so a chain begun on a temporary must be used or moved from
  // within the same expression.
  return std::move(header(std::move(name), std::move(value)));
}
Request& Request::with_body(std::string data) & {
  body = std::move(data);
  return *this;
}
Request&& Request::with_body(std::string data) && { return std::move(with_body(std::move(data))); }
Request& Request::with_resend(Resend rule) & {
  resend = rule;
  return *this;
}
Request&& Request::with_resend(Resend rule) && { return std::move(with_resend(rule)); }

Client::Client(std::shared_ptr<const ClientSettings> settings, std::shared_ptr<Engine> engine)
    : settings_(std::move(settings)), engine_(std::move(engine)) {}

const HttpClientConfig& Client::config() const { return settings_->config; }

HttpResult<Response> Client::send(Request request) const {
  const auto& policy = settings_->config.redirect_policy;
  // Without a decision and with a maximum of 0 no redirect can be followed, so the loop is
  // skipped.
  if (!policy || (!policy->decision() && policy->max_redirects() == 0)) return send_once(request);
  RedirectAttempt attempt;
  for (;;) {
    auto response = send_once(request);
    if (!response || !is_redirect(response->status())) return response;
    const auto location = response->header("Location");
    if (!location) return response;
    auto next = resolve_url(request.url, *location);
    // A redirect whose Location is missing or unreadable is handed to the caller as an ordinary
    // answer, as is one the policy refuses.
    if (!next) return response;
    attempt.status = response->status();
    attempt.next = std::move(*next);
    // Added before the policy is asked, because `follows` counts on the current URL being in the
    // list.
    attempt.previous.push_back(request.url);
    if (!follows(*policy, attempt)) return response;
    // `response` is destroyed at the end of this pass, which abandons the redirect's body if it is
    // still arriving, before the next request goes out.
    redirect(request, attempt.status, attempt.next);
  }
}

HttpResult<Response> Client::send_once(const Request& request) const {
  if (auto error = check_request(request)) return std::unexpected(std::move(*error));
  auto transfer = std::make_shared<Transfer>();
  transfer->settings = settings_;
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) return std::unexpected(builder_error("cannot create a transfer"));
  configure_easy(*transfer, request);

  auto token = this_task::stop_token();
  // A task already asked to stop throws here, before anything is submitted.
  this_task::check_cancelled();
  engine_->submit(transfer);
  std::unique_lock lock(transfer->mutex);
  // Wakes for a head, for an end without one, or for a stop request. If neither flag is set
  // afterwards, it was the stop.
  transfer->changed.wait(lock, token, [&] { return transfer->head_ready || transfer->finished; });
  if (!transfer->head_ready && !transfer->finished) {
    lock.unlock();
    engine_->abandon(transfer);
    throw Cancelled{};
  }
  // The transfer ended without a head. `error` is read unchecked, so the engine must have set it
  // in that case. A failure after the head is left for `Response::next` to report.
  if (!transfer->head_ready) return std::unexpected(*transfer->error);
  int status = transfer->status;
  // Copied under the lock, so the response can later read its status and headers without taking
  // it.
  Headers headers = transfer->headers;
  lock.unlock();
  return Response(std::move(transfer), engine_, status, std::move(headers));
}

Response::Response(std::shared_ptr<Transfer> transfer, std::shared_ptr<Engine> engine, int status,
                   Headers headers)
    : transfer_(std::move(transfer)),
      engine_(std::move(engine)),
      status_(status),
      headers_(std::move(headers)) {}

Response::Response(Response&& other) noexcept
    : transfer_(std::move(other.transfer_)),
      engine_(std::move(other.engine_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      ended_(other.ended_) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The transfer held until now is given up first; overwriting the pointer alone would leave the
    // engine working on an unread body.
    abandon();
    transfer_ = std::move(other.transfer_);
    engine_ = std::move(other.engine_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    ended_ = other.ended_;
  }
  return *this;
}

Response::~Response() { abandon(); }

void Response::abandon() {
  if (!transfer_) return;
  bool finished;
  {
    std::lock_guard lock(transfer_->mutex);
    finished = transfer_->finished;
  }
  // A finished transfer needs no word to the engine. The reset below makes a second call do
  // nothing and makes `next` report the end of the body.
  if (!finished) engine_->abandon(transfer_);
  transfer_.reset();
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    // The view points into `headers_`, so it must not outlive them.
    if (text::equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

HttpResult<std::optional<std::string>> Response::next() {
  if (ended_ || !transfer_) return std::nullopt;
  Transfer& t = *transfer_;
  auto token = this_task::stop_token();
  std::unique_lock lock(t.mutex);
  t.changed.wait(lock, token, [&] { return !t.pending.empty() || t.finished; });
  // Waiting data comes before an error and before a stop: bytes that arrived ahead of a failure
  // are delivered first, and the next call reports the failure.
  if (!t.pending.empty()) {
    std::string piece = std::exchange(t.pending, {});
    // `resume_requested` marks a resume as already asked for, so repeated reads during one pause
    // do not ask the engine again.
    bool resume = t.paused_for_reader && !t.resume_requested;
    if (resume) t.resume_requested = true;
    lock.unlock();
    if (resume) engine_->resume(transfer_);
    return piece;
  }
  if (!t.finished) {
    // `abandon` locks the same mutex, so it must be free by then. `t` may dangle after that call
    // and is not used again.
    lock.unlock();
    abandon();
    ended_ = true;
    throw Cancelled{};
  }
  // Set before the error is returned, so an error is reported once and later calls give nullopt.
  ended_ = true;
  if (t.error) return std::unexpected(*t.error);
  return std::nullopt;
}

HttpResult<std::string> Response::read_all(std::size_t limit) {
  std::string all;
  while (true) {
    auto piece = next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return all;
    // Subtracting cannot wrap, because `all` never grows past `limit`, whereas adding the sizes
    // could overflow with the default limit. With a limit of 10 and 8 bytes held, a piece of 3 is
    // refused and a piece of 2 still fits.
    if ((*piece)->size() > limit - all.size()) {
      abandon();
      ended_ = true;
      return std::unexpected(HttpError{HttpError::Kind::TooLarge,
                                       fmt::format("response body exceeded {} bytes", limit), false,
                                       0});
    }
    all += **piece;
  }
}

HttpResult<std::string> Response::read_up_to(std::size_t limit) {
  std::string head;
  while (head.size() < limit) {
    auto piece = next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return head;
    // Clips the last piece: with a limit of 10 and 8 bytes held, a piece of 5 adds only 2. An
    // error before the limit is reached discards what was collected.
    head.append(**piece, 0, limit - head.size());
  }
  // Reached once the limit is filled, even when the body ended exactly there. With a limit of 0
  // nothing is read and the result is empty.
  abandon();
  ended_ = true;
  return head;
}

}  // namespace zorvi::base::http
