#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/sync/task.h"
#include "os/console.h"
#include "os/deadline.h"
#include "os/ending_signals_posix.h"
#include "os/fd_posix.h"
#include "os/line_settings_posix.h"
#include "os/signals.h"

namespace zorvi::os {
namespace posix {

// The signals by which the terminal dropped its input while lines taken out of it were kept.
struct TerminalFlushes {
  int fd = -1;
  std::atomic<std::uint64_t> count{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");

}  // namespace posix

namespace {

using posix::TerminalFlushes;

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
// or with Ctrl-C as a key): the read holds it (ConsoleHold), and the process-wide handlers put the
// saved settings back first. A shell that stops the program (Ctrl-Z) puts its own settings in place
// until it continues the program: the handler of SIGCONT only wakes the reader, which puts its own
// back itself, so that one thread orders putting them back and restoring the saved ones. Handlers
// can only reach process-wide state; the mutex makes sure one such read at a time owns it.

std::mutex changed_read_mutex;
struct sigaction changed_previous_continue {};
// Written to by the handlers, so that the read wakes whichever thread the signal went to.
int changed_wake_fd = -1;
// The program was continued since the reader last put its own settings in place.
std::atomic<bool> changed_continued{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in signal handlers");

extern "C" void wake_on_continue(int) {
  const int saved_errno = errno;
  changed_continued.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(changed_wake_fd, &byte, 1);
  errno = saved_errno;
}

// A line taken out of a terminal in its own mode, which hands out one line per read.
struct TakenLine {
  ssize_t read = 0;           // what the read answered: the line's bytes, 0 at an end, -1 (errno)
  std::uint64_t flushes = 0;  // the terminal's flushes before the read: a flush after drops it
  short seen = 0;             // what the look before the read saw (POLLHUP: hung up)
};

// Takes the next line that waits whole in the terminal `fd` into `into`, without waiting: none
// when no line waits. The flushes are noted before the read, so that a Ctrl-C or Ctrl-Z the
// terminal turns into a signal after it drops the line as it would have dropped it unread.
std::optional<TakenLine> take_waiting_line(int fd, std::span<char> into,
                                           const TerminalFlushes& flushes) {
  for (;;) {
    // Readable in that mode only with a line ended (a Ctrl-D on an empty line among them).
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return std::nullopt;
    const std::uint64_t before = flushes.count.load();
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    return TakenLine{n, before, p.revents};
  }
}

// --- What the terminal did to the lines a LineKeys keeps -----------------------------------------

// Those of the LineKeys that lives (the last one made), and those of the LinesTypedAhead that
// lives, for the handlers that see the signals.
std::atomic<TerminalFlushes*> kept_lines_flushes{nullptr};
std::atomic<TerminalFlushes*> lines_ahead_flushes{nullptr};
// Those of a switch from the terminal's own mode to raw mode under way (posix::leave_own_mode).
std::atomic<TerminalFlushes*> switch_flushes{nullptr};
// Handlers counting into it right now: a LineKeys that ends waits for them.
std::atomic<int> flush_counters{0};

// Ctrl-Z stops the program as it would without a handler, once the terminal's flush is noted.
extern "C" void stop_on_terminal_stop(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  posix::note_terminal_signal(*info);
  struct sigaction stop {};
  struct sigaction mine {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &mine);
  raise(SIGTSTP);
  // Blocked while this handler runs: let through, it stops the program here, until continued.
  sigset_t stop_only;
  sigemptyset(&stop_only);
  sigaddset(&stop_only, SIGTSTP);
  sigset_t before;
  pthread_sigmask(SIG_UNBLOCK, &stop_only, &before);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &mine, nullptr);
  errno = saved_errno;
}

}  // namespace

namespace posix {

// While it lives, the signals by which the terminal drops its input are counted into `flushes`,
// which `slot` holds for the handlers: Ctrl-Z's too, whose handler it installs.
class CountedFlushes {
 public:
  CountedFlushes(std::atomic<TerminalFlushes*>& slot, TerminalFlushes& flushes)
      : slot_(slot), flushes_(flushes) {
    slot_.store(&flushes_);
    struct sigaction on_stop {};
    on_stop.sa_sigaction = stop_on_terminal_stop;
    sigemptyset(&on_stop.sa_mask);
    on_stop.sa_flags = SA_SIGINFO | SA_RESTART;
    // A program started with Ctrl-Z ignored keeps it so.
    stop_installed_ = sigaction(SIGTSTP, nullptr, &previous_stop_) == 0 &&
                      previous_stop_.sa_handler != SIG_IGN &&
                      sigaction(SIGTSTP, &on_stop, nullptr) == 0;
  }
  ~CountedFlushes() {
    if (stop_installed_) sigaction(SIGTSTP, &previous_stop_, nullptr);
    TerminalFlushes* mine = &flushes_;
    slot_.compare_exchange_strong(mine, nullptr);
    while (flush_counters.load() != 0) std::this_thread::yield();
  }
  CountedFlushes(const CountedFlushes&) = delete;
  CountedFlushes& operator=(const CountedFlushes&) = delete;

 private:
  std::atomic<TerminalFlushes*>& slot_;
  TerminalFlushes& flushes_;
  struct sigaction previous_stop_ {};
  bool stop_installed_ = false;
};

std::atomic<void (*)()> before_taking_a_waiting_line{nullptr};
std::atomic<void (*)()> lines_read_in_switch{nullptr};
std::atomic<void (*)()> rest_counted_in_switch{nullptr};

void note_terminal_signal(const siginfo_t& info) noexcept {
  // The kernel sends the terminal's signals; kill() and its kin say who sent theirs.
  if (info.si_code != SI_KERNEL) return;
  flush_counters.fetch_add(1);
  for (const std::atomic<TerminalFlushes*>* keeper :
       {&kept_lines_flushes, &lines_ahead_flushes, &switch_flushes}) {
    if (TerminalFlushes* flushes = keeper->load()) {
      termios settings{};
      if (tcgetattr(flushes->fd, &settings) != 0 || (settings.c_lflag & NOFLSH) == 0) {
        flushes->count.fetch_add(1);
      }
    }
  }
  flush_counters.fetch_sub(1);
}

// Holds the terminal `fd` in settings of a read's own; puts the saved settings and the previous
// disposition of SIGCONT back on destruction. Its reads run on one thread.
class ChangedSettings {
 public:
  // `change` turns the terminal's settings into the read's. `at_interrupt` says whether a SIGINT
  // that an interrupt watch takes leaves them as they are (Stays: it is counted, and a SIGINT that
  // the terminal sent before they came on is taken as they do) or ends the read.
  static std::expected<std::unique_ptr<ChangedSettings>, std::error_code> begin(
      int fd, void (*change)(termios&), AtWatchedInterrupt at_interrupt) {
    std::unique_lock one_at_a_time(changed_read_mutex);
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return std::unexpected(last_error());
    auto wake = posix::make_pipe();
    if (!wake) return std::unexpected(wake.error());
    if (auto ec = posix::set_nonblocking(wake->first.get())) return std::unexpected(ec);
    if (auto ec = posix::set_nonblocking(wake->second.get())) return std::unexpected(ec);

    std::unique_ptr<ChangedSettings> guard(new ChangedSettings(
        std::move(one_at_a_time), fd, std::move(wake->first), std::move(wake->second)));
    ConsoleHold::Undo undo;
    undo.at_interrupt = at_interrupt;
    undo.wake_fd = guard->wake_write_.get();
    // An ending signal meanwhile ends the program once the change is done, so the console is put
    // back after it, never before.
    std::optional<EndingWindow> switching(std::in_place);
    guard->hold_.emplace(ConsoleHolder::Read, fd, saved, undo);
    changed_wake_fd = guard->wake_write_.get();
    changed_continued.store(false);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    struct sigaction on_continue {};
    on_continue.sa_handler = wake_on_continue;
    sigemptyset(&on_continue.sa_mask);
    on_continue.sa_flags = SA_RESTART;
    if (sigaction(SIGCONT, &on_continue, &changed_previous_continue) != 0) {
      return std::unexpected(last_error());
    }
    guard->continue_installed_ = true;

    guard->applied_ = saved;
    change(guard->applied_);
    if (tcsetattr(fd, TCSANOW, &guard->applied_) != 0) return std::unexpected(last_error());
    switching.reset();
    guard->changed_ = true;
    if (at_interrupt == AtWatchedInterrupt::Stays) take_pending_sigint();
    return guard;
  }

  ~ChangedSettings() {
    put_back();
    if (continue_installed_) sigaction(SIGCONT, &changed_previous_continue, nullptr);
    changed_wake_fd = -1;
    hold_.reset();  // before the pipe that handlers write to closes
  }

  // The saved settings back now, for good: nothing puts the read's back after them.
  void put_back() {
    if (changed_) hold_->put_back();
    changed_ = false;
  }

  // The read's own settings.
  const termios& applied() const { return applied_; }

  // Waits until the terminal has something to read, the read's settings in place: continued after
  // a stop, they are put back in place of the shell's first. std::errc::interrupted once the saved
  // ones are back (a signal that the process survived, or put_back).
  std::expected<void, std::error_code> wait_readable() {
    for (;;) {
      if (changed_ && hold_->put_back_by_signal()) {
        // Its handler may have come before settings put back after a continue: they go again.
        tcsetattr(fd_, TCSANOW, &hold_->saved());
        changed_ = false;
      }
      if (!changed_) return std::unexpected(std::make_error_code(std::errc::interrupted));
      std::array<pollfd, 2> waits{{{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
      auto ready = posix::wait_ready(waits, kNoDeadline);
      if (!ready) return std::unexpected(ready.error());
      if (waits[1].revents == 0) return {};
      char bytes[16];
      while (::read(wake_read_.get(), bytes, sizeof bytes) > 0) {
      }
      if (changed_continued.exchange(false)) {
        const EndingWindow switching;
        tcsetattr(fd_, TCSANOW, &applied_);
      }
    }
  }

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
  std::optional<ConsoleHold> hold_;  // after the pipe, so let go before it closes
  termios applied_{};                // the read's own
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
  // The slot the person left free. With both taken, eol's: the person's eol then ends no line
  // while one is read (eol2 still does), the one line end of theirs that stops working, as Ctrl-C
  // must end lines, or it would come after the keys typed after it.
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
// per read, from anything else a byte at a time, on from the start of it in `line`, where what was
// read stays when a wait is stopped. With `hidden`, its waits are hidden's (an ending signal that
// the process survived ends the read with std::errc::interrupted).
std::expected<std::string, std::error_code> read_line_until(int fd, ChangedSettings* hidden,
                                                            std::string& line) {
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  LineBuffer buffer;
  const std::size_t per_read = reads_lines(fd) ? buffer.size() : 1;
  for (;;) {
    auto ready = hidden != nullptr ? hidden->wait_readable() : wait_readable(fd);
    if (!ready) return std::unexpected(ready.error());
    const ssize_t n = ::read(fd, buffer.data(), per_read);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::exchange(line, {});
    line.append(buffer.data(), static_cast<std::size_t>(n));
    if (line.back() == '\n') return std::exchange(line, {});
  }
}

}  // namespace

namespace posix {

std::string own_line_ends(const termios& settings) {
  std::string ends;
  for (const cc_t end : {settings.c_cc[VEOL], settings.c_cc[VEOL2]}) {
    if (end != _POSIX_VDISABLE) ends += static_cast<char>(end);
  }
  return ends;
}

std::string quoted_in_own_mode(const termios& settings) {
  std::string quoted = "\n" + own_line_ends(settings);
  const auto add = [&](bool on, std::initializer_list<int> slots) {
    if (!on) return;
    for (const int slot : slots) {
      if (settings.c_cc[slot] != _POSIX_VDISABLE) quoted += static_cast<char>(settings.c_cc[slot]);
    }
  };
  add(true, {VEOF, VERASE, VKILL});
  add((settings.c_lflag & ISIG) != 0, {VINTR, VQUIT, VSUSP});
  add((settings.c_lflag & IEXTEN) != 0, {VWERASE, VLNEXT, VREPRINT});
  add((settings.c_iflag & IXON) != 0, {VSTART, VSTOP});
  if ((settings.c_iflag & (ICRNL | IGNCR)) != 0) quoted += '\r';
  std::erase_if(quoted,
                [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0 || c == '\x1b'; });
  return quoted;
}

TypedLine typed_line(std::string_view bytes, const termios& applied) {
  TypedLine line;
  if (bytes.empty()) return line;
  line.end = TypedLine::End::Enter;
  const char last = bytes.back();
  if (last == '\x03') {
    line.end = TypedLine::End::CtrlC;
    bytes.remove_suffix(1);
  } else if (last == '\n' || own_line_ends(applied).find(last) != std::string::npos) {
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

OwnModeTaken::OwnModeTaken() : read(16 * (kTerminalLineLimit + 1), '\0') {
  ends.reserve(kTerminalLineLimit + 1);
  flushes.reserve(kTerminalLineLimit + 1);
}

void OwnModeTaken::into(TypedInOwnMode& typed) const {
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (flushes[i] != flushes_after) continue;  // dropped by the terminal's rule
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    typed.lines.push_back(read.substr(start, ends[i] - start));
  }
  typed.unfinished = unfinished;
  typed.rest_is_one_line = rest_is_one_line;
}

std::error_code leave_own_mode(int fd, const termios& settings, const termios& raw,
                               OwnModeTaken& taken) {
  TerminalFlushes flushes;
  flushes.fd = fd;
  const CountedFlushes counted(switch_flushes, flushes);
  termios no_enter = settings;
  no_enter.c_iflag =
      (no_enter.c_iflag & ~static_cast<tcflag_t>(ICRNL | IGNCR)) | static_cast<tcflag_t>(INLCR);
  if (tcsetattr(fd, TCSANOW, &no_enter) != 0) return last_error();
  std::size_t used = 0;
  taken.rest_is_one_line = false;
  while (taken.ends.size() < taken.ends.capacity() &&
         taken.read.size() - used > kTerminalLineLimit) {
    const std::optional<TakenLine> line =
        take_waiting_line(fd, std::span(taken.read).subspan(used), flushes);
    if (!line || line->read < 0) {
      taken.rest_is_one_line = true;
      break;
    }
    used += static_cast<std::size_t>(line->read);
    taken.ends.push_back(used);
    taken.flushes.push_back(line->flushes);
    if (line->seen != POLLIN) {
      // Hung up: it reads as an end for ever.
      taken.rest_is_one_line = true;
      break;
    }
  }
  if (void (*pause)() = lines_read_in_switch.load()) pause();
  // The line editing off, the keys that make signals still on: what the terminal holds now was
  // typed in its own mode, or after without a signal's key.
  termios counting = raw;
  counting.c_lflag |= settings.c_lflag & ISIG;
  if (tcsetattr(fd, TCSANOW, &counting) != 0) return last_error();
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
    taken.unfinished = static_cast<std::size_t>(waiting);
  }
  if (void (*pause)() = rest_counted_in_switch.load()) pause();
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return last_error();
  // Nothing reads the terminal meanwhile: holding less than was counted, it dropped the rest at a
  // Ctrl-C or Ctrl-Z after the count, and what it holds now is keys typed raw since.
  if (::ioctl(fd, FIONREAD, &waiting) != 0 ||
      static_cast<std::size_t>(waiting) < taken.unfinished) {
    taken.unfinished = 0;
  }
  taken.flushes_after = flushes.count.load();
  // The keys the terminal holds now were typed after every SIGINT it sent: one still on its way
  // to a handler counts here, before any of them is read.
  take_pending_sigint();
  return {};
}

}  // namespace posix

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

std::expected<std::string, std::error_code> read_line(int fd) {
  std::string line;
  return read_line_until(fd, nullptr, line);
}

std::expected<std::string, std::error_code> read_line(int fd, std::string& unfinished) {
  return read_line_until(fd, nullptr, unfinished);
}

std::expected<std::string, std::error_code> read_line_without_echo(int fd) {
  if (!is_terminal(fd)) return read_line(fd);
  auto hidden = ChangedSettings::begin(fd, echo_off, AtWatchedInterrupt::PutBack);
  if (!hidden) return std::unexpected(hidden.error());
  std::string line;
  return read_line_until(fd, hidden->get(), line);
}

std::string line_cut_note(std::size_t kept) {
  return "Line cut to its first " + std::to_string(kept) + " bytes: the terminal keeps at most " +
         std::to_string(kTerminalLineLimit) + " bytes of a line.";
}

struct LineKeys::Held {
  struct Kept {
    TypedLine line;
    std::uint64_t flushes = 0;  // the terminal's flushes before the line was taken out
  };
  posix::TerminalFlushes flushes;
  // The terminal open in a description of this process's own whose reads never wait: no other
  // process sees its flags, nor can clear them (a shell does on its own while the program is
  // stopped), and nothing is left set on the terminal should the program be killed.
  base::UniqueFd own;
  std::unique_ptr<ChangedSettings> settings;  // while the line mode is on
  std::deque<Kept> kept;
  std::optional<posix::CountedFlushes> counted;
};

LineKeys::LineKeys(std::unique_ptr<Held> held) : held_(std::move(held)) {
  held_->counted.emplace(kept_lines_flushes, held_->flushes);
}

LineKeys::~LineKeys() {
  leave();
  held_->counted.reset();
}

using posix::open_own_description;

std::expected<std::unique_ptr<LineKeys>, std::error_code> LineKeys::take(int fd) {
  auto own = open_own_description(fd);
  if (!own) return std::unexpected(own.error());
  auto held = std::make_unique<Held>();
  held->flushes.fd = fd;
  held->own = std::move(*own);
  std::unique_ptr<LineKeys> keys(new LineKeys(std::move(held)));
  if (auto on = keys->take_again(); !on) return std::unexpected(on.error());
  return keys;
}

std::expected<void, std::error_code> LineKeys::take_again() {
  if (held_->settings) return {};
  auto settings =
      ChangedSettings::begin(held_->flushes.fd, ctrl_c_as_key, AtWatchedInterrupt::Stays);
  if (!settings) return std::unexpected(settings.error());
  held_->settings = std::move(*settings);
  return {};
}

void LineKeys::leave() { held_->settings.reset(); }

std::expected<TypedLine, std::error_code> LineKeys::read() {
  if (!held_->settings) return std::unexpected(std::make_error_code(std::errc::interrupted));
  LineBuffer buffer;
  for (;;) {
    if (auto ready = held_->settings->wait_readable(); !ready) {
      return std::unexpected(ready.error());
    }
    // One line, whole; none when a Ctrl-Z dropped it since the wait.
    const ssize_t n = ::read(held_->own.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(last_error());
    }
    return posix::typed_line(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                             held_->settings->applied());
  }
}

std::uint64_t LineKeys::hand_ctrl_c_to_signals() {
  if (!held_->settings) return 0;
  const int fd = held_->flushes.fd;
  // As the Ctrl-C among the lines came: the person may have changed them meanwhile.
  termios during{};
  const bool keeps_input = tcgetattr(fd, &during) == 0 && (during.c_lflag & NOFLSH) != 0;
  held_->settings->put_back();
  // Only the lines that wait now, each taken in a read of its own: at most one read per byte
  // waiting, and one more for an end of input, so a stream that never pauses cannot keep this
  // going. No read waits (they go through the description of our own): a Ctrl-C or Ctrl-Z typed
  // from here on may drop what waits, and the read must not wait for a line typed after it.
  int waiting = 0;
  std::uint64_t ctrl_c = 0;
  if (::ioctl(fd, FIONREAD, &waiting) == 0) {
    LineBuffer buffer;
    for (int reads = 0; reads <= waiting; ++reads) {
      if (void (*pause)() = posix::before_taking_a_waiting_line.load()) pause();
      // Ctrl-C is an interrupt again: one after the read drops the line.
      const std::optional<TakenLine> taken =
          take_waiting_line(held_->own.get(), buffer, held_->flushes);
      if (!taken || taken->read < 0) break;  // nothing waits any more
      const std::uint64_t flushes = taken->flushes;
      TypedLine line =
          posix::typed_line(std::string_view(buffer.data(), static_cast<std::size_t>(taken->read)),
                            held_->settings->applied());
      if (line.end == TypedLine::End::CtrlC) {
        ++ctrl_c;
        if (!keeps_input) held_->kept.clear();
        continue;
      }
      const bool last = line.end == TypedLine::End::EndOfInput;
      held_->kept.push_back({std::move(line), flushes});
      if (last) break;
    }
  }
  leave();
  return ctrl_c;
}

std::optional<TypedLine> LineKeys::take_kept() {
  const std::uint64_t flushes = held_->flushes.count.load();
  while (!held_->kept.empty()) {
    Held::Kept first = std::move(held_->kept.front());
    held_->kept.pop_front();
    if (first.flushes == flushes) return std::move(first.line);
  }
  return std::nullopt;
}

void LineKeys::drop_kept() { held_->kept.clear(); }

struct LinesTypedAhead::State {
  struct Taken {
    std::string line;
    std::uint64_t flushes = 0;  // the terminal's flushes before the line was taken out
  };
  posix::TerminalFlushes flushes;
  base::UniqueFd own;  // as LineKeys's: reads that never wait, flags no one else sees
  std::mutex mutex;    // guards taken
  std::deque<Taken> taken;
  std::string quoted;  // as the lines were typed: the settings as taking them stopped
  std::optional<posix::CountedFlushes> counted;
  bool stopped = false;
  base::Task reader;  // last: stopped before the rest goes
};

LinesTypedAhead::LinesTypedAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}

LinesTypedAhead::~LinesTypedAhead() {
  stop();
  state_->counted.reset();
}

std::expected<std::unique_ptr<LinesTypedAhead>, std::error_code> LinesTypedAhead::start(int fd) {
  auto own = open_own_description(fd);
  if (!own) return std::unexpected(own.error());
  auto state = std::make_unique<State>();
  state->flushes.fd = fd;
  state->own = std::move(*own);
  state->counted.emplace(lines_ahead_flushes, state->flushes);
  State* s = state.get();
  state->reader = base::Task("zorvi-lines", [s] {
    LineBuffer buffer;
    for (;;) {
      // Readable in the terminal's own mode only once a line has ended (a Ctrl-D on an empty line
      // among them); a stop wakes the wait.
      pollfd p{s->own.get(), POLLIN, 0};
      if (!posix::wait_ready(std::span(&p, 1), kNoDeadline)) return;
      if ((p.revents & POLLIN) == 0) return;  // hung up: no line ends any more
      const std::optional<TakenLine> taken = take_waiting_line(s->own.get(), buffer, s->flushes);
      if (!taken) continue;
      const ssize_t n = taken->read;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return;
      {
        std::lock_guard lock(s->mutex);
        s->taken.push_back(
            {std::string(buffer.data(), static_cast<std::size_t>(n)), taken->flushes});
      }
      // A terminal that hung up reads as an end for ever: one is all there is.
      if (n == 0 && (taken->seen & (POLLHUP | POLLERR)) != 0) return;
    }
  });
  return std::unique_ptr<LinesTypedAhead>(new LinesTypedAhead(std::move(state)));
}

void LinesTypedAhead::stop() {
  if (std::exchange(state_->stopped, true)) return;
  state_->reader.cancel();
  termios settings{};
  if (tcgetattr(state_->flushes.fd, &settings) == 0) {
    state_->quoted = posix::quoted_in_own_mode(settings);
  }
}

TypedInOwnMode LinesTypedAhead::take() {
  stop();
  TypedInOwnMode typed;
  typed.quoted = state_->quoted;
  const std::uint64_t flushes = state_->flushes.count.load();
  std::lock_guard lock(state_->mutex);
  for (State::Taken& taken : state_->taken) {
    if (taken.flushes == flushes) typed.lines.push_back(std::move(taken.line));
  }
  state_->taken.clear();
  return typed;
}

}  // namespace zorvi::os
