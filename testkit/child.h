// Running a piece of a test in a forked child, for what must not touch the test process itself:
// a limit set on the process, a change of user.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>

namespace zorvi::testkit {

// Runs `body` in a forked child and returns the text it returned; "child failed: …" when it
// throws or dies.
std::string run_in_child(const std::function<std::string()>& body);

// Runs `body` (run_in_child) with the child's files unable to grow past `limit` bytes
// (RLIMIT_FSIZE), as a full disk would stop them: a write that would cross the limit takes what
// fits, and the next one fails with EFBIG. SIGXFSZ is ignored in the child, so that it is that
// failure and not the end of the child.
std::string run_with_file_size_limit(rlim_t limit, const std::function<std::string()>& body);

// For a test's child process (a death test's): ends it with `code` once `limit` has passed, so
// that a child that hangs fails its test instead of holding the suite.
void end_if_hung(std::chrono::milliseconds limit, int code);

// In a forked child about to run a program: every signal's action back to the default and none
// blocked, as a shell starts a job, whatever the test process ignores (a SIGHUP ignored by the
// shell that started the tests) or blocks. Async-signal-safe.
void reset_signals_for_exec();

// Where a test's threads or processes tell each other where they are: one byte on a pipe.
// `send_byte` writes it; `await_byte` waits for it however long that takes, as a thread waits for
// a lock. Both async-signal-safe.
void send_byte(int fd);
void await_byte(int fd);

}  // namespace zorvi::testkit
