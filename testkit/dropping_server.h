// A loopback HTTP/1.1 server that ends kept-alive connections the way some real servers do, for
// tests of what a client does when a connection it reuses goes away before the answer.
//
// Every request is answered as the handler says (status, headers and body of a `Reply`, written
// whole with a Content-Length; a head delay stalls the answer until the server stops), and the
// connection is kept open after the answer, without "Connection: close". What then happens to
// the connection is the server's `KeptAliveEnd`. Every request the server received is recorded,
// also those it never answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/fake_server.h"

namespace zorvi::testkit {

enum class KeptAliveEnd {
  // A second request on a connection is read, then the connection is closed without an answer.
  ReadThenClose,
  // A second request on a connection is read, then the connection is reset (RST).
  ReadThenReset,
  // `delay` after each answer the connection is closed, whether or not a request came in
  // the meantime; one that did is left unanswered and the close resets the connection, as the
  // kernel does for a socket closed with unread data.
  CloseAfterAnswer,
  // A second request on a connection is read, then the server restarts: it closes every
  // connection and refuses new ones (connects are refused) for `delay`, then accepts again.
  Restart,
  // A second request on a connection is read, then the server stops accepting and the
  // connection is closed: from then on a connect is never answered (it hangs until the client's
  // connect time-out) until the server is destroyed.
  StopAccepting,
};

class DroppingServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on a free port; throws std::runtime_error when it cannot. `delay` is the
  // time from an answer to the close (CloseAfterAnswer) or that connects are refused (Restart).
  DroppingServer(KeptAliveEnd end, Handler handler,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(30));
  // Ends every connection and stalled answer, and joins the server's threads.
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  // "http://127.0.0.1:PORT", followed by `path` when given.
  std::string url(std::string_view path = {}) const;

  // Every request received, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // How many of them were left unanswered by the end of their connection.
  std::size_t unanswered() const;
  // How many restarts have ended (the server accepts again after each).
  std::size_t restarts() const;
  // Waits until no restart is under way (the server accepts) or `limit` passes; false when it
  // passes.
  bool wait_until_accepting(std::chrono::milliseconds limit) const;

 private:
  void accept_loop(std::stop_token stop);
  void serve(int fd, std::stop_token stop);
  // Reads one request from `fd`; false when the connection ended or the server stops first.
  bool read_request(int fd, std::string& buffer, RecordedRequest& request);
  void record(RecordedRequest request, bool answered);
  // Ends every connection and refuses connects for `delay_`, then accepts again.
  void restart();
  // Leaves connects unanswered from now on.
  void stop_accepting();
  // Closes the connection `fd`; resets it when `reset`.
  void end_connection(int fd, bool reset);

  KeptAliveEnd end_;
  Handler handler_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // readable once the server stops
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;  // a restart ended
  std::vector<RecordedRequest> requests_;
  std::size_t unanswered_ = 0;
  bool listening_ = true;
  std::size_t restarts_ = 0;
  std::vector<int> open_;  // connections being served; only listed ones are ever shut down
  int queue_filler_ = -1;  // the connect that fills the listen queue once accepting stopped
  std::vector<std::jthread> connections_;
  std::stop_source stop_;
  std::jthread acceptor_;
};

}  // namespace zorvi::testkit
