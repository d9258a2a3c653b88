#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/child_groups.h"
#include "os/console.h"
#include "os/fd_posix.h"
#include "os/line_settings_posix.h"
#include "os/panic.h"
#include "os/signals.h"
#include "os/terminal.h"

namespace zorvi::os {

namespace posix {
std::atomic<void (*)()> cut_line_rest_arriving{nullptr};
}  // namespace posix

namespace {

using posix::last_error;

// --- Writing -------------------------------------------------------------------------------------

// Writes all of `bytes`, retrying after interruptions and waiting out a full non-blocking
// descriptor.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return std::unexpected(last_error());
      continue;
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    return std::unexpected(last_error());
  }
  return {};
}

// --- Resizes -------------------------------------------------------------------------------------

std::atomic<int> winch_write_fd{-1};
std::mutex winch_mutex;

extern "C" void on_winch(int) {
  const int saved = errno;
  const int fd = winch_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

class PosixTerminal final : public Terminal {
 public:
  PosixTerminal(int in_fd, int out_fd, PosixTerminalOptions options)
      : in_(in_fd), out_(out_fd), options_(options), decoder_(options.max_paste) {
    std::lock_guard lock(winch_mutex);
    auto pipe = posix::make_pipe();
    if (!pipe) return;
    (void)posix::set_nonblocking(pipe->first.get());
    (void)posix::set_nonblocking(pipe->second.get());
    winch_read_ = std::move(pipe->first);
    winch_write_ = std::move(pipe->second);
    winch_write_fd.store(winch_write_.get());
    struct sigaction action {};
    action.sa_handler = on_winch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGWINCH, &action, &previous_winch_) == 0) watching_ = true;
  }

  ~PosixTerminal() override {
    std::lock_guard lock(winch_mutex);
    if (watching_) sigaction(SIGWINCH, &previous_winch_, nullptr);
    if (winch_write_fd.load() == winch_write_.get()) winch_write_fd.store(-1);
  }

  std::expected<TerminalSize, std::error_code> size() override { return terminal_size(out_); }

  std::expected<void, std::error_code> write(std::string_view bytes) override {
    return write_all(out_, bytes);
  }

  std::expected<std::optional<TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The console is looked at once even when the time is up: with no time at all, what waits
    // there is taken without waiting. A held ESC whose time is up is a key before that.
    for (bool looked = false;; looked = true) {
      if (auto e = decoder_.next()) return std::optional<TerminalEvent>(std::move(*e));
      auto now = std::chrono::steady_clock::now();
      // A held ESC waits for the rest of its sequence at most escape_timeout.
      auto until = deadline;
      if (decoder_.pending()) {
        if (!pending_since_) pending_since_ = now;
        until = std::min(until, *pending_since_ + options_.escape_timeout);
      } else {
        pending_since_.reset();
      }
      const bool escape_due =
          decoder_.pending() && now >= *pending_since_ + options_.escape_timeout;
      if (escape_due || (now >= deadline && looked)) {
        if (escape_due) {
          decoder_.flush();
          pending_since_.reset();
          if (auto e = decoder_.next()) return std::optional<TerminalEvent>(std::move(*e));
        }
        if (now >= deadline) return std::optional<TerminalEvent>();
        continue;
      }
      const auto wait =
          now >= until ? 0 : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      std::array<pollfd, 2> fds{{{in_, POLLIN, 0}, {winch_read_.get(), POLLIN, 0}}};
      const auto polled = std::chrono::steady_clock::now();
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
      if (r <= 0 || (fds[0].revents & POLLIN) == 0) {
        // Watched and silent: a cut line's rest may be over.
        decoder_.quiet_for(std::chrono::steady_clock::now() - polled);
      }
      if (r < 0) {
        if (errno == EINTR) continue;  // a signal (a resize among them) is no failure
        return std::unexpected(last_error());
      }
      if (r == 0) continue;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(winch_read_.get(), drain, sizeof drain) > 0) {
        }
        auto s = terminal_size(out_);
        return std::optional<TerminalEvent>(Resize{s ? *s : TerminalSize{}});
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const std::size_t most = read_ahead_
                                     ? sizeof buffer
                                     : std::min(sizeof buffer, decoder_.bytes_within_next_event());
        const ssize_t n = ::read(in_, buffer, most);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
          return std::unexpected(last_error());
        }
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        pending_since_.reset();
        continue;
      }
      if (fds[0].revents & POLLNVAL) {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
      }
    }
  }

  std::size_t take_typed_ahead_ctrl_c() override {
    // Only the bytes that wait now: a Ctrl-C typed later is a signal or the next read's key, and
    // a stream that never pauses cannot keep this going. The poll in the read keeps it from
    // waiting; so does the guard's handing back (a SIGINT can empty the console's queue).
    read_waiting();
    return decoder_.take_ctrl_c();
  }

  void read_typed_lines(TypedInOwnMode typed) override {
    // Raw mode changes no line end of the person's: they are as set in the console's own mode.
    termios settings{};
    if (::tcgetattr(in_, &settings) != 0) settings = termios{};
    const std::string own_ends = posix::own_line_ends(settings);
    decoder_.set_line_ends(own_ends);
    const std::string ends = "\n" + own_ends;
    std::string quoted_but_enter = typed.quoted;
    std::erase(quoted_but_enter, '\r');
    for (std::size_t i = 0; i < typed.lines.size(); ++i) {
      const std::string& line = typed.lines[i];
      if (i == 0 && typed.raw_first > 0 && line.size() == typed.raw_first) {
        decoder_.feed(line);  // keys received raw: no line of the terminal's own
        continue;
      }
      if (line.empty()) {
        decoder_.feed("\x04");  // Ctrl-D on an empty line
        continue;
      }
      const bool ended = ends.find(line.back()) != std::string::npos;
      if (!ended) {
        // Handed over with no line end: what the terminal held as its own mode came on, typed
        // while another program had it out of that mode (a shell's line editor, which leaves a
        // carriage return as it is), or a line Ctrl-D handed over. A carriage return there was
        // typed as Enter, with nothing to make a line end of it.
        for (std::string_view rest(line);;) {
          const std::size_t enter = rest.find('\r');
          feed_typed_line(rest.substr(0, enter), quoted_but_enter, settings);
          if (enter == std::string_view::npos) break;
          decoder_.feed("\r");
          rest.remove_prefix(enter + 1);
        }
        continue;
      }
      feed_typed_line(std::string_view(line).substr(0, line.size() - 1), typed.quoted, settings);
      decoder_.feed(line.substr(line.size() - 1));
    }
    const std::string bytes = read_waiting(false, typed.unfinished);
    if (!typed.rest_is_one_line) {
      // Lines that kept coming were left among it: each of those ends in one of `ends` (a line
      // end typed after Ctrl-V can no longer be told apart there).
      for (std::string_view rest(bytes); !rest.empty();) {
        const std::size_t end = rest.find_first_of(ends);
        const bool ended = end != std::string_view::npos;
        feed_typed_line(rest.substr(0, ended ? end : rest.size()), typed.quoted, settings);
        rest.remove_prefix(ended ? end : rest.size());
        if (ended) {
          decoder_.feed(rest.substr(0, 1));
          rest.remove_prefix(1);
        }
      }
      return;
    }
    // The line not yet ended, and what was typed during the switch after it, where no Enter ended
    // a line: a NUL marks where a Ctrl-D handed the line over, and every byte that the terminal
    // acts on was typed after Ctrl-V, text, but a carriage return that ends it all: an Enter typed
    // as the switch came, held as one. (The terminal cannot tell an Enter held so from one typed
    // after Ctrl-V: the line goes on after this one, and what is typed during the switch ends
    // with its Enter.)
    std::string_view all(bytes);
    const bool enter = all.ends_with('\r');
    if (enter) all.remove_suffix(1);
    for (std::string_view rest = all; !rest.empty();) {
      const std::size_t end = rest.find('\0');
      const std::string_view text = rest.substr(0, end);
      const bool cut = feed_typed_line(text, typed.quoted, settings);
      if (end == std::string_view::npos) {
        if (cut && !enter) drop_rest_of_cut_line();
        break;
      }
      if (text.empty()) decoder_.feed("\x04");  // Ctrl-D on an empty line
      rest.remove_prefix(end + 1);
    }
    if (enter) decoder_.feed("\r");
  }

  void read_ahead(bool on) override { read_ahead_ = on; }

  std::vector<TerminalEvent> take_typed_ahead(TypedCtrlC ctrl_c) override {
    // Everything the console holds is read and goes through the decoder: the end of a paste
    // under way is found also when it waits there already (flushing it would leave the decoder
    // waiting for an end that never comes).
    termios settings{};
    if (::tcgetattr(in_, &settings) == 0) {
      if ((settings.c_lflag & ICANON) == 0) {
        read_waiting();
      } else {
        // In its normal mode the console gives out whole lines only; out of it for the read, it
        // gives the line being edited too. Nothing is drawn or echoed by the change.
        termios all = settings;
        all.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        all.c_cc[VMIN] = 0;
        all.c_cc[VTIME] = 0;
        if (::tcsetattr(in_, TCSANOW, &all) == 0) {
          read_waiting();
          (void)::tcsetattr(in_, TCSANOW, &settings);
        } else {
          (void)::tcflush(in_, TCIFLUSH);
        }
      }
    }
    pending_since_.reset();
    return decoder_.take_all(ctrl_c);
  }

 private:
  // Reads what waits in the console now (counted as the read starts), `most` bytes at most,
  // without waiting for more, and feeds it to the decoder unless `feed` is false; answers the
  // bytes read.
  std::string read_waiting(bool feed = true, std::size_t most = SIZE_MAX) {
    std::string read;
    int waiting = 0;
    if (::ioctl(in_, FIONREAD, &waiting) != 0) return read;
    waiting = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(waiting), most));
    char buffer[4096];
    while (waiting > 0) {
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
      const ssize_t n =
          ::read(in_, buffer, std::min(sizeof buffer, static_cast<std::size_t>(waiting)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view got(buffer, static_cast<std::size_t>(n));
      if (feed) decoder_.feed(got);
      read += got;
      waiting -= static_cast<int>(n);
    }
    return read;
  }

  // What still arrives of a line cut as it was typed (a paste that goes on, in pieces) is no part
  // of what was kept: the decoder drops it as it is read, up to its end or a pause.
  void drop_rest_of_cut_line() {
    decoder_.drop_to_line_end(options_.cut_rest_quiet);
    if (void (*typing)() = posix::cut_line_rest_arriving.load()) typing();
  }

  // Feeds the text of a line typed in the console's own mode, without its end: one that filled
  // the most the console keeps of a line is marked cut after its whole characters (true).
  bool feed_typed_line(std::string_view text, std::string_view quoted, const termios& settings) {
    if (text.size() < kTerminalLineLimit) {
      decoder_.feed_as_text(text, quoted);
      return false;
    }
    const std::string kept = posix::typed_line(std::string(text) + '\n', settings).text;
    decoder_.feed_as_text(kept, quoted);
    decoder_.cut_line(kept.size());
    return true;
  }

  int in_;
  int out_;
  PosixTerminalOptions options_;
  KeyDecoder decoder_;
  std::optional<std::chrono::steady_clock::time_point> pending_since_;
  bool read_ahead_ = true;
  base::UniqueFd winch_read_;
  base::UniqueFd winch_write_;
  struct sigaction previous_winch_ {};
  bool watching_ = false;
};

// --- Taking and giving back the console ----------------------------------------------------------
//
// The console taken is held (ConsoleHold), so that the ending signals' handlers give it back
// too; that happens once, by whichever comes first.

constexpr ConsoleHolder kGuard = ConsoleHolder::Screen;
std::atomic<bool> exit_hooks_installed{false};
std::mutex guard_mutex;
bool guard_alive = false;
std::size_t raw_left_at_give_back = 0;  // (guard_mutex)

void restore_now() { ConsoleHold::put_back(kGuard); }

extern "C" void restore_at_exit() {
  kill_children();
  restore_now();
}

}  // namespace

std::unique_ptr<Terminal> make_posix_terminal(int in_fd, int out_fd, PosixTerminalOptions options) {
  return std::make_unique<PosixTerminal>(in_fd, out_fd, options);
}

std::expected<TerminalSize, std::error_code> terminal_size(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
  if (ws.ws_col == 0 || ws.ws_row == 0) {
    return std::unexpected(std::make_error_code(std::errc::inappropriate_io_control_operation));
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

bool terminal_taken() { return ConsoleHold::held(kGuard); }

void restore_terminal() { restore_now(); }

std::expected<std::unique_ptr<TerminalGuard>, std::error_code> TerminalGuard::take(
    int in_fd, int out_fd, TerminalModes modes) {
  std::lock_guard lock(guard_mutex);
  if (guard_alive || ConsoleHold::held(kGuard)) {
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
  termios settings{};
  if (tcgetattr(in_fd, &settings) != 0) return std::unexpected(last_error());

  if (!exit_hooks_installed.exchange(true)) {
    std::atexit(restore_at_exit);
    // Restore first, then whatever hook was there reports the panic on a sane terminal.
    set_panic_hook([previous = take_panic_hook()](std::string_view report) {
      restore_now();
      previous(report);
    });
  }
  // Everything restoration needs is in place before the console changes.
  std::string leave =
      std::string(kResetAttributes) + std::string(kShowCursor) + std::string(kLineWrapOn);
  if (modes.bracketed_paste) leave += kBracketedPasteOff;
  if (modes.alternate_screen) leave += kLeaveAlternateScreen;
  std::unique_ptr<TerminalGuard> guard(new TerminalGuard());
  ConsoleHold::Undo undo;
  undo.out_fd = out_fd;
  undo.leave = leave;
  termios raw = settings;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_oflag |= OPOST | ONLCR;  // "\n" still starts a new line on output
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  const bool own_lines = (settings.c_lflag & ICANON) != 0;
  posix::OwnModeTaken typed;
  {
    // An ending signal meanwhile ends the program once the change is done, so the console is put
    // back after it, never before.
    const EndingWindow switching;
    guard->hold_ = std::make_unique<ConsoleHold>(kGuard, in_fd, settings, undo);
    // Now, not after a flush: keys typed ahead are kept. A paste marked as such, or keys typed
    // once the prompt shows, come after this and are raw keys, whatever their length.
    if (own_lines) {
      if (auto ec = posix::leave_own_mode(in_fd, settings, raw, typed)) return std::unexpected(ec);
    } else if (tcsetattr(in_fd, TCSANOW, &raw) != 0) {
      return std::unexpected(last_error());
    }
  }
  if (own_lines) {
    typed.into(guard->typed_in_own_mode_);
    guard->typed_in_own_mode_.quoted = posix::quoted_in_own_mode(settings);
    guard->typed_in_own_mode_.raw_first = raw_left_at_give_back;
  }
  raw_left_at_give_back = 0;
  std::string enter;
  if (modes.alternate_screen) enter += kEnterAlternateScreen;
  if (modes.bracketed_paste) enter += kBracketedPasteOn;
  if (modes.line_wrap_off) enter += kLineWrapOff;
  if (modes.hide_cursor) enter += kHideCursor;
  if (auto w = write_all(out_fd, enter); !w) return std::unexpected(w.error());
  guard_alive = true;
  guard->alive_ = true;
  return guard;
}

void TerminalGuard::hand_back_signal_keys() {
  const EndingWindow switching;  // the console is put back after this change, not before
  if (!ConsoleHold::held(kGuard)) return;
  const int in = hold_->fd();
  termios now{};
  if (tcgetattr(in, &now) != 0) return;
  now.c_lflag = (now.c_lflag & ~static_cast<tcflag_t>(ISIG)) | (hold_->saved().c_lflag & ISIG);
  now.c_cc[VMIN] = 0;
  now.c_cc[VTIME] = 0;
  (void)tcsetattr(in, TCSANOW, &now);
}

TerminalGuard::TerminalGuard() = default;

TerminalGuard::~TerminalGuard() {
  const int in = hold_ ? hold_->fd() : -1;
  const bool own_lines = hold_ && (hold_->saved().c_lflag & ICANON) != 0;
  hold_.reset();        // the console back
  if (!alive_) return;  // never taken: its take holds the lock
  std::lock_guard lock(guard_mutex);
  guard_alive = false;
  // Keys the console received raw and still held as its own mode came back are one line to that
  // mode, however they end: counted now (it counts the lines it ended), they are told apart as
  // the next guard reads the lines, and read as the raw keys they are.
  int waiting = 0;
  raw_left_at_give_back = own_lines && ::ioctl(in, FIONREAD, &waiting) == 0 && waiting > 0
                              ? static_cast<std::size_t>(waiting)
                              : 0;
}

}  // namespace zorvi::os
