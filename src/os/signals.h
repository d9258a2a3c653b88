// Process-wide signal set-up.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

struct termios;

namespace zorvi::os {

// Ignores SIGPIPE for the whole process, so that writing to a pipe or socket whose reader is
// gone fails with EPIPE instead of killing the program. The program calls this once at start
// (tests that write to pipes call it too); children get the default disposition back.
void ignore_sigpipe();

// Ignores SIGXFSZ for the whole process, so that a write past the file-size limit fails with
// EFBIG, which the writer takes back, instead of killing the program with half a line written.
// Called once at start; children get the default disposition back.
void ignore_file_size_signal();

// Makes the signals that end the program (SIGHUP, SIGINT, SIGQUIT, SIGTERM) first kill its
// children and their groups (os/child_groups.h) and put back every console held (ConsoleHold),
// then end the program as the signal would have. The program's exit kills the children too. These
// are the only handlers of those signals: whatever must be undone as the program ends is held, not
// handled. A signal that is ignored stays ignored. The program calls this once at start; later
// calls put back only a handler that the default has replaced since (a child process of a test,
// say). Whoever installs a handler of their own for these signals hands them on to the one that was
// there.
void install_ending_signal_handlers();

// Takes SIGINT on one thread of its own from here on, through a descriptor read under a lock, so
// that a read of keys that must come after every SIGINT sent before it (a console switched to raw
// mode) sees each one counted first, whatever thread the kernel would have handed it to and
// however late that thread would have run its handler. Blocks SIGINT in the calling thread and so
// in every thread started from it later: the program calls this first thing, before any thread
// starts (children get every signal unblocked as they are spawned). Installs the ending-signal
// handlers; SIGINT ends the program, is counted by a watch or is ignored as before, within the
// same time. Does nothing where SIGINT is ignored or handled by another.
void take_sigint_on_one_thread();

// Who changes the console for a while: at most one of each at a time.
enum class ConsoleHolder : std::uint8_t {
  Screen,  // the raw mode of a screen (TerminalGuard)
  Read,    // the settings of a read of lines (os/console.h)
  Editor,  // the raw mode of a line editor
};

// What a SIGINT that an interrupt watch takes does to a console held.
enum class AtWatchedInterrupt : std::uint8_t {
  Stays,    // nothing: it is counted, and the holder reads on
  PutBack,  // the console is put back as at an ending signal, and the holder's reads end
};

// The console as one holder changed it, so that the ending signals' handlers put it back before
// the program ends (install_ending_signal_handlers, which this calls): the saved settings of the
// terminal, and bytes that turn off the modes the holder turned on. Consoles held at once are put
// back the last one first. A signal that the process survives (a watched SIGINT, with
// AtWatchedInterrupt::PutBack) writes a byte to `wake_fd` after putting the console back, so that
// a read that waits wakes and sees put_back_by_signal.
class ConsoleHold {
 public:
  struct Undo {
    int out_fd = -1;         // where `leave` is written
    std::string_view leave;  // at most kMostLeaveBytes
    AtWatchedInterrupt at_interrupt = AtWatchedInterrupt::Stays;
    int wake_fd = -1;  // none: -1
  };
  static constexpr std::size_t kMostLeaveBytes = 128;

  // Holds the terminal `fd`, whose settings were `saved` before the holder changes them (which it
  // does after this): from here on a signal that ends the program puts them back.
  ConsoleHold(ConsoleHolder holder, int fd, const ::termios& saved, const Undo& undo);
  // Puts the console back unless that is done, then lets it go once no handler uses it.
  ~ConsoleHold();
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;

  int fd() const;
  const ::termios& saved() const;
  // Whether a signal put the console back (and the process survived it).
  bool put_back_by_signal() const;
  void put_back() { put_back(holder_); }

  // Puts back the console `holder` holds, unless it holds none or that is done (by a call or a
  // signal): the saved settings go back, then `leave` (a signal's handler writes only what the
  // terminal takes at once, through a description of the terminal of its own that never waits).
  // The console counts as held until its settings are back. A window (EndingWindow): an ending
  // signal meanwhile ends the program once the console is back, or by the backstop, which puts the
  // settings back itself when they are not yet. True when this put it back. From any thread;
  // async-signal-safe.
  static bool put_back(ConsoleHolder holder);
  // Whether `holder` holds the console, not put back yet.
  static bool held(ConsoleHolder holder);

 private:
  ConsoleHolder holder_;
};

// A stretch that an ending signal must not cut short: a holder's change of the console, from
// before it holds the console to after the change (or the change would land after the console was
// put back); the holder's own give-back of the console. An ending signal that comes while a window
// is open does not end the program in its handler, which may have interrupted a thread holding
// what the window needs (the allocator's lock): it returns, and the last window to close ends the
// program. While a window lives, the ending signals are blocked on its thread. Made once the
// program is ending, it never returns: nothing starts after the children were killed and the
// consoles put back. Keep it short: the program's end waits for a window a second at most, then
// ends all the same.
class EndingWindow {
 public:
  EndingWindow();
  ~EndingWindow();
  EndingWindow(const EndingWindow&) = delete;
  EndingWindow& operator=(const EndingWindow&) = delete;

 private:
  ::sigset_t before_{};
};

// While a watch lives, SIGINT does not end the program: each one is counted instead. For a
// console that sends Ctrl-C as SIGINT (the inline screen outside raw mode) while Ctrl-C means
// "stop this" rather than "leave".
//
// At most one watch lives at a time per process, and its owner holds it for as long as SIGINT
// must not end the program (the inline session: from its open to its close), so that there is no
// moment without one. Whoever needs to know of an interrupt does not make a watch of its own: it
// notes `count()` and waits for the count to pass it, so "a Ctrl-C since then" is a comparison
// and any number of waiters see every interrupt. Making a second watch while one lives is a
// broken invariant (std::logic_error).
class InterruptWatch {
 public:
  // Installs the ending-signal handlers when they are not in place yet. Interrupts that came
  // before the watch began do not count. Without the resources to wake waiters (no pipe, no
  // thread, no descriptor for that thread to wait on) the watch takes nothing, and SIGINT ends the
  // program as it would without one.
  InterruptWatch();
  // SIGINT ends the program again from here on.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The interrupts taken since the watch began.
  std::uint64_t count() const;
  // Counts the Ctrl-C that came as keys rather than SIGINT (typed while the console was in raw
  // mode, and read by no one as keys) as interrupts taken now: waiters see them as they see a
  // SIGINT. `take_keys` takes them out of the keys not yet read and answers how many it took. A
  // watch that takes nothing does not call it: the keys stay for the next read, as a Ctrl-C that
  // nothing counts must not vanish.
  void count_typed(const std::function<std::uint64_t()>& take_keys);
  // Waits until more than `seen` interrupts have come and answers their count; throws
  // base::Cancelled when the current task is stopped first. Any number of tasks may wait at once.
  std::uint64_t wait_past(std::uint64_t seen);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorvi::os
