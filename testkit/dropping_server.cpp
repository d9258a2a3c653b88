#include "testkit/dropping_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "base/http/status.h"
#include "base/text/ascii.h"

namespace zorvi::testkit {
namespace {

// A request head or body beyond this is no request of a test.
constexpr std::size_t kLargestTestRequest = 16 << 20;

// The longest wait, in milliseconds, for the server's own connect to fill its listen queue; it is
// there at once wherever SYN cookies let it in.
constexpr int kQueueFillLimitMs = 1000;

// Waits until `fd` is readable or the server stops (`wake` readable) or `timeout` passes (-1:
// none). True when `fd` is readable.
bool readable_before_stop(int fd, int wake, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

// Waits `delay` unless the server stops first; false when it stops.
bool pause_unless_stopped(int wake, std::chrono::milliseconds delay) {
  pollfd p{wake, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + delay;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n > 0) return false;
  }
}

void reset_connection(int fd) {
  linger lin{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  close(fd);
}

bool send_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string answer_wire_text(const Reply& reply) {
  std::string body = reply.body();
  for (const auto& piece : reply.pieces()) body += piece.data;
  std::string head = fmt::format("HTTP/1.1 {}\r\n", base::http::status_line(reply.status()));
  for (const auto& [name, value] : reply.headers()) head += fmt::format("{}: {}\r\n", name, value);
  head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  return head + body;
}

}  // namespace

DroppingServer::DroppingServer(KeptAliveEnd end, Handler handler, std::chrono::milliseconds delay)
    : end_(end), handler_(std::move(handler)), delay_(delay) {
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("dropping server: no pipe");
  // The listener is bound to its port by number: one bound to port 0 gives its port up when a
  // restart shuts it down, and takes another when it listens again. A probe bound to port 0 finds
  // a free one and shares it (SO_REUSEPORT) until the listener holds it.
  const auto bound_socket = [](std::uint16_t port) {
    // Not blocking: a connect the listener had waiting may be gone when it is accepted.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
                    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
      close(fd);
      fd = -1;
    }
    return fd;
  };
  const int probe = bound_socket(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (probe >= 0 && getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
    listener_ = bound_socket(static_cast<std::uint16_t>(port_));
  }
  if (probe >= 0) close(probe);
  if (listener_ < 0 || listen(listener_, 64) != 0) {
    throw std::runtime_error("dropping server: cannot listen on 127.0.0.1");
  }
  acceptor_ = std::jthread([this] { accept_loop(stop_.get_token()); });
}

DroppingServer::~DroppingServer() {
  stop_.request_stop();
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  acceptor_.join();
  connections_.clear();  // joins them
  close(listener_);
  if (queue_filler_ >= 0) close(queue_filler_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string DroppingServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<RecordedRequest> DroppingServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t DroppingServer::unanswered() const {
  std::lock_guard lock(mutex_);
  return unanswered_;
}

std::size_t DroppingServer::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

bool DroppingServer::wait_until_accepting(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return listening_; });
}

void DroppingServer::record(RecordedRequest request, bool answered) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (!answered) ++unanswered_;
}

void DroppingServer::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!readable_before_stop(listener_, wake_[0], -1)) return;
    int fd = -1;
    {
      // Accepted under the lock: a restart, or the end of accepting, comes wholly before or after.
      std::unique_lock lock(mutex_);
      if (listening_) fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The listener may be shut down for a restart: wait until it listens again.
        changed_.wait(lock, stop, [&] { return listening_; });
        continue;
      }
      open_.push_back(fd);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Only this thread touches the list until the destructor joins it.
    connections_.emplace_back([this, fd, stop] { serve(fd, stop); });
  }
}

void DroppingServer::restart() {
  {
    std::lock_guard lock(mutex_);
    listening_ = false;
    // A listening socket that is shut down refuses connects, and keeps its port.
    shutdown(listener_, SHUT_RDWR);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  if (!pause_unless_stopped(wake_[0], delay_)) return;
  {
    std::lock_guard lock(mutex_);
    if (listen(listener_, 64) != 0) return;  // the server then stays down: its tests fail
    listening_ = true;
    ++restarts_;
  }
  changed_.notify_all();
}

void DroppingServer::stop_accepting() {
  std::lock_guard lock(mutex_);
  if (!listening_) return;
  listening_ = false;
  // A listen queue of length 0 holds one connect: once the server's own waits in it, the kernel
  // drops every further SYN unanswered. (With SYN cookies off, they are on by default, the queue
  // takes none at all: then every connect hangs from the start.)
  if (listen(listener_, 0) != 0) return;  // connects then go through: its tests fail
  queue_filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (queue_filler_ < 0) return;
  connect(queue_filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The listener is readable once the connect waits in its queue.
  readable_before_stop(listener_, wake_[0], kQueueFillLimitMs);
}

void DroppingServer::end_connection(int fd, bool reset) {
  {
    // Off the list first: a restart shuts down only connections that are still open.
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
  }
  if (reset) {
    reset_connection(fd);
  } else {
    close(fd);
  }
}

bool DroppingServer::read_request(int fd, std::string& buffer, RecordedRequest& request) {
  auto read_more = [&] {
    if (buffer.size() > kLargestTestRequest || !readable_before_stop(fd, wake_[0], -1))
      return false;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return false;
  }
  std::string_view head(buffer.data(), head_end);
  request = RecordedRequest{};
  std::size_t length = 0;
  bool first = true;
  while (!head.empty()) {
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (first) {
      first = false;
      std::size_t a = line.find(' ');
      std::size_t b = line.find(' ', a + 1);
      if (a == std::string_view::npos || b == std::string_view::npos) return false;
      request.method = std::string(line.substr(0, a));
      request.target = std::string(line.substr(a + 1, b - a - 1));
      std::size_t q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (base::text::equals_ignore_ascii_case(name, "Content-Length")) {
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  if (length > kLargestTestRequest) return false;
  const std::size_t body_start = head_end + 4;
  while (buffer.size() < body_start + length) {
    if (!read_more()) return false;
  }
  request.body = buffer.substr(body_start, length);
  buffer.erase(0, body_start + length);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  request.remote_port = ntohs(peer.sin_port);
  request.received = std::chrono::steady_clock::now();
  return true;
}

void DroppingServer::serve(int fd, std::stop_token stop) {
  std::string buffer;
  RecordedRequest request;
  bool reset = false;
  for (int served = 0; !stop.stop_requested(); ++served) {
    if (!read_request(fd, buffer, request)) break;
    if (served > 0 && end_ != KeptAliveEnd::CloseAfterAnswer) {
      record(std::move(request), false);
      reset = end_ == KeptAliveEnd::ReadThenReset;
      if (end_ == KeptAliveEnd::Restart) restart();
      if (end_ == KeptAliveEnd::StopAccepting) stop_accepting();
      break;
    }
    Reply reply = handler_(request);
    record(std::move(request), true);
    if (reply.head_delay().count() > 0 && !pause_unless_stopped(wake_[0], reply.head_delay()))
      break;
    if (!send_whole(fd, answer_wire_text(reply))) break;
    if (end_ != KeptAliveEnd::CloseAfterAnswer) continue;
    if (!pause_unless_stopped(wake_[0], delay_)) break;
    int pending = 0;
    ioctl(fd, FIONREAD, &pending);
    if (pending == 0 && buffer.empty()) break;
    // A request came in the meantime: noted, and left unanswered.
    if (read_request(fd, buffer, request)) record(std::move(request), false);
    reset = true;
    break;
  }
  end_connection(fd, reset);
}

}  // namespace zorvi::testkit
