#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

// --- Consoles held ------------------------------------------------------------------------------
//
// A handler can only reach process-wide state, so each holder's console is kept here, one place
// per holder, filled in before it counts as held.

// Where a console is on its way back. It counts as held until its settings are back: an ending
// that finds it going back cannot know whether the give-back under way will ever get there.
enum class Held : std::uint8_t {
  No,
  Yes,
  GoingBack,  // a give-back has begun, its settings not back yet
};

struct HeldConsole {
  std::atomic<Held> held{Held::No};
  std::atomic<bool> by_signal{false};  // put back by a signal
  std::uint64_t order = 0;             // when it was taken: the last one goes back first
  int fd = -1;
  termios saved{};
  int out_fd = -1;
  // The terminal of `out_fd` in a description of the holder's own, whose writes never wait (-1
  // without one): the ending writes the leave bytes through it.
  base::UniqueFd out_at_once;
  std::array<char, ConsoleHold::kMostLeaveBytes> leave{};
  std::size_t leave_length = 0;
  bool put_back_at_interrupt = false;
  int wake_fd = -1;
};
static_assert(std::atomic<bool>::is_always_lock_free, "used in signal handlers");
static_assert(std::atomic<Held>::is_always_lock_free, "used in signal handlers");

std::array<HeldConsole, 3> held_consoles;
std::atomic<std::uint64_t> consoles_taken{0};
// Handlers putting consoles back right now: a holder that lets go waits for them.
std::atomic<int> handlers_putting_back{0};
// SIGINT handlers under way, from their first step until the SIGINT is counted (or ends the
// program): a read that must see every SIGINT sent before it waits for them.
std::atomic<int> interrupt_handlers{0};
// The windows an ending signal must not cut (EndingWindow) open now, and whether an ending signal
// came: its handler ends the program when no window is open, or leaves that to the last one to
// close, or to the backstop should none close in time. Each side writes its own flag, then reads
// the other's (all sequentially consistent), so at least one of them sees both and ends the
// program; `ending_begun` lets only one do it.
std::atomic<int> windows_open{0};
std::atomic<bool> program_ending{false};
std::atomic<int> ending_signal{0};  // the first that came
std::atomic<bool> ending_begun{false};
std::atomic<bool> backstop_armed{false};
static_assert(std::atomic<int>::is_always_lock_free, "used in signal handlers");

HeldConsole& held_by(ConsoleHolder holder) { return held_consoles[static_cast<int>(holder)]; }

// Writes `bytes` to `fd` until all are written or the descriptor takes no more; the rest is
// dropped. Through a description that never waits (out_at_once), nothing here waits: not for room
// while the terminal's output is stopped or full, nor for another thread's write under way.
// Async-signal-safe.
void write_leave(int fd, std::span<const char> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

// Who puts a console back.
enum class PutBy : std::uint8_t {
  Holder,     // its own give-back: the leave bytes all go, however long the terminal takes
  Interrupt,  // a watched SIGINT, which the process survives
  Ending,     // the program's end, which waits for nothing
};

// The settings first: they take effect at once, whatever output waits. Then the leave bytes: a
// signal's handler writes what goes at once; the holder's own give-back writes them all, and an
// ending signal meanwhile has the backstop (the give-back is a window), which puts the console back
// itself should the give-back not have got its settings back. Async-signal-safe.
bool put_back_console(HeldConsole& console, PutBy by) {
  Held was = Held::Yes;
  if (!console.held.compare_exchange_strong(was, Held::GoingBack)) {
    // A give-back under way, on a thread the ending may have stopped for good, or stuck in it: the
    // end puts the settings back itself (twice is harmless).
    if (was != Held::GoingBack || by != PutBy::Ending) return false;
    tcsetattr(console.fd, TCSANOW, &console.saved);
    write_leave(console.out_at_once.get(), std::span(console.leave.data(), console.leave_length));
    return true;
  }
  if (posix::ending_signal_hooks.putting_back != nullptr) posix::ending_signal_hooks.putting_back();
  // Before the settings: a reader that puts its own back after them sees it, and undoes that.
  if (by != PutBy::Holder) console.by_signal.store(true);
  tcsetattr(console.fd, TCSANOW, &console.saved);
  console.held.store(Held::No);
  const std::span leave(console.leave.data(), console.leave_length);
  if (by == PutBy::Holder) {
    write_leave(console.out_fd, leave);
    return true;
  }
  if (posix::ending_signal_hooks.leaving != nullptr) posix::ending_signal_hooks.leaving();
  write_leave(console.out_at_once.get(), leave);
  if (by == PutBy::Interrupt && console.wake_fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(console.wake_fd, &byte, 1);
  }
  return true;
}

// Every console held, the last one taken first; at a watched interrupt only those it puts back.
void put_back_held_consoles(bool watched_interrupt) {
  handlers_putting_back.fetch_add(1);
  std::uint64_t before = UINT64_MAX;
  for (;;) {
    HeldConsole* next = nullptr;
    for (HeldConsole& console : held_consoles) {
      if (console.held.load() != Held::No && console.order < before &&
          (next == nullptr || console.order > next->order)) {
        next = &console;
      }
    }
    if (next == nullptr) break;
    before = next->order;
    if (!watched_interrupt) {
      put_back_console(*next, PutBy::Ending);
    } else if (next->put_back_at_interrupt) {
      put_back_console(*next, PutBy::Interrupt);
    }
  }
  handlers_putting_back.fetch_sub(1);
}

// Ends the program as `signal_number` does by default, from a handler or not. Async-signal-safe.
[[noreturn]] void die_by(int signal_number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
  // Blocked on this thread (a window's, or a handler's): delivered now.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);  // not reached: the signal ends the program
}

// The one ending, whoever comes to it first (the handler, the last window to close, the
// backstop): takes the children along, puts the consoles back and ends the program by the ending
// signal. Returns at once when it is under way elsewhere, which then ends the program: it waits
// for nothing. Async-signal-safe.
void end_program() {
  if (ending_begun.exchange(true)) return;
  kill_children();
  put_back_held_consoles(false);
  if (posix::ending_signal_hooks.after_put_back != nullptr) {
    posix::ending_signal_hooks.after_put_back();
  }
  die_by(ending_signal.load());
}

// The last window to close once an ending signal came ends the program.
void close_window(const sigset_t& before) {
  if (windows_open.fetch_sub(1) == 1 && program_ending.load()) end_program();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The backstop for a window that does not close in time: the program ends now, whatever is under
// way (returns when the ending is under way elsewhere).
extern "C" void end_at_once(int) {
  const int saved = errno;
  if (posix::ending_signal_hooks.backstop != nullptr) posix::ending_signal_hooks.backstop();
  end_program();
  errno = saved;
}

// Ends the program after `posix::ending_signal_hooks.most_deferred` unless a window closes first.
void arm_backstop() {
  if (backstop_armed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = end_at_once;
  sigfillset(&action.sa_mask);
  // It returns while a spawn or the ending is under way: no wait of another thread notices.
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  const auto most = posix::ending_signal_hooks.most_deferred;
  itimerval once{};
  once.it_value.tv_sec = static_cast<time_t>(most.count() / 1000);
  once.it_value.tv_usec = static_cast<suseconds_t>(most.count() % 1000 * 1000);
  setitimer(ITIMER_REAL, &once, nullptr);
}

// An ending signal came (a SIGINT among them that no watch took): the program ends now, or as
// the last window open closes. Async-signal-safe.
void ending_signal_came(int signal_number) {
  int none = 0;
  ending_signal.compare_exchange_strong(none, signal_number);
  program_ending.store(true);
  if (windows_open.load() == 0) {
    end_program();
  } else {
    // The thread this interrupted may hold what the window needs (the allocator's lock): it goes
    // on, and the window ends the program as it closes.
    arm_backstop();
    if (posix::ending_signal_hooks.defers_ending != nullptr) {
      posix::ending_signal_hooks.defers_ending();
    }
  }
}

// A SIGINT taken, by its handler or by a read of the signals waiting: true when a watch counted
// it. Async-signal-safe.
bool count_sigint(const siginfo_t& info) {
  posix::note_terminal_signal(info);
  return posix::take_interrupt();
}

// What a SIGINT taken does once it is counted, or not: the consoles a watched one puts back go
// back, and one no watch took ends the program. Async-signal-safe.
void after_sigint(bool counted) {
  if (counted) {
    put_back_held_consoles(true);
  } else {
    ending_signal_came(SIGINT);
  }
}

void take_sigint(const siginfo_t& info) { after_sigint(count_sigint(info)); }

extern "C" void end_on_signal(int signal_number, siginfo_t* info, void*) {
  const int saved = errno;
  if (signal_number == SIGINT) {
    interrupt_handlers.fetch_add(1);
    const bool counted = count_sigint(*info);
    interrupt_handlers.fetch_sub(1);
    after_sigint(counted);
  } else {
    ending_signal_came(signal_number);
  }
  errno = saved;
}

// --- SIGINT taken on one thread ------------------------------------------------------------------
//
// A handler cannot tell a reader that a SIGINT is on its way: the kernel hands the signal to a
// thread, which may wait for a processor before its handler takes the first step, and meanwhile
// no one can see the signal. So in the program every thread blocks SIGINT (the main thread before
// any other starts; threads inherit it), the kernel keeps each one for the process, and only a
// read of `sigint_fd` takes it, under `sigint_mutex` together with its counting. Whoever takes
// the mutex finds every SIGINT sent before it counted or still there to take.

std::mutex sigint_mutex;
std::atomic<int> sigint_fd{-1};  // -1: SIGINT goes to its handler, on whichever thread

// Takes every SIGINT that waits for the process, with `sigint_mutex` held.
void take_waiting_sigints_locked(int fd) {
  std::array<signalfd_siginfo, 8> got{};
  for (;;) {
    const ssize_t n = ::read(fd, got.data(), sizeof got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (posix::ending_signal_hooks.sigint_read != nullptr) posix::ending_signal_hooks.sigint_read();
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof got[0]; ++i) {
      siginfo_t info{};
      info.si_signo = static_cast<int>(got[i].ssi_signo);
      info.si_code = got[i].ssi_code;
      take_sigint(info);
    }
  }
}

extern "C" void kill_at_exit() { kill_children(); }

}  // namespace

ConsoleHold::ConsoleHold(ConsoleHolder holder, int fd, const termios& saved, const Undo& undo)
    : holder_(holder) {
  install_ending_signal_handlers();
  HeldConsole& console = held_by(holder);
  console.by_signal.store(false);
  console.order = consoles_taken.fetch_add(1);
  console.fd = fd;
  console.saved = saved;
  console.out_fd = undo.out_fd;
  console.leave_length = std::min(undo.leave.size(), console.leave.size());
  std::copy_n(undo.leave.data(), console.leave_length, console.leave.data());
  console.put_back_at_interrupt = undo.at_interrupt == AtWatchedInterrupt::PutBack;
  console.wake_fd = undo.wake_fd;
  auto at_once = posix::open_own_description(undo.out_fd, O_WRONLY);
  // Without one (no terminal, or none this user may open) the ending writes no leave bytes.
  console.out_at_once = at_once ? std::move(*at_once) : base::UniqueFd();
  console.held.store(Held::Yes);
  if (posix::ending_signal_hooks.in_switch != nullptr) posix::ending_signal_hooks.in_switch();
}

ConsoleHold::~ConsoleHold() {
  put_back();
  while (handlers_putting_back.load() != 0) std::this_thread::yield();
  held_by(holder_).out_at_once.reset();
}

int ConsoleHold::fd() const { return held_by(holder_).fd; }

const termios& ConsoleHold::saved() const { return held_by(holder_).saved; }

bool ConsoleHold::put_back_by_signal() const { return held_by(holder_).by_signal.load(); }

bool ConsoleHold::put_back(ConsoleHolder holder) {
  HeldConsole& console = held_by(holder);
  if (console.held.load() != Held::Yes) return false;
  // An ending signal during it ends the program once the console is back (or by the backstop).
  const EndingWindow giving_back;
  return put_back_console(console, PutBy::Holder);
}

bool ConsoleHold::held(ConsoleHolder holder) { return held_by(holder).held.load() != Held::No; }

EndingWindow::EndingWindow() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  pthread_sigmask(SIG_BLOCK, &ending, &before_);
  windows_open.fetch_add(1);
  if (program_ending.load()) {
    // The consoles may be back already, the children killed: nothing starts after that.
    close_window(before_);
    for (;;) ::pause();
  }
}

EndingWindow::~EndingWindow() { close_window(before_); }

void posix::wait_for_interrupt_handlers() {
  while (interrupt_handlers.load() != 0) std::this_thread::yield();
}

void posix::take_pending_sigint() {
  if (const int fd = sigint_fd.load(); fd >= 0) {
    const std::lock_guard lock(sigint_mutex);
    take_waiting_sigints_locked(fd);
  } else {
    // Each thread takes SIGINT by the handler: one that waits for this thread or the process is
    // taken here as the handler would take it; one a handler has begun on is waited for below.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    siginfo_t info{};
    const timespec now{};
    if (sigtimedwait(&only, &info, &now) == SIGINT) take_sigint(info);
  }
  // A thread that did not block SIGINT (one started before the program took it on one thread)
  // may have taken one by its handler.
  wait_for_interrupt_handlers();
}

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

void take_sigint_on_one_thread() {
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  static pid_t taken_in = 0;  // a copy of the process made by fork() has no such thread
  if (taken_in == ::getpid()) return;
  install_ending_signal_handlers();
  // Only while SIGINT is ours: one ignored stays ignored, one handled by another stays theirs.
  struct sigaction now {};
  if (sigaction(SIGINT, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) == 0 ||
      now.sa_sigaction != end_on_signal) {
    return;
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGINT);
  const int fd = ::signalfd(-1, &only, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return;  // each thread takes it by the handler, as before
  sigset_t before;
  // Before the thread starts, which then blocks it too: from here on the kernel keeps every
  // SIGINT for the process, and a read of the descriptor takes it.
  pthread_sigmask(SIG_BLOCK, &only, &before);
  try {
    std::thread([fd] {
      for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) continue;  // EINTR, or no memory for now
        const std::lock_guard taking(sigint_mutex);
        take_waiting_sigints_locked(fd);
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(fd);
    return;
  }
  sigint_fd.store(fd);
  taken_in = ::getpid();
}

void install_ending_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(kill_at_exit); });
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  for (const int signal_number : kEndingSignals) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) != 0) continue;
    // Ignored (nohup, a background job), or handled already (by this or by whoever handed it on).
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_sigaction = end_on_signal;
    sigfillset(&action.sa_mask);
    // Only a watched SIGINT returns, and should disturb no wait.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(signal_number, &action, nullptr);
  }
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
