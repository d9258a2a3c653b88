#include "testkit/fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/sync/task.h"
#include "base/text/ascii.h"

namespace zorvi::testkit {
namespace {

using namespace std::chrono_literals;

// How long a connection may stay silent (no request begun, or a request half read) and an answer
// may wait for the peer to take it, before the server drops the connection. httplib's 5 s is
// within what a loaded 2-core machine holds a client up for (a sanitizer build's start alone
// takes seconds there): a client dropped for its slowness would fail where it did nothing wrong.
// Idle connections still end with the server (see ~FakeServer).
constexpr std::chrono::seconds kSilenceLimit = 120s;

// Calls `fn(fd, local_port, remote_port)` for every connected IPv4 socket of this process.
template <class Fn>
void for_each_connection(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (!fn(static_cast<int>(fd), ntohs(local.sin_port), ntohs(peer.sin_port))) break;
  }
  closedir(dir);
}

// httplib does not hand the connection's socket to handlers. The handler knows both ports of its
// connection, which identify the socket among this process's descriptors.
int find_connection_socket(int local_port, int remote_port) {
  int found = -1;
  for_each_connection([&](int fd, int local, int remote) {
    if (local == local_port && remote == remote_port) found = fd;
    return found < 0;
  });
  return found;
}

// Shuts down every accepted connection of the server on `port`.
void shutdown_connections(int port) {
  for_each_connection([&](int fd, int local, int) {
    if (local == port) shutdown(fd, SHUT_RDWR);
    return true;
  });
}

// Ends the connection behind `fd` now. The descriptor number is kept alive (pointing at a fresh,
// unconnected socket) because httplib still owns it and will write to and close it: its writes
// then fail, and the number cannot be reused by another thread in between.
void cut_connection(int fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    linger lin{1, 0};  // close with RST instead of FIN
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  } else {
    shutdown(fd, SHUT_RDWR);
  }
  int placeholder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (placeholder < 0) {
    shutdown(fd, SHUT_RDWR);
    return;
  }
  dup2(placeholder, fd);  // closes the connection's socket: the last reference to it
  close(placeholder);
}

std::string content_type_of(const Reply& reply, std::string_view fallback) {
  for (const auto& [name, value] : reply.headers()) {
    if (base::text::equals_ignore_ascii_case(name, "Content-Type")) return value;
  }
  return std::string(fallback);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::text::equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Reply& Reply::status(int status) {
  status_ = status;
  return *this;
}
Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::body(std::string data) {
  body_ = std::move(data);
  return *this;
}
Reply& Reply::delay_head(std::chrono::milliseconds delay) {
  head_delay_ = delay;
  return *this;
}
Reply& Reply::piece(std::string data, std::chrono::milliseconds pause_before) {
  pieces_.push_back(Piece{pause_before, std::move(data)});
  return *this;
}
Reply& Reply::declared_length(std::size_t n) {
  declared_length_ = n;
  return *this;
}
Reply& Reply::end(ReplyEnd end) {
  end_ = end;
  return *this;
}
Reply& Reply::head_action(HeadAction action) {
  head_action_ = action;
  return *this;
}
Reply& Reply::live(LiveSource next, std::function<void()> hung_up) {
  live_ = std::move(next);
  hung_up_ = std::move(hung_up);
  return *this;
}

Reply reply(int status, std::string body) { return Reply(status).body(std::move(body)); }

Reply reply_json(int status, std::string_view json_text) {
  return Reply(status).content_type("application/json").body(std::string(json_text));
}

Reply reply_sse(std::vector<std::string> events, std::chrono::milliseconds pause) {
  Reply r(200);
  r.content_type("text/event-stream");
  bool first = true;
  for (auto& e : events) {
    r.piece(std::move(e), first ? 0ms : pause);
    first = false;
  }
  return r;
}

std::string sse_event(std::string_view data, std::optional<std::string_view> name) {
  std::string out;
  if (name) {
    out += "event: ";
    out += *name;
    out += '\n';
  }
  std::size_t start = 0;
  while (true) {
    std::size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

Reply stall(std::chrono::milliseconds delay) {
  return Reply(200).delay_head(delay).head_action(HeadAction::Close);
}
Reply drop() { return Reply(200).head_action(HeadAction::Close); }
Reply reset() { return Reply(200).head_action(HeadAction::Reset); }

PathMatch::PathMatch(std::string path) : PathMatch(Kind::Exact, std::move(path)) {}

PathMatch::PathMatch(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  if (kind_ == Kind::Regex) regex_ = std::make_shared<const std::regex>(text_);
}

PathMatch PathMatch::prefix(std::string prefix) { return PathMatch(Kind::Prefix, std::move(prefix)); }
PathMatch PathMatch::regex(const std::string& pattern) { return PathMatch(Kind::Regex, pattern); }

bool PathMatch::matches(std::string_view path) const {
  switch (kind_) {
    case Kind::Exact:
      return path == text_;
    case Kind::Prefix:
      return path.starts_with(text_);
    case Kind::Regex:
      return std::regex_match(path.begin(), path.end(), *regex_);
  }
  return false;
}

struct FakeServer::Impl {
  httplib::Server server;
  std::thread listener;
};

namespace {

RecordedRequest to_recorded(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // httplib adds these itself; they were not on the wire.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(name, value);
  }
  r.body = req.body;
  r.remote_port = req.remote_port;
  r.received = std::chrono::steady_clock::now();
  return r;
}

// True when the peer of the connection behind `fd` has closed its side or the connection broke.
bool peer_gone(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Writes the live part of a body. False when the body did not complete (the peer hung up or a
// write failed).
bool write_live(const Reply& reply, httplib::DataSink& sink, int local_port, int remote_port) {
  const int fd = find_connection_socket(local_port, remote_port);
  while (std::optional<std::string> piece = reply.live_source()()) {
    if (piece->empty() ? !peer_gone(fd) : sink.write(piece->data(), piece->size())) continue;
    if (reply.hung_up()) reply.hung_up()();
    return false;
  }
  return true;
}

// Writes the reply's pieces with their pauses, then its live part. Returns whether the body
// completed; a stop of the server (Cancelled out of a pause) counts as a drop.
bool write_pieces(const Reply& reply, httplib::DataSink& sink, int local_port, int remote_port) {
  try {
    for (const auto& piece : reply.pieces()) {
      if (piece.pause_before > 0ms) base::sleep_for(piece.pause_before);
      if (!piece.data.empty() && !sink.write(piece.data.data(), piece.data.size())) return false;
    }
    if (reply.live_source() && !write_live(reply, sink, local_port, remote_port)) return false;
    switch (reply.end()) {
      case ReplyEnd::Complete:
        return true;
      case ReplyEnd::Close:
        return false;  // httplib closes the connection after a failed body
      case ReplyEnd::Reset:
        cut_connection(find_connection_socket(local_port, remote_port), /*reset=*/true);
        return false;
      case ReplyEnd::Hang:
        base::sleep_for(kForever);
        return false;
    }
  } catch (const base::Cancelled&) {
  }
  return false;
}

}  // namespace

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(kSilenceLimit.count());
  server.set_read_timeout(kSilenceLimit.count(), 0);
  server.set_write_timeout(kSilenceLimit.count(), 0);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr ep) {
    std::string what = "handler failed";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(what, "text/plain");
  });

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    base::this_task::Scope scope("fake-server", stop_.get_token());
    const int local_port = req.local_port;
    const int remote_port = req.remote_port;
    RecordedRequest recorded = record(to_recorded(req));
    Handler handler = find_handler(recorded);
    if (!handler) {
      res.status = 404;
      res.set_content("no route for " + recorded.method + " " + recorded.path, "text/plain");
      return;
    }
    Reply reply;
    try {
      reply = handler(recorded);
      if (reply.head_delay() > 0ms) base::sleep_for(reply.head_delay());
    } catch (const base::Cancelled&) {
      cut_connection(find_connection_socket(local_port, remote_port), /*reset=*/false);
      res.status = 500;
      return;
    }
    if (reply.head_action() != HeadAction::Send) {
      cut_connection(find_connection_socket(local_port, remote_port),
                     reply.head_action() == HeadAction::Reset);
      res.status = 500;  // never reaches the peer: the socket is gone
      return;
    }

    res.status = reply.status();
    for (const auto& [name, value] : reply.headers()) {
      // httplib writes the content type itself from set_content / the content providers.
      if (!base::text::equals_ignore_ascii_case(name, "Content-Type") || !(reply.streamed() || !reply.body().empty())) {
        res.set_header(name, value);
      }
    }
    const std::string content_type = content_type_of(reply, "text/plain");
    if (!reply.streamed()) {
      if (!reply.body().empty()) res.set_content(reply.body(), content_type);
      return;
    }
    // The providers run after this handler has returned, outside its scope: they install the
    // server's stop token again themselves.
    auto shared = std::make_shared<Reply>(std::move(reply));
    auto token = stop_.get_token();
    if (shared->length()) {
      auto done = std::make_shared<bool>(false);
      res.set_content_provider(
          *shared->length(), content_type,
          [shared, done, token, local_port, remote_port](std::size_t, std::size_t,
                                                         httplib::DataSink& sink) {
            if (*done) return false;  // fewer bytes than declared: cut the body short
            *done = true;
            base::this_task::Scope inner("fake-server", token);
            return write_pieces(*shared, sink, local_port, remote_port);
          });
    } else {
      res.set_chunked_content_provider(
          content_type, [shared, token, local_port, remote_port](std::size_t,
                                                                 httplib::DataSink& sink) {
            base::this_task::Scope inner("fake-server", token);
            if (!write_pieces(*shared, sink, local_port, remote_port)) return false;
            sink.done();
            return true;
          });
    }
  };
  // httplib routes by method; one catch-all per method hands everything to our own routing.
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Patch(".*", dispatch);
  server.Delete(".*", dispatch);
  server.Options(".*", dispatch);

  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop runs, so a server destroyed at once
  // would leave that loop blocked in accept(): wait until it runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  stop_.request_stop();
  // Idle keep-alive connections would hold their worker for httplib's keep-alive time-out: once
  // before the accept loop stops, and again for one it took meanwhile.
  shutdown_connections(port_);
  impl_->server.stop();
  shutdown_connections(port_);
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

FakeServer& FakeServer::on(std::string method, PathMatch path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  return *this;
}

FakeServer& FakeServer::on(std::string method, PathMatch path, Reply reply) {
  return on(std::move(method), std::move(path),
            [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

FakeServer& FakeServer::on_sequence(std::string method, PathMatch path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("on_sequence needs at least one reply");
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto list = std::make_shared<const std::vector<Reply>>(std::move(replies));
  return on(std::move(method), std::move(path), [next, list](const RecordedRequest&) {
    std::size_t i = next->fetch_add(1);
    return (*list)[std::min(i, list->size() - 1)];
  });
}

RecordedRequest FakeServer::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  received_.notify_all();
  return request;
}

FakeServer::Handler FakeServer::find_handler(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if ((it->method == "*" || it->method == request.method) && it->path.matches(request.path)) {
      return it->handler;
    }
  }
  return nullptr;
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return received_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace zorvi::testkit
