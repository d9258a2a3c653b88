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

// A stretch that an ending signal must not cut short: from before a child is spawned until its
// group is registered (or the child is never killed with the program), and a holder's change of
// the console (ConsoleSwitch: the change would land after the console was put back). An ending
// signal that comes while a window is open does not end the program in its handler, which may
// have interrupted a thread holding what the window needs (the allocator's lock): it returns, and
// the last window to close ends the program. Should none close, the program ends after
// `ending_signal_hooks.most_deferred` all the same. The ending signals are blocked on a window's
// thread while it is open. A window opened once the program is ending never returns: nothing
// starts after the children were killed and the consoles put back.
void open_ending_window(sigset_t& before);
void close_ending_window(const sigset_t& before);

class EndingWindow {
 public:
  EndingWindow() { open_ending_window(before_); }
  ~EndingWindow() { close_ending_window(before_); }
  EndingWindow(const EndingWindow&) = delete;
  EndingWindow& operator=(const EndingWindow&) = delete;

 private:
  sigset_t before_{};
};

// Where tests widen the races between an ending signal and the windows it must not cut, each
// called when set (tests set them before any signal can come; the handler's are called in it).
struct EndingSignalHooks {
  void (*in_switch)() = nullptr;       // a console held, before its holder changes it
  void (*spawned)(int pid) = nullptr;  // a child spawned, before its group is registered
  void (*defers_ending)() = nullptr;   // a handler left the ending to an open window
  void (*after_put_back)() = nullptr;  // the consoles put back, before the end
  // How long an ending waits for the windows open at most (well within the 2 s a person waits).
  std::chrono::milliseconds most_deferred{1000};
};
inline EndingSignalHooks ending_signal_hooks;

}  // namespace zorvi::os::posix
