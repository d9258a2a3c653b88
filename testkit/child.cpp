/*
 * Runs test bodies in forked children and gives those children small helpers. A body's text
 * travels back over a pipe, and the child's exit status decides whether that text is believed. The
 * file size limit is set inside the child, so the test process keeps its own.
 */
#include "testkit/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "os/console.h"
#include "os/console_out.h"

namespace zorvi::testkit {

std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: pipe";
  const pid_t child = ::fork();
  if (child < 0) return "child failed: fork";
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (...) {
      // The child still exits with 0 after this, so the parent returns this text rather than "it
      // died".
      out = "child failed: an exception";
    }
    (void)os::write_shown(fds[1], out);  // a pipe: byte-exact
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read before waiting: a child with more text than the pipe holds blocks until someone reads,
  // and waitpid would then never return. The read ends because the parent has closed its own
  // writing end.
  const std::string got = os::read_to_end(fds[0]).value_or(std::string());
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: it died";
  return got;
}

std::string run_with_file_size_limit(rlim_t limit, const std::function<std::string()>& body) {
  return run_in_child([&]() -> std::string {
    const rlimit fsize{limit, limit};
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) {
      return "child failed: cannot limit the file size";
    }
    return body();
  });
}

void end_if_hung(std::chrono::milliseconds limit, int code) {
  std::thread([limit, code] {
    std::this_thread::sleep_for(limit);
    // Ends the whole process from the detached thread without running destructors or exit
    // handlers, which a hung thread could block.
    std::_Exit(code);
  }).detach();
}

void reset_signals_for_exec() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    (void)::sigaction(signal_number, &fallback, nullptr);  // SIGKILL, SIGSTOP: refused, default
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void send_byte(int fd) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

void await_byte(int fd) {
  char byte;
  // Only an interrupted read is repeated. End of input also ends the wait, so closing the last
  // writing end releases the reader.
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace zorvi::testkit
