/*
 * Implements a pipe and a pseudo-terminal that tests use in place of a person at the console.
 * Typing goes through write_all into the pipe or the keyboard side, and the code under test reads
 * the other end. The terminal's waiting methods poll kernel state, such as bytes queued, settings
 * or pending signals, with short sleeps and an upper bound, so a condition that never comes true
 * yields false instead of a hang.
 */
#include "testkit/console_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

namespace zorvi::testkit {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) throw std::runtime_error("cannot write to the test's console");
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

InputPipe::InputPipe() {
  int fds[2];
  // Close-on-exec keeps the writing end out of programs the test starts. A copy held there would
  // keep the reader from ever seeing the end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  read_ = fds[0];
  write_ = fds[1];
}

// The text is written before anyone reads, so it has to fit in the pipe's buffer or put() blocks.
// As the delegated constructor has finished by then, the destructor still closes both ends if
// put() throws.
InputPipe::InputPipe(std::string_view text) : InputPipe() {
  put(text);
  close_write();
}

InputPipe::~InputPipe() {
  close_write();
  ::close(read_);
}

void InputPipe::put(std::string_view text) const { write_all(write_, text); }

void InputPipe::close_write() {
  if (write_ >= 0) ::close(write_);
  // Makes a second call harmless, as when the destructor follows an explicit close.
  write_ = -1;
}

PseudoTerminal::PseudoTerminal() {
  if (openpty(&keyboard_, &terminal_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty");
  }
}

PseudoTerminal::~PseudoTerminal() {
  ::close(terminal_);
  ::close(keyboard_);
}

void PseudoTerminal::type(std::string_view text) const { write_all(keyboard_, text); }

void PseudoTerminal::make_raw() const {
  termios settings{};
  tcgetattr(terminal_, &settings);
  cfmakeraw(&settings);
  tcsetattr(terminal_, TCSANOW, &settings);
}

bool PseudoTerminal::type_ahead(std::string_view text) const {
  make_raw();
  type(text);
  // 2000 rounds of 5 ms give the bytes about 10 seconds to arrive.
  for (int i = 0; i < 2000; ++i) {
    int waiting = 0;
    if (ioctl(terminal_, FIONREAD, &waiting) == 0 &&
        static_cast<std::size_t>(waiting) >= text.size()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool PseudoTerminal::wait_taken() const {
  for (int i = 0; i < 2000; ++i) {
    int waiting = 0;
    if (ioctl(terminal_, FIONREAD, &waiting) == 0 && waiting == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool PseudoTerminal::stall_output() const {
  // Opening the terminal by name creates a separate file description. A dup would share its flags,
  // and O_NONBLOCK would then reach the code under test as well. O_NOCTTY keeps the open from
  // making it the controlling terminal.
  const int own = ::open(::ttyname(terminal_), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return false;
  const std::string chunk(4096, 'x');
  const auto fill = [&] {
    // Repeats interrupted writes and stops at the first one refused because the terminal is full.
    while (::write(own, chunk.data(), chunk.size()) > 0 || errno == EINTR) {
    }
  };
  fill();
  // What is written waits in the kernel before it reaches this side: once this side is full it
  // stays there, and the fill is for good.
  bool full = false;
  for (int i = 0; i < 2000 && !full; ++i) {
    int waiting = 0;
    full = ioctl(keyboard_, FIONREAD, &waiting) == 0 && waiting >= 4095;
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // While the first fill drained towards the keyboard side, room came free behind it. This second
  // fill takes up that room.
  fill();
  ::close(own);
  return full;
}

bool PseudoTerminal::echo_on() const {
  termios settings{};
  tcgetattr(terminal_, &settings);
  return (settings.c_lflag & ECHO) != 0;
}

bool PseudoTerminal::wait_interrupt_key(bool on) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    termios settings{};
    ::tcgetattr(terminal_, &settings);
    // The interrupt character counts as off when it equals _POSIX_VDISABLE. With Ctrl-C (byte 3)
    // set, the left side is true, so waiting for `on` succeeds at once.
    if ((settings.c_cc[VINTR] != _POSIX_VDISABLE) == on) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PseudoTerminal::wait_holding(std::size_t bytes) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int waiting = 0;
    ::ioctl(terminal_, FIONREAD, &waiting);
    if (waiting >= static_cast<int>(bytes)) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PseudoTerminal::type_until_pending(std::string_view text, int signal_number) const {
  type(text);
  for (int i = 0; i < 2000; ++i) {
    sigset_t pending;
    // The caller must have blocked the signal beforehand: a thread that left it unblocked would
    // receive it, and it would never show up as pending here.
    if (sigpending(&pending) == 0 && sigismember(&pending, signal_number) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool PseudoTerminal::wait_echo(bool on) const {
  for (int i = 0; i < 2000; ++i) {
    if (echo_on() == on) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string PseudoTerminal::shown() const {
  std::string out;
  char buffer[256];
  pollfd p{keyboard_, POLLIN, 0};
  // Output counts as complete after 50 ms of silence, and each chunk starts that wait anew. 600
  // bytes take at least three reads of up to 256.
  while (::poll(&p, 1, 50) > 0) {
    const ssize_t n = ::read(keyboard_, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> PseudoTerminal::next_line(std::chrono::milliseconds wait) {
  pollfd p{terminal_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  // A terminal in line mode hands over one whole line per read.
  std::string line(4096, '\0');
  const ssize_t n = ::read(terminal_, line.data(), line.size());
  if (n < 0) return std::nullopt;
  // Ctrl-D on an empty line reads as 0 bytes and comes back as an empty string, distinct from the
  // none of a timeout or a failed read.
  line.resize(static_cast<std::size_t>(n));
  return line;
}

}  // namespace zorvi::testkit
