#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>

#include "base/sync/task.h"
#include "os/child_groups.h"
#include "os/deadline.h"
#include "os/ending_signals_posix.h"
#include "os/fd_posix.h"
#include "os/signals.h"
#include "os/terminal.h"

namespace zorvi::os {

namespace {

using posix::kEndingSignals;

// The write end of the live InterruptWatch's pipe; -1 without one.
std::atomic<int> interrupt_fd{-1};
// Handlers writing to that pipe right now: a watch that ends waits for them before it closes it.
std::atomic<int> interrupt_writers{0};

extern "C" void end_on_signal(int signal_number) {
  const int saved = errno;
  if (signal_number == SIGINT && posix::take_interrupt()) {
    errno = saved;
    return;
  }
  kill_child_groups();
  restore_terminal();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  // Blocked while this handler runs: delivered, and so ends the program, when it returns.
  raise(signal_number);
  errno = saved;
}

extern "C" void kill_at_exit() { kill_child_groups(); }

}  // namespace

bool posix::take_interrupt() noexcept {
  interrupt_writers.fetch_add(1);
  const int fd = interrupt_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe has enough wakes
  }
  interrupt_writers.fetch_sub(1);
  return fd >= 0;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void install_ending_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(kill_at_exit);
    for (const int signal_number : kEndingSignals) {
      struct sigaction previous {};
      if (sigaction(signal_number, nullptr, &previous) != 0) continue;
      if (previous.sa_handler == SIG_IGN) continue;  // nohup, a background job: left as it is
      struct sigaction action {};
      action.sa_handler = end_on_signal;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESTART;  // only a watched SIGINT returns, and should disturb no wait
      sigaction(signal_number, &action, nullptr);
    }
  });
}

struct InterruptWatch::Pipe {
  posix::UniqueFd read_end;
  posix::UniqueFd write_end;
};

InterruptWatch::InterruptWatch() {
  install_ending_signal_handlers();
  auto pipe = posix::make_pipe();
  if (!pipe) return;  // without a pipe the watch sees nothing and SIGINT ends the program
  (void)posix::set_nonblocking(pipe->first.get());
  (void)posix::set_nonblocking(pipe->second.get());
  pipe_ = std::make_unique<Pipe>(Pipe{std::move(pipe->first), std::move(pipe->second)});
  interrupt_fd.store(pipe_->write_end.get());
}

InterruptWatch::~InterruptWatch() {
  if (!pipe_) return;
  int mine = pipe_->write_end.get();
  interrupt_fd.compare_exchange_strong(mine, -1);
  while (interrupt_writers.load() != 0) std::this_thread::yield();
}

void InterruptWatch::wait() {
  if (!pipe_) {
    // Nothing can wake this watch: wait for the stop only.
    (void)posix::wait_ready({}, kNoDeadline);
    throw base::Cancelled{};
  }
  for (;;) {
    char byte;
    if (::read(pipe_->read_end.get(), &byte, 1) == 1) return;
    pollfd fd{pipe_->read_end.get(), POLLIN, 0};
    (void)posix::wait_ready(std::span(&fd, 1), kNoDeadline);
  }
}

}  // namespace zorvi::os
