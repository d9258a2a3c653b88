/*
 * Prepares pipe and terminal descriptors, and waits on descriptors under both a deadline and a
 * stop request. A wait polls the caller's descriptors together with an eventfd belonging to the
 * thread; a stop request writes to that eventfd, and the woken thread throws. System failures come
 * back as error codes built from errno, so they are captured before another call can overwrite it.
 */
#include "os/fd_posix.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/sync/task.h"
#include "os/console.h"

namespace zorvi::os::posix {
namespace {

// The eventfd that a stop request writes to so that this thread's poll returns. One per thread:
// a thread waits in at most one place at a time.
int thread_wake_fd() {
  thread_local base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake.get();
}

int poll_timeout_ms(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and make the caller poll in a busy
  // loop until the deadline. The cap keeps the value within an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

std::expected<std::pair<base::UniqueFd, base::UniqueFd>, std::error_code> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  // Both ends get an owner before either is moved, so an early return closes the two of them.
  std::array<base::UniqueFd, 2> ends{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  for (base::UniqueFd& end : ends) {
    if (auto ec = keep_above_standard_streams(end)) return std::unexpected(ec);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

std::error_code keep_above_standard_streams(base::UniqueFd& fd) {
  if (fd.get() >= 3) return {};
  // Takes the lowest free number from 3 up. With standard input closed, for example, a new pipe
  // may get 0 and is moved here.
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_error();
  fd.reset(moved);
  return {};
}

std::expected<base::UniqueFd, std::error_code> open_own_description(int fd, int access) {
  if (!is_terminal(fd))
    return std::unexpected(std::make_error_code(std::errc::inappropriate_io_control_operation));
  const int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Opening through /proc creates a new open file description; dup would share the old one, and
  // O_NONBLOCK would then affect its other holders.
  base::UniqueFd own(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags));
  if (!own.valid()) {
    // Kept because the calls below overwrite errno; this first error is the one reported if the
    // fallback fails too.
    const std::error_code by_name = last_error();
    // A session has one controlling terminal at most: this is it when it is this session's.
    const pid_t session = tcgetsid(fd);
    if (session < 0 || session != getsid(0)) return std::unexpected(by_name);
    own.reset(::open("/dev/tty", flags));
    if (!own.valid()) return std::unexpected(by_name);
  }
  if (auto ec = keep_above_standard_streams(own)) return std::unexpected(ec);
  return own;
}

std::error_code set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a whole, so the present ones are read and kept.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
  return {};
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<bool, std::error_code> wait_ready(std::span<pollfd> fds,
                                                std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t kMaxFds = 7;
  if (fds.size() > kMaxFds)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::stop_token token = base::this_task::stop_token();
  if (token.stop_requested()) throw base::Cancelled{};
  const int wake = thread_wake_fd();
  if (wake < 0) return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  // If the stop arrives after the check above, the callback runs during this construction or
  // later; either way the eventfd becomes readable and the poll returns.
  std::stop_callback on_stop(token, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  });

  std::array<pollfd, kMaxFds + 1> all{};
  for (std::size_t i = 0; i < fds.size(); ++i) all[i] = {fds[i].fd, fds[i].events, 0};
  // The wake entry sits just after the caller's, which is why the array has one slot more than
  // kMaxFds.
  all[fds.size()] = {wake, POLLIN, 0};
  for (;;) {
    const int n = ::poll(all.data(), fds.size() + 1, poll_timeout_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (all[fds.size()].revents != 0) {
      std::uint64_t count;
      // Reading resets the counter to zero; otherwise each later poll would return at once. A stop
      // wins over events that arrived with it.
      [[maybe_unused]] const auto r = ::read(wake, &count, sizeof count);
      all[fds.size()].revents = 0;
      if (token.stop_requested()) throw base::Cancelled{};
      // A wake left over from an earlier wait on this thread: poll again.
    }
    bool any = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      // Tests for any bit, since poll also reports POLLHUP, POLLERR and POLLNVAL unasked.
      any = any || all[i].revents != 0;
    }
    if (any) return true;
    // The second test ends a wait whose deadline passed while only a leftover wake was handled.
    if (n == 0 || poll_timeout_ms(deadline) == 0) return false;
  }
}

}  // namespace zorvi::os::posix
