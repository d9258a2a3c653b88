#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/sync/task.h"
#include "base/sync/watch.h"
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
// Every SIGINT a watch took in the life of the process; a watch counts from its value at its start.
std::atomic<std::uint64_t> interrupts_taken{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");
// Whether a watch lives (taking SIGINT or not): one at a time.
std::atomic<bool> watch_alive{false};
// Handlers writing to that pipe right now: a watch that ends waits for them before it closes it.
std::atomic<int> interrupt_writers{0};

extern "C" void end_on_signal(int signal_number, siginfo_t* info, void*) {
  const int saved = errno;
  if (signal_number == SIGINT) posix::note_terminal_signal(*info);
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
    // Counted before the wake is written: whoever the wake reaches finds the count grown.
    interrupts_taken.fetch_add(1);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe has enough wakes
  }
  interrupt_writers.fetch_sub(1);
  return fd >= 0;
}

namespace {

void ignore_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void ignore_sigpipe() { ignore_signal(SIGPIPE); }

void ignore_file_size_signal() { ignore_signal(SIGXFSZ); }

void install_ending_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(kill_at_exit);
    for (const int signal_number : kEndingSignals) {
      struct sigaction previous {};
      if (sigaction(signal_number, nullptr, &previous) != 0) continue;
      if (previous.sa_handler == SIG_IGN) continue;  // nohup, a background job: left as it is
      struct sigaction action {};
      action.sa_sigaction = end_on_signal;
      sigfillset(&action.sa_mask);
      // Only a watched SIGINT returns, and should disturb no wait.
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigaction(signal_number, &action, nullptr);
    }
  });
}

struct InterruptWatch::State {
  base::UniqueFd read_end;
  base::UniqueFd write_end;
  std::uint64_t start = 0;  // interrupts_taken when the watch began
  // Grows after each wake the handler wrote: a signal handler cannot notify waiters itself, so a
  // relay turns the pipe's bytes into a change that every waiter sees.
  base::Watch<std::uint64_t> relayed;
  base::Task relay;  // last: stopped and joined before the pipe closes

  std::uint64_t count() const { return interrupts_taken.load() - start; }
};

InterruptWatch::InterruptWatch() {
  if (watch_alive.exchange(true)) {
    throw std::logic_error("a second interrupt watch while one lives");
  }
  install_ending_signal_handlers();
  auto pipe = posix::make_pipe();
  if (!pipe) return;  // without a pipe the watch sees nothing and SIGINT ends the program
  (void)posix::set_nonblocking(pipe->first.get());
  (void)posix::set_nonblocking(pipe->second.get());
  auto state = std::make_unique<State>();
  state->read_end = std::move(pipe->first);
  state->write_end = std::move(pipe->second);
  state->start = interrupts_taken.load();
  // The relay's waits need a descriptor of its thread's own, made at its first wait. It waits once
  // without waiting before the watch takes anything: without that descriptor every wait would
  // fail at once, and the relay would spin instead of waking waiters.
  std::promise<bool> can_wait;
  std::future<bool> relay_ready = can_wait.get_future();
  try {
    state->relay =
        base::Task("zorvi-interrupt", [s = state.get(), can_wait = std::move(can_wait)]() mutable {
          pollfd fd{s->read_end.get(), POLLIN, 0};
          const bool ready =
              posix::wait_ready(std::span(&fd, 1), std::chrono::steady_clock::now()).has_value();
          can_wait.set_value(ready);
          if (!ready) return;
          for (;;) {
            (void)posix::wait_ready(std::span(&fd, 1), kNoDeadline);
            char bytes[64];
            while (::read(s->read_end.get(), bytes, sizeof bytes) > 0) {
            }
            s->relayed.set(s->count());
          }
        });
  } catch (const std::system_error&) {
    return;  // no thread to wake waiters: as without a pipe
  }
  if (!relay_ready.get()) return;  // no way to wait: as without a pipe (the relay has ended)
  state_ = std::move(state);
  interrupt_fd.store(state_->write_end.get());
}

InterruptWatch::~InterruptWatch() {
  if (state_) {
    int mine = state_->write_end.get();
    interrupt_fd.compare_exchange_strong(mine, -1);
    while (interrupt_writers.load() != 0) std::this_thread::yield();
    state_.reset();
  }
  watch_alive.store(false);
}

std::uint64_t InterruptWatch::count() const { return state_ ? state_->count() : 0; }

void InterruptWatch::count_typed(const std::function<std::uint64_t()>& take_keys) {
  if (!state_) return;
  // The signal's own way in: counted where a SIGINT is, and the relay wakes the waiters.
  for (std::uint64_t n = take_keys(); n > 0 && posix::take_interrupt(); --n) {
  }
}

std::uint64_t InterruptWatch::wait_past(std::uint64_t seen) {
  if (!state_) {
    // Nothing can wake this watch: wait for the stop only.
    (void)posix::wait_ready({}, kNoDeadline);
    throw base::Cancelled{};
  }
  for (;;) {
    // The version first: an interrupt counted after the check below changes it.
    const std::uint64_t version = state_->relayed.version();
    if (const std::uint64_t now = state_->count(); now > seen) return now;
    (void)state_->relayed.wait_changed(version);
  }
}

}  // namespace zorvi::os
