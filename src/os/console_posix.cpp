#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/child_groups.h"
#include "os/console.h"
#include "os/deadline.h"
#include "os/ending_signals_posix.h"
#include "os/fd_posix.h"
#include "os/line_settings_posix.h"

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

// --- The terminal's settings during a read ------------------------------------------------------
//
// A signal that ends the process must not leave the terminal as a read changed it (without echo,
// or with Ctrl-C as a key), so while such a read runs, handlers for those signals restore the
// saved settings first. A shell that stops the program (Ctrl-Z) puts its own settings in place
// until it continues the program, so the read's settings are put in place again then. Handlers
// can only reach process-wide state; the mutex makes sure one such read at a time owns it.

std::mutex changed_read_mutex;
int changed_fd = -1;
termios changed_saved{};
termios changed_applied{};  // the read's own

// Where the read's settings stand. The handler of SIGCONT puts them back only from Applied, and
// whoever puts the saved settings back first ends that phase, waiting for a handler that is
// putting them back meanwhile (on another thread): the saved settings always come last.
enum ChangedPhase : int {
  kOff,           // the saved settings are (or are about to be) in place
  kApplied,       // the read's settings are in place, and should be again after a stop
  kReapplying,    // a handler of SIGCONT is putting them back
  kRestoreWaits,  // ... and a restore waits for it to end
};
std::atomic<int> changed_phase{kOff};
static_assert(std::atomic<int>::is_always_lock_free, "used in signal handlers");

// Ends the phase in which a continue puts the read's settings back; once this returns, none does
// until the next read. Called with SIGCONT's handler unable to run on this thread in the middle of
// its work: from normal code, or from a handler that blocks SIGCONT. Async-signal-safe.
void end_reapplying() noexcept {
  int phase = changed_phase.load();
  for (;;) {
    switch (phase) {
      case kOff:
        return;
      case kApplied:
        if (changed_phase.compare_exchange_weak(phase, kOff)) return;
        break;
      case kReapplying:
        (void)changed_phase.compare_exchange_weak(phase, kRestoreWaits);
        break;
      default:
        // A handler on another thread is between its check and its end: it is short.
        sched_yield();
        phase = changed_phase.load();
    }
  }
}

struct sigaction changed_previous_continue {};
std::array<struct sigaction, kEndingSignals.size()> changed_previous{};
// Written to by the handler, so that the read wakes whichever thread the signal went to.
int changed_wake_fd = -1;
// Whether a SIGINT that an interrupt watch takes is only counted, the settings left as they are.
bool changed_counts_interrupts = false;

extern "C" void restore_terminal_on_signal(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (signal_number == SIGINT) posix::note_interrupt(*info);
  if (signal_number == SIGINT && changed_counts_interrupts && posix::take_interrupt()) {
    errno = saved_errno;
    return;
  }
  kill_child_groups();
  end_reapplying();
  tcsetattr(changed_fd, TCSANOW, &changed_saved);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(changed_wake_fd, &byte, 1);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal_number) sigaction(signal_number, &changed_previous[i], nullptr);
  }
  // The signal is blocked while its handler runs: raised again, it is delivered to the previous
  // disposition as soon as this handler returns (the default one ends the process).
  raise(signal_number);
  errno = saved_errno;
}

extern "C" void reapply_on_continue(int) {
  const int saved_errno = errno;
  int phase = kApplied;
  if (changed_phase.compare_exchange_strong(phase, kReapplying)) {
    if (void (*pause)() = posix::before_reapplying.load()) pause();
    tcsetattr(changed_fd, TCSANOW, &changed_applied);
    phase = kReapplying;
    // A restore that came meanwhile waits for this: it goes on once the phase is off.
    if (!changed_phase.compare_exchange_strong(phase, kApplied)) changed_phase.store(kOff);
  }
  errno = saved_errno;
}

// --- Lines typed ahead, and the terminal's flushes -----------------------------------------------

// The terminal whose lines may wait taken out of it (the last one a LineKeys took).
std::atomic<int> lines_terminal{-1};
// How often the terminal sent SIGINT and dropped its input with it, in the life of the process.
std::atomic<std::uint64_t> terminal_flushes{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");

}  // namespace

namespace posix {

std::atomic<void (*)()> before_reapplying{nullptr};

bool restore_waits_for_reapplying() noexcept { return changed_phase.load() == kRestoreWaits; }

void note_interrupt(const siginfo_t& info) noexcept {
  // The kernel sends the terminal's signals; kill() and its kin say who sent theirs.
  if (info.si_code != SI_KERNEL) return;
  termios settings{};
  const int fd = lines_terminal.load();
  if (fd >= 0 && tcgetattr(fd, &settings) == 0 && (settings.c_lflag & NOFLSH) != 0) return;
  terminal_flushes.fetch_add(1);
}

// Holds the terminal `fd` in settings of a read's own; puts the saved settings and the previous
// signal dispositions back on destruction.
class ChangedSettings {
 public:
  // `change` turns the terminal's settings into the read's. With `counts_interrupts`, a SIGINT
  // that an interrupt watch takes leaves them as they are.
  static std::expected<std::unique_ptr<ChangedSettings>, std::error_code> begin(
      int fd, void (*change)(termios&), bool counts_interrupts) {
    std::unique_lock one_at_a_time(changed_read_mutex);
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return std::unexpected(last_error());
    auto wake = posix::make_pipe();
    if (!wake) return std::unexpected(wake.error());
    if (auto ec = posix::set_nonblocking(wake->second.get())) return std::unexpected(ec);

    std::unique_ptr<ChangedSettings> guard(new ChangedSettings(
        std::move(one_at_a_time), fd, std::move(wake->first), std::move(wake->second)));
    changed_fd = fd;
    changed_saved = saved;
    changed_wake_fd = guard->wake_write_.get();
    changed_counts_interrupts = counts_interrupts;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    struct sigaction action {};
    action.sa_sigaction = restore_terminal_on_signal;
    sigfillset(&action.sa_mask);
    // A hidden read must see the interruption (no SA_RESTART). Where SIGINT is only counted, no
    // other wait of the program is disturbed by it; the read wakes by the pipe either way.
    action.sa_flags = SA_SIGINFO | (counts_interrupts ? SA_RESTART : 0);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (sigaction(kEndingSignals[i], &action, &changed_previous[i]) != 0) {
        return std::unexpected(last_error());
      }
      guard->installed_ = i + 1;
    }

    termios changed = saved;
    change(changed);
    changed_applied = changed;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    struct sigaction on_continue {};
    on_continue.sa_handler = reapply_on_continue;
    // No ending signal's handler runs on its thread in the middle of it: that one would wait for
    // it to end (end_reapplying).
    sigemptyset(&on_continue.sa_mask);
    for (const int ending : kEndingSignals) sigaddset(&on_continue.sa_mask, ending);
    on_continue.sa_flags = SA_RESTART;
    if (sigaction(SIGCONT, &on_continue, &changed_previous_continue) != 0) {
      return std::unexpected(last_error());
    }
    guard->continue_installed_ = true;
    if (tcsetattr(fd, TCSANOW, &changed) != 0) return std::unexpected(last_error());
    guard->changed_ = true;
    changed_phase.store(kApplied);
    return guard;
  }

  ~ChangedSettings() {
    // Terminal first: a signal arriving between the two steps still finds a handler that
    // restores it.
    put_back();
    if (continue_installed_) sigaction(SIGCONT, &changed_previous_continue, nullptr);
    for (std::size_t i = installed_; i > 0; --i) {
      sigaction(kEndingSignals[i - 1], &changed_previous[i - 1], nullptr);
    }
    changed_wake_fd = -1;
    changed_counts_interrupts = false;
  }

  // The saved settings back now, for good: no continue puts the read's back after them. The
  // handlers stay until the end.
  void put_back() {
    end_reapplying();
    if (changed_) tcsetattr(fd_, TCSANOW, &changed_saved);
    changed_ = false;
  }
  // False once the saved settings are back.
  bool changed() const { return changed_; }

  // Readable once a signal was handled.
  int wake_fd() const { return wake_read_.get(); }

  ChangedSettings(const ChangedSettings&) = delete;
  ChangedSettings& operator=(const ChangedSettings&) = delete;

 private:
  ChangedSettings(std::unique_lock<std::mutex> lock, int fd, base::UniqueFd wake_read,
                  base::UniqueFd wake_write)
      : lock_(std::move(lock)),
        fd_(fd),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)) {}
  std::unique_lock<std::mutex> lock_;  // first, so released last
  int fd_;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
  std::size_t installed_ = 0;
  bool continue_installed_ = false;
  bool changed_ = false;
};

}  // namespace posix

namespace {

using posix::ChangedSettings;

void echo_off(termios& settings) {
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  settings.c_lflag |= ECHONL;  // the line feed that ends the answer is still shown
}

void ctrl_c_as_key(termios& settings) {
  // The terminal's line editing, Ctrl-C no interrupt but one more key that ends a line. ISIG
  // stays as it was, so Ctrl-Z and Ctrl-\ still stop or end the program.
  settings.c_lflag |= ICANON;
  settings.c_cc[VINTR] = _POSIX_VDISABLE;
  cc_t* eol = &settings.c_cc[VEOL];
  cc_t* eol2 = &settings.c_cc[VEOL2];
  if (*eol == '\x03' || *eol2 == '\x03') return;
  // The slot the person left free; with both taken, eol's: Ctrl-C must end lines, or it would
  // come after the keys typed after it.
  (*eol != _POSIX_VDISABLE && *eol2 == _POSIX_VDISABLE ? *eol2 : *eol) = '\x03';
}

// Whether `fd` is a terminal in its normal mode, which hands out at most one line per read.
bool reads_lines(int fd) {
  termios settings{};
  return tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ICANON) != 0;
}

// A terminal's line is at most kTerminalLineLimit bytes and its end.
using LineBuffer = std::array<char, 16384>;

// Reads one line and nothing past its line feed: from a terminal in its normal mode a whole line
// per read, from anything else a byte at a time. When `interrupt_fd` (-1: none) becomes readable,
// the read ends with std::errc::interrupted.
std::expected<std::string, std::error_code> read_line_until(int fd, int interrupt_fd) {
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  LineBuffer buffer;
  const std::size_t per_read = reads_lines(fd) ? buffer.size() : 1;
  std::string line;
  for (;;) {
    // poll() skips a negative descriptor, so without an interrupt_fd this waits on `fd` alone.
    std::array<pollfd, 2> waits{{{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}}};
    auto ready = posix::wait_ready(waits, kNoDeadline);
    if (!ready) return std::unexpected(ready.error());
    if (waits[1].revents != 0) return std::unexpected(std::make_error_code(std::errc::interrupted));
    const ssize_t n = ::read(fd, buffer.data(), per_read);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return line;
    line.append(buffer.data(), static_cast<std::size_t>(n));
    if (line.back() == '\n') return line;
  }
}

// The line that one read of a terminal in its normal mode gave (`bytes`; none: an end of input),
// Ctrl-C being a line's end.
TypedLine typed_line(std::string_view bytes) {
  TypedLine line;
  if (bytes.empty()) return line;
  line.end = TypedLine::End::Enter;
  if (bytes.back() == '\n') {
    bytes.remove_suffix(1);
  } else if (bytes.back() == '\x03') {
    line.end = TypedLine::End::CtrlC;
    bytes.remove_suffix(1);
  }
  line.at_limit = bytes.size() >= kTerminalLineLimit;
  if (line.at_limit) {
    // The limit may fall inside a character: the part of it that came goes too, so that the line
    // ends in no character that was not typed.
    std::size_t start = bytes.size();
    while (start > 0 && bytes.size() - start < 3 &&
           (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(bytes[start - 1]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (lead >= 0xC0 && lead < 0xF8 && bytes.size() - (start - 1) < length) {
        bytes = bytes.substr(0, start - 1);
      }
    }
  }
  line.text = std::string(bytes);
  return line;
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
  auto hidden = ChangedSettings::begin(fd, echo_off, false);
  if (!hidden) return std::unexpected(hidden.error());
  return read_line_until(fd, (*hidden)->wake_fd());
}

std::string line_cut_note(std::size_t kept) {
  return "Line cut to its first " + std::to_string(kept) +
         " bytes, the most a terminal line holds.";
}

struct LineKeys::Held {
  std::unique_ptr<ChangedSettings> settings;
};

LineKeys::LineKeys(int fd, std::unique_ptr<Held> held) : fd_(fd), held_(std::move(held)) {}

LineKeys::~LineKeys() = default;

std::expected<std::unique_ptr<LineKeys>, std::error_code> LineKeys::take(int fd) {
  if (!is_terminal(fd))
    return std::unexpected(std::make_error_code(std::errc::inappropriate_io_control_operation));
  auto settings = ChangedSettings::begin(fd, ctrl_c_as_key, true);
  if (!settings) return std::unexpected(settings.error());
  lines_terminal.store(fd);
  auto held = std::make_unique<Held>();
  held->settings = std::move(*settings);
  return std::unique_ptr<LineKeys>(new LineKeys(fd, std::move(held)));
}

std::expected<TypedLine, std::error_code> LineKeys::read() {
  LineBuffer buffer;
  for (;;) {
    if (!held_->settings->changed()) {
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    std::array<pollfd, 2> waits{{{fd_, POLLIN, 0}, {held_->settings->wake_fd(), POLLIN, 0}}};
    auto ready = posix::wait_ready(waits, kNoDeadline);
    if (!ready) return std::unexpected(ready.error());
    if (waits[1].revents != 0) return std::unexpected(std::make_error_code(std::errc::interrupted));
    // In this mode nothing takes a line that waits away again (no interrupt drops it), so the
    // read that follows the wait finds it: one line, whole.
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(last_error());
    }
    return typed_line(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

std::uint64_t LineKeys::hand_ctrl_c_to_signals(TypedAheadLines& kept) {
  // As the Ctrl-C among the lines came: the person may have changed them meanwhile.
  termios during{};
  const bool keeps_input = tcgetattr(fd_, &during) == 0 && (during.c_lflag & NOFLSH) != 0;
  held_->settings->put_back();
  // Only the lines that wait now, each taken in a read of its own: at most one read per byte
  // waiting, and one more for an end of input, so a stream that never pauses cannot keep this
  // going. The poll keeps a read from waiting.
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) return 0;
  std::uint64_t ctrl_c = 0;
  LineBuffer buffer;
  for (int reads = 0; reads <= waiting; ++reads) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
    // Before the read: a flush after this drops the line (Ctrl-C is an interrupt again).
    const std::uint64_t flushes = terminal_flushes.load();
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    TypedLine line = typed_line(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (line.end == TypedLine::End::CtrlC) {
      ++ctrl_c;
      if (!keeps_input) kept.clear();
      continue;
    }
    const bool last = line.end == TypedLine::End::EndOfInput;
    kept.lines_.push_back({std::move(line), flushes});
    if (last) break;
  }
  return ctrl_c;
}

std::optional<TypedLine> TypedAheadLines::take() {
  const std::uint64_t flushes = terminal_flushes.load();
  while (!lines_.empty()) {
    Kept first = std::move(lines_.front());
    lines_.pop_front();
    if (first.flushes == flushes) return std::move(first.line);
  }
  return std::nullopt;
}

}  // namespace zorvi::os
