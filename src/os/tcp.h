// TCP on the loopback interface: a listening socket and the connections it accepts, for servers
// that a browser on this computer talks to (the passkey hand-off).
//
// Every blocking call takes a deadline and watches the current task's stop token
// (base::this_task): a stop request wakes it at once and throws base::Cancelled. Descriptors are
// close-on-exec. Writing to a connection the peer closed fails with EPIPE (never SIGPIPE).
// One thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "os/deadline.h"

namespace zorvi::os {

// One accepted connection; closed on destruction.
class TcpStream {
 public:
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Reads what has arrived, waiting until `deadline` for at least one byte: the number of bytes,
  // 0 when the peer has closed its side, or an error (std::errc::timed_out at the deadline).
  std::expected<std::size_t, std::error_code> read_some(std::span<char> out, Deadline deadline);
  // Writes all of `data`, in pieces when the socket takes less at once; interrupted writes are
  // retried. std::errc::timed_out when `deadline` passes first.
  std::expected<void, std::error_code> write_all(std::string_view data, Deadline deadline);
  // Shuts the connection down in both directions (failures ignored); it stays open until
  // destruction.
  void shutdown();

 private:
  friend class TcpListener;
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_;
};

// A socket listening on 127.0.0.1; closed on destruction.
class TcpListener {
 public:
  // Binds 127.0.0.1:`port` and listens; port 0 lets the system pick a free port.
  static std::expected<TcpListener, std::error_code> bind_loopback(std::uint16_t port = 0);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The port the socket is bound to.
  std::uint16_t port() const { return port_; }

  // The next connection, in the order they arrived; nullopt when `deadline` passes first.
  // Interrupted calls and connections that the peer abandoned before they were taken
  // (ECONNABORTED) do not end the wait; any other failure is returned.
  std::expected<std::optional<TcpStream>, std::error_code> accept(Deadline deadline);

 private:
  TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

}  // namespace zorvi::os
