// Process-wide signal set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvi::os {

// Ignores SIGPIPE for the whole process, so that writing to a pipe or socket whose reader is
// gone fails with EPIPE instead of killing the program. The program calls this once at start
// (tests that write to pipes call it too); children get the default disposition back.
void ignore_sigpipe();

// Ignores SIGXFSZ for the whole process, so that a write past the file-size limit fails with
// EFBIG, which the writer takes back, instead of killing the program with half a line written.
// Called once at start; children get the default disposition back.
void ignore_file_size_signal();

// Makes the signals that end the program (SIGHUP, SIGINT, SIGQUIT, SIGTERM) first kill the
// process groups of its children (os/child_groups.h) and give the console back (when the program
// holds it), then end the program as the signal would have. The program's exit kills them too.
// A signal that was ignored when the program started stays ignored. The program calls this once
// at start; later calls change nothing. Whoever installs a handler of its own for these signals
// hands them on to the one that was there.
void install_ending_signal_handlers();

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
