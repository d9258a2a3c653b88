// File-descriptor helpers shared by the POSIX implementations of this folder (not an interface:
// nothing outside src/os includes it).
#pragma once

#include <poll.h>

#include <chrono>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

namespace zorvi::os::posix {

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::error_code last_error();
std::error_code timed_out();

// A pipe (read end, write end) whose both ends are close-on-exec and numbered 3 or above.
std::expected<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe();
std::error_code set_nonblocking(int fd);

// Reads what comes next from `fd` into `out`, retrying a read a signal interrupted; 0 at the end.
// Never waits longer than the descriptor makes it: on a non-blocking one, "would block" is the
// error EAGAIN, never a reason to clear the flag and wait.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out);

// Waits until one of `fds` reports an event or `deadline` passes (false on time-out); the events
// are left in each entry's `revents`. Throws base::Cancelled when the current task is asked to
// stop, which wakes the wait at once (through a per-thread eventfd, not by polling).
std::expected<bool, std::error_code> wait_ready(std::span<pollfd> fds,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace zorvi::os::posix
