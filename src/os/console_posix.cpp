#include <errno.h>
#include <poll.h>
#include <signal.h>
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

// Reads one line a byte at a time, so that nothing past its line feed is taken. When
// `interrupt_fd` (-1: none) becomes readable, the read ends with std::errc::interrupted.
std::expected<std::string, std::error_code> read_line_until(int fd, int interrupt_fd) {
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::string line;
  for (;;) {
    // poll() skips a negative descriptor, so without an interrupt_fd this waits on `fd` alone.
    std::array<pollfd, 2> waits{{{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}}};
    auto ready = posix::wait_ready(waits, kNoDeadline);
    if (!ready) return std::unexpected(ready.error());
    if (waits[1].revents != 0) return std::unexpected(std::make_error_code(std::errc::interrupted));
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return line;
    line.push_back(c);
    if (c == '\n') return line;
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

std::expected<std::string, std::error_code> read_line(int fd) { return read_line_until(fd, -1); }

std::expected<std::string, std::error_code> read_line_without_echo(int fd) {
  if (!is_terminal(fd)) return read_line(fd);
  std::lock_guard one_at_a_time(hidden_read_mutex);
  auto echo_off = EchoOff::begin(fd);
  if (!echo_off) return std::unexpected(echo_off.error());
  return read_line_until(fd, (*echo_off)->wake_fd());
}

}  // namespace zorvi::os
