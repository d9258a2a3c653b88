#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "os/child_groups.h"
#include "os/console.h"
#include "os/deadline.h"
#include "os/ending_signals_posix.h"
#include "os/fd_posix.h"

namespace zorvi::os {
namespace {

using posix::kEndingSignals;
using posix::last_error;

// Waits, cancellably, until `fd` has something to read (or has hung up).
std::expected<void, std::error_code> wait_readable(int fd) {
  // poll() skips negative descriptors instead of reporting them.
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  pollfd p{fd, POLLIN, 0};
  auto ready = posix::wait_ready(std::span(&p, 1), kNoDeadline);
  if (!ready) return std::unexpected(ready.error());
  return {};
}

// --- The terminal's settings during a hidden read ------------------------------------------------
//
// A signal that ends the process must not leave the terminal without echo, so while a hidden read
// runs, handlers for those signals restore the saved settings first. Handlers can only reach
// process-wide state; the mutex makes sure one hidden read at a time owns it.

std::mutex hidden_read_mutex;
int hidden_fd = -1;
termios hidden_saved{};
std::array<struct sigaction, kEndingSignals.size()> hidden_previous{};
// Written to by the handler, so that the read wakes whichever thread the signal went to.
int hidden_wake_fd = -1;

extern "C" void restore_terminal_on_signal(int signal_number) {
  const int saved_errno = errno;
  kill_child_groups();
  tcsetattr(hidden_fd, TCSANOW, &hidden_saved);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(hidden_wake_fd, &byte, 1);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal_number) sigaction(signal_number, &hidden_previous[i], nullptr);
  }
  // The signal is blocked while its handler runs: raised again, it is delivered to the previous
  // disposition as soon as this handler returns (the default one ends the process).
  raise(signal_number);
  errno = saved_errno;
}

// Puts the terminal's settings and the previous signal dispositions back on destruction.
class EchoOff {
 public:
  static std::expected<std::unique_ptr<EchoOff>, std::error_code> begin(int fd) {
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return std::unexpected(last_error());
    auto wake = posix::make_pipe();
    if (!wake) return std::unexpected(wake.error());
    if (auto ec = posix::set_nonblocking(wake->second.get())) return std::unexpected(ec);

    std::unique_ptr<EchoOff> guard(
        new EchoOff(fd, std::move(wake->first), std::move(wake->second)));
    hidden_fd = fd;
    hidden_saved = saved;
    hidden_wake_fd = guard->wake_write_.get();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    struct sigaction action {};
    action.sa_handler = restore_terminal_on_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read must see the interruption
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (sigaction(kEndingSignals[i], &action, &hidden_previous[i]) != 0) {
        return std::unexpected(last_error());
      }
      guard->installed_ = i + 1;
    }

    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line feed that ends the answer is still shown
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) return std::unexpected(last_error());
    guard->changed_ = true;
    return guard;
  }

  ~EchoOff() {
    // Terminal first: a signal arriving between the two steps still finds a handler that
    // restores it.
    if (changed_) tcsetattr(fd_, TCSANOW, &hidden_saved);
    for (std::size_t i = installed_; i > 0; --i) {
      sigaction(kEndingSignals[i - 1], &hidden_previous[i - 1], nullptr);
    }
    hidden_wake_fd = -1;
  }

  // Readable once a signal was handled.
  int wake_fd() const { return wake_read_.get(); }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  EchoOff(int fd, posix::UniqueFd wake_read, posix::UniqueFd wake_write)
      : fd_(fd), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {}
  int fd_;
  posix::UniqueFd wake_read_;
  posix::UniqueFd wake_write_;
  std::size_t installed_ = 0;
  bool changed_ = false;
};

// A descriptor of its own on the terminal `fd`, whose reads never wait, when `fd` is a terminal
// in its normal mode; none otherwise (or when the terminal cannot be opened again). Such a
// terminal hands out at most one line per read, and it takes the line out whole under the same
// lock with which a Ctrl-C drops what waits: a line is then read entirely or not at all, never cut
// by a Ctrl-C. A line seen waiting can still be dropped before the read comes; the read then
// answers "would block" instead of waiting for the next line, which the caller may never want.
posix::UniqueFd whole_line_reader(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0 || (settings.c_lflag & ICANON) == 0) return {};
  std::array<char, 256> name{};
  if (ttyname_r(fd, name.data(), name.size()) != 0) return {};
  // Its own open file description: the non-blocking flag set on standard input would be shared
  // with every process that holds the terminal, the shell among them.
  posix::UniqueFd own(::open(name.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat mine {};
  struct stat given {};
  if (!own.valid() || fstat(own.get(), &mine) != 0 || fstat(fd, &given) != 0 ||
      !S_ISCHR(mine.st_mode) || mine.st_rdev != given.st_rdev) {
    return {};
  }
  return own;
}

// Reads one line and nothing past its line feed: from a terminal in its normal mode a whole line
// per read (see whole_line_reader), from anything else a byte at a time. When `interrupt_fd` (-1:
// none) becomes readable, the read ends with std::errc::interrupted. `before_taking` as
// read_line's.
std::expected<std::string, std::error_code> read_line_until(
    int fd, int interrupt_fd, const std::function<void()>& before_taking = {}) {
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  const posix::UniqueFd lines = whole_line_reader(fd);
  const int from = lines.valid() ? lines.get() : fd;
  // A terminal's line is at most a few thousand bytes; a longer one comes in pieces.
  std::array<char, 16384> buffer;
  const std::size_t per_read = lines.valid() ? buffer.size() : 1;
  std::string line;
  for (;;) {
    // poll() skips a negative descriptor, so without an interrupt_fd this waits on `fd` alone.
    std::array<pollfd, 2> waits{{{from, POLLIN, 0}, {interrupt_fd, POLLIN, 0}}};
    auto ready = posix::wait_ready(waits, kNoDeadline);
    if (!ready) return std::unexpected(ready.error());
    if (waits[1].revents != 0) return std::unexpected(std::make_error_code(std::errc::interrupted));
    if (before_taking) before_taking();
    const ssize_t n = ::read(from, buffer.data(), per_read);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return line;
    line.append(buffer.data(), static_cast<std::size_t>(n));
    if (line.back() == '\n') return line;
  }
}

}  // namespace

bool is_terminal(int fd) { return isatty(fd) == 1; }

std::expected<void, std::error_code> check_console_input(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) == 0 || errno == ENOTTY) return {};
  return std::unexpected(last_error());
}

std::expected<std::string, std::error_code> read_to_end(int fd) {
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    if (auto ready = wait_readable(fd); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::error_code> read_line(int fd,
                                                      const std::function<void()>& before_taking) {
  return read_line_until(fd, -1, before_taking);
}

std::expected<std::string, std::error_code> read_line_without_echo(int fd) {
  if (!is_terminal(fd)) return read_line(fd);
  std::lock_guard one_at_a_time(hidden_read_mutex);
  auto echo_off = EchoOff::begin(fd);
  if (!echo_off) return std::unexpected(echo_off.error());
  return read_line_until(fd, (*echo_off)->wake_fd());
}

}  // namespace zorvi::os
