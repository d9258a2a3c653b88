// What the handlers of this folder that see an ending signal share (not an interface: nothing
// outside src/os includes it).
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <csignal>

namespace zorvi::os::posix {

// The signals that end the program unless handled. Each has one handler (os/signals.h), which
// puts back every console held, then ends the program as the signal would.
inline constexpr std::array<int, 4> kEndingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// True when an InterruptWatch took this SIGINT: it then does not end the program, and the handler
// returns at once. Async-signal-safe.
bool take_interrupt() noexcept;

// Tells the lines a LineKeys keeps of a SIGINT or SIGTSTP as it is taken: one that the terminal
// sent (Ctrl-C, Ctrl-Z) has made it drop its input unless it keeps it (`noflsh`), and those lines
// go the same way. Called by the one handler of each, and where a SIGINT is taken without one.
// Async-signal-safe.
void note_terminal_signal(const siginfo_t& info) noexcept;
// Returns once no SIGINT handler is under way on any other thread: every SIGINT a thread has
// taken so far is counted.
void wait_for_interrupt_handlers();
// Counts every SIGINT sent so far before this thread reads on: one taken by no thread yet is taken
// here, as the process-wide handler would take it, and one that a handler on another thread has
// begun on is waited for. Where SIGINT is taken on one thread (take_sigint_on_one_thread) that
// holds by construction: the signals waiting are read and counted under the lock that thread reads
// them under. Elsewhere a handler on another thread that has not taken its first step yet might
// only count its SIGINT after this.
void take_pending_sigint();

// Where tests widen the races between an ending signal and the windows it must not cut, each
// called when set (tests set them before any signal can come; the handler's are called in it).
struct EndingSignalHooks {
  void (*in_switch)() = nullptr;       // a console held, before its holder changes it
  void (*spawning)() = nullptr;        // a spawner registered, before its posix_spawn
  void (*spawned)(int pid) = nullptr;  // posix_spawn returned, before the pid is registered
  void (*spawners_read)() = nullptr;   // the ending read every spawner, before it may look again
  void (*defers_ending)() = nullptr;   // a handler left the ending to an open window
  void (*putting_back)() = nullptr;    // a console's give-back begun, before its settings go back
  void (*leaving)() = nullptr;         // a signal put the settings back, before the leave bytes
  void (*after_put_back)() = nullptr;  // the consoles put back, before the end
  void (*backstop)() = nullptr;        // the backstop came, before it does anything
  void (*sigint_read)() = nullptr;     // a SIGINT taken on one thread read, before it is counted
  // How long an ending waits at most for the windows open (well within the 2 s a person waits).
  std::chrono::milliseconds most_deferred{1000};
  // How long an ending looks at most for the child of a spawn under way that has not made it yet
  // (a spawning thread not scheduled between its check for the end and its clone).
  std::chrono::milliseconds most_spawn_wait{250};
};
inline EndingSignalHooks ending_signal_hooks;

}  // namespace zorvi::os::posix
