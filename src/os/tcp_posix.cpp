/*
 * Each socket call here is preceded by a wait for readiness and is itself made without blocking,
 * so the wait is the one place where deadlines and stop requests act. A listener is bound first,
 * and its `accept` hands out streams that own their descriptors; -1 marks an object whose
 * descriptor has moved elsewhere. A call that is interrupted or finds nothing ready after all goes
 * back to waiting with the same deadline.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "os/fd_posix.h"
#include "os/tcp.h"

namespace zorvi::os {
namespace {

using posix::last_error;
using posix::timed_out;

// Waits for `events` on `fd` until `deadline`: false on time-out.
std::expected<bool, std::error_code> wait_for(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  return posix::wait_ready(std::span(&p, 1), deadline);
}

}  // namespace

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Moving an object onto itself must change nothing: without this test its descriptor would be
  // closed and the stale number kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> out,
                                                                 Deadline deadline) {
  for (;;) {
    auto ready = wait_for(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
    // The accepted socket is in blocking mode, so MSG_DONTWAIT is what keeps recv from outlasting
    // the deadline when the readiness has gone; EAGAIN then leads to another wait. `out` must not
    // be empty, since a read of no bytes also gives 0, the value for end of stream.
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(last_error());
    }
  }
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view data,
                                                          Deadline deadline) {
  while (!data.empty()) {
    auto ready = wait_for(fd_, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // Of 1,048,576 bytes with 300,000 taken, 748,576 are left for the next round. One deadline
      // covers all rounds, and an error does not tell how much was sent before it.
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

void TcpStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::expected<TcpListener, std::error_code> TcpListener::bind_loopback(std::uint16_t port) {
  // Non-blocking, so that a connection that disappears between the readiness wait and accept
  // cannot leave accept blocked past the deadline.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(last_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The second call is made only if the first succeeds, so errno belongs to the one that failed;
  // it is read before `fd` closes the socket on return.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(last_error());
  }
  // For port 0 the number exists only once the socket is bound, so it is read back from the
  // socket.
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(last_error());
  }
  return TcpListener(fd.release(), ntohs(address.sin_port));
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<TcpStream>, std::error_code> TcpListener::accept(Deadline deadline) {
  for (;;) {
    auto ready = wait_for(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::optional<TcpStream>();
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(last_error());
    }
  }
}

}  // namespace zorvi::os
