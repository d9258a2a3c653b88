// Process-wide signal set-up.
#pragma once

#include <memory>

namespace zorvi::os {

// Ignores SIGPIPE for the whole process, so that writing to a pipe or socket whose reader is
// gone fails with EPIPE instead of killing the program. The program calls this once at start
// (tests that write to pipes call it too); children get the default disposition back.
void ignore_sigpipe();

// Makes the signals that end the program (SIGHUP, SIGINT, SIGQUIT, SIGTERM) first kill the
// process groups of its children (os/child_groups.h) and give the console back (when the program
// holds it), then end the program as the signal would have. The program's exit kills them too.
// A signal that was ignored when the program started stays ignored. The program calls this once
// at start; later calls change nothing. Whoever installs a handler of its own for these signals
// hands them on to the one that was there.
void install_ending_signal_handlers();

// While a watch lives, SIGINT does not end the program: each one wakes `wait` instead. For a
// console that sends Ctrl-C as SIGINT (the inline screen outside raw mode) while Ctrl-C means
// "stop this" rather than "leave". One watch at a time per process.
class InterruptWatch {
 public:
  // Installs the ending-signal handlers when they are not in place yet. Interrupts that came
  // before the watch began do not count.
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Waits for the next SIGINT; throws base::Cancelled when the current task is stopped first.
  void wait();

 private:
  struct Pipe;
  std::unique_ptr<Pipe> pipe_;
};

}  // namespace zorvi::os
