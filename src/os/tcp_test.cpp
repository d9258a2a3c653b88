/*
 * Runs the listener and its streams against plain client sockets in the same process, over real
 * loopback connections. One test sends bytes both ways and ends the connection; the other checks
 * the ways a wait ends without data: a deadline in `accept`, a deadline in a read, and a stop
 * request.
 */
#include "os/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "base/sync/task.h"
#include "os/signals.h"

namespace zorvi::os {
namespace {

using namespace std::chrono_literals;

// Connecting succeeds before anyone calls `accept`, because the system completes the connection in
// the listen queue; so one thread can play both sides.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

TEST(TcpListener, ExchangesBytesWithAClient) {
  ignore_sigpipe();
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener.has_value());
  ASSERT_NE(listener->port(), 0);
  const int client = connect_to(listener->port());
  auto accepted = listener->accept(in(10s));
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  TcpStream& stream = **accepted;

  ASSERT_EQ(::send(client, "ping", 4, 0), 4);
  char buffer[16];
  EXPECT_EQ(stream.read_some(buffer, in(10s)).value(), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  const std::string big(1 << 20, 'x');  // more than the socket takes at once
  // The client must drain the socket while `write_all` runs: with nobody reading, the buffers
  // would fill and the write would time out.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char piece[65536];
    ssize_t n;
    while ((n = ::recv(client, piece, sizeof piece, 0)) > 0) got.append(piece, n);
    return got.size();
  });
  EXPECT_TRUE(stream.write_all(big, in(10s)).has_value());
  // This ends the reader's loop: its recv returns 0 after the bytes already sent. Without it
  // `reader.get()` would wait forever.
  stream.shutdown();
  EXPECT_EQ(reader.get(), big.size());
  EXPECT_EQ(stream.read_some(buffer, in(10s)).value(), 0u);  // shut down: end of stream
  ::close(client);
}

TEST(TcpListener, DeadlinesAndStops) {
  auto listener = TcpListener::bind_loopback();
  ASSERT_TRUE(listener.has_value());
  // Nobody connects: nullopt at the deadline.
  auto none = listener->accept(in(30ms));
  // For `accept` a time-out is a value, an empty optional; for `read_some` below it is an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A silent client: the read times out.
  const int client = connect_to(listener->port());
  auto stream = std::move(listener->accept(in(10s)).value().value());
  char buffer[4];
  auto silent = stream.read_some(buffer, in(30ms));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), std::make_error_code(std::errc::timed_out));
  // A stop request ends a wait without a deadline.
  std::promise<bool> cancelled;
  {
    base::Task waiter("accept", [&] {
      try {
        (void)listener->accept(kNoDeadline);
        cancelled.set_value(false);
      } catch (const base::Cancelled&) {
        cancelled.set_value(true);
      }
    });
    // Gives the task time to enter the wait. The only client was accepted above and there is no
    // deadline, so the stop when `waiter` goes out of scope is what ends it.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cancelled.get_future().get());
  ::close(client);
}

}  // namespace
}  // namespace zorvi::os
