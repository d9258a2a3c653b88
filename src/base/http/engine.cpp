#include "base/http/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/text/ascii.h"

namespace zorvi::base::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  if (t.head_published) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    t.in_block = true;
    t.block_headers.clear();
    t.block_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t.block_status = code;
    }
    return n;
  }
  if (!t.in_block) return n;
  if (line.empty()) {
    t.in_block = false;
    if (t.block_status < 200) return n;  // interim
    t.head_published = true;
    std::lock_guard lock(t.mutex);
    t.head_ready = true;
    t.status = t.block_status;
    t.headers = std::move(t.block_headers);
    t.changed.notify_all();
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
    // Obsolete line folding: the line continues the previous value.
    auto& value = t.block_headers.back().second;
    value += ' ';
    value += trim_blanks(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.block_headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  if (!t.head_published) return n;  // the body of an answer that is not the final one
  std::lock_guard lock(t.mutex);
  if (!t.pending.empty() && t.pending.size() + n > kBodyHighWater) {
    t.paused = true;
    t.paused_for_reader = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
  }
  t.pending.append(data, n);
  t.changed.notify_all();
  return n;
}

// Called for every socket curl opens to set up a new connection, before it connects: also when an
// earlier connection of the transfer stood (curl sends the request again on a new connection when
// the reused one closed before any answer), so what fails from here on fails to connect.
int on_new_connection(void* user, curl_socket_t, curlsocktype purpose) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) t.connected = false;
  return CURL_SOCKOPT_OK;
}

// Called each time the request is about to go out on a connection that stands, also when curl
// sends it again.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// RFC 9110's idempotent methods: sending one twice does what sending it once does.
bool is_idempotent(std::string_view method) {
  for (std::string_view safe : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == safe) return true;
  }
  return false;
}

// Whether the request may go out twice. One that may not never goes on a pooled connection: the
// server may have closed that one as the request went out, and nothing would then tell whether it
// read the request. A new connection that closes before any answer fails the request; curl sends
// a request again only after a reused connection closed.
bool may_resend(const Request& request) {
  switch (request.resend) {
    case Resend::IfIdempotent:
      return is_idempotent(request.method);
    case Resend::Allowed:
      return true;
    case Resend::Never:
      return false;
  }
  return false;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (ulnow != t.uploaded) {  // sending the body counts as activity for the read time-out
    t.uploaded = ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

HttpError classify(const Transfer& t, CURLcode code) {
  HttpError e;
  e.message = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : curl_easy_strerror(code);
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      e.kind = HttpError::Kind::Builder;
      return e;
    case CURLE_OPERATION_TIMEDOUT:
      e.timed_out = true;
      e.kind = t.connected ? HttpError::Kind::Timeout : HttpError::Kind::Connect;
      return e;
    default:
      break;
  }
  // Whether the request failed to connect is `connected`, which every new connection of the
  // transfer clears (a refused connect, one that timed out, a failed TLS handshake). A name that
  // does not resolve fails before any socket is opened, so `connected` may still be left from an
  // earlier connection of the transfer; no system error explains it.
  const bool unresolved = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
  if (!t.connected || unresolved) {
    e.kind = HttpError::Kind::Connect;
    if (!unresolved) e.os_error = static_cast<int>(os_errno);
  } else {
    e.kind = HttpError::Kind::Transport;
    // The recorded errno may be left over from a connect attempt; it explains only send and
    // receive failures.
    if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR)
      e.os_error = static_cast<int>(os_errno);
  }
  return e;
}

}  // namespace

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

void finish_transfer(Transfer& t, std::optional<HttpError> error) {
  std::lock_guard lock(t.mutex);
  if (t.finished) return;
  t.finished = true;
  if (!error && !t.head_ready) {
    error = HttpError{HttpError::Kind::Transport, "the server sent no answer head", false, 0};
  }
  t.error = std::move(error);
  t.changed.notify_all();
}

void configure_easy(Transfer& t, const Request& request) {
  const HttpClientConfig& config = t.settings->config;
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  if (config.timeout_kind == TimeoutKind::Total) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  }
  // Redirects are followed by the client, one transfer each, so that one piece of code decides
  // what a followed request carries (client.cpp).
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_new_connection);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  const std::string& method = request.method;
  if (!may_resend(request)) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  const bool sends_body = request.body.has_value() || method == "POST";
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body) {
    t.request_body = request.body.value_or(std::string());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t.request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
  }

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (text::equals_ignore_ascii_case(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // curl would otherwise add a form content type to every body, and an "Expect: 100-continue"
  // round trip to large ones.
  if (sends_body && !has_content_type) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

Engine::Engine() {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_, easy);
    finish_transfer(*transfer, HttpError{HttpError::Kind::Transport, "the HTTP engine stopped"});
  }
  active_.clear();
  curl_multi_cleanup(multi_);
}

void Engine::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void Engine::submit(std::shared_ptr<Transfer> transfer) { post({Op::Add, std::move(transfer)}); }
void Engine::abandon(std::shared_ptr<Transfer> transfer) {
  post({Op::Remove, std::move(transfer)});
}
void Engine::resume(std::shared_ptr<Transfer> transfer) { post({Op::Resume, std::move(transfer)}); }

void Engine::apply(Command& command) {
  Transfer& t = *command.transfer;
  switch (command.op) {
    case Op::Add: {
      t.last_activity = Clock::now();
      CURLMcode rc = curl_multi_add_handle(multi_, t.easy);
      if (rc != CURLM_OK) {
        finish_transfer(t, HttpError{HttpError::Kind::Transport, curl_multi_strerror(rc)});
        return;
      }
      active_[t.easy] = command.transfer;
      return;
    }
    case Op::Remove:
      if (active_.contains(t.easy)) {
        finish_transfer(t, HttpError{HttpError::Kind::Transport, "the transfer was abandoned"});
        remove(t.easy);
      }
      return;
    case Op::Resume: {
      if (!active_.contains(t.easy)) return;
      {
        std::lock_guard lock(t.mutex);
        t.paused_for_reader = false;
        t.resume_requested = false;
      }
      t.paused = false;
      t.last_activity = Clock::now();
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      return;
    }
  }
}

void Engine::remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
  active_.erase(easy);
}

void Engine::complete(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  finish_transfer(*t, code == CURLE_OK ? std::nullopt : std::optional(classify(*t, code)));
  remove(easy);
}

void Engine::expire_idle_transfers(Clock::time_point now) {
  std::vector<CURL*> expired;
  for (auto& [easy, t] : active_) {
    const auto& config = t->settings->config;
    if (config.timeout_kind != TimeoutKind::Read || !t->connected || t->paused) continue;
    // Compared in milliseconds: a huge time-out must not overflow into the past.
    const auto idle = std::chrono::floor<std::chrono::milliseconds>(now - t->last_activity);
    if (idle >= config.timeout) expired.push_back(easy);
  }
  for (CURL* easy : expired) {
    auto t = active_[easy];
    finish_transfer(*t, HttpError{HttpError::Kind::Timeout,
                                  fmt::format("no data received for {} ms",
                                              t->settings->config.timeout.count()),
                                  true, 0});
    remove(easy);
  }
}

int Engine::next_wait_ms(Clock::time_point now) const {
  auto wait = std::chrono::milliseconds(1000);
  for (const auto& [easy, t] : active_) {
    const auto& config = t->settings->config;
    if (config.timeout_kind != TimeoutKind::Read || !t->connected || t->paused) continue;
    const auto idle = std::chrono::floor<std::chrono::milliseconds>(now - t->last_activity);
    const auto left = config.timeout - idle;  // both in milliseconds: no overflow
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

void Engine::run() {
  try {
    while (true) {
      std::vector<Command> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        commands.swap(commands_);
      }
      for (auto& command : commands) apply(command);

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      }
      auto now = Clock::now();
      expire_idle_transfers(now);
      curl_multi_poll(multi_, nullptr, 0, next_wait_ms(now), nullptr);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvi: HTTP engine failed: %s\n", e.what());
  }
}

}  // namespace zorvi::base::http
