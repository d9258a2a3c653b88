// File-descriptor helpers shared by the POSIX implementations of this folder (not an interface:
// nothing outside src/os includes it).
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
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

// A regular file open by path, with what fstat told of it once it was open.
struct RegularFile {
  UniqueFd fd;
  struct stat status;
};

// Opens `path` with `flags` (`mode` for a file O_CREAT makes) so that neither the open nor a later
// read or write can hold the program: non-blocking, never as a controlling terminal, close-on-exec,
// and only a regular file is kept. Anything else fails with OutsideFileError::NotRegular ("not a
// regular file"; a folder with EISDIR), also when the open itself is refused for it: a socket, a
// device without its driver, or a FIFO nobody reads opened for writing (ENXIO all). A FIFO that
// somebody holds is refused as well, so nothing is written into a pipe that may never be drained.
// O_NONBLOCK stays set: a regular file reads and writes the same either way, and a file that
// answers "would block" (a /proc file) fails with EAGAIN instead of being waited on.
std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path,
                                                         int flags, mode_t mode = 0);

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
