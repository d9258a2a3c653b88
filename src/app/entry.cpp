#include "app/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/dispatch.h"
#include "base/sync/task.h"
#include "os/child_groups.h"
#include "os/console.h"
#include "os/console_out.h"
#include "os/panic.h"
#include "platform/console.h"

namespace zorvi::app {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Standard output, for the whole run: everything the commands print goes through it.
os::ConsoleOut& standard_output() {
  static os::ConsoleOut out(STDOUT_FILENO);
  return out;
}

// A reader that went away (`| head`) is no news to the person who closed it: the run fails
// quietly, as a SIGPIPE death at the failed write would have, whatever the command answered.
void end_quietly_on_a_closed_pipe() {
  auto done = standard_output().finish();
  if (!done && done.error() == std::errc::broken_pipe) {
    os::kill_children();
    std::_Exit(kFailureExitCode);
  }
}

[[noreturn]] void fail(const platform::ClientError& error) {
  end_quietly_on_a_closed_pipe();
  write_all(STDERR_FILENO, error_line(error, os::is_terminal(STDERR_FILENO)));
  std::fflush(stdout);
  os::kill_children();
  std::_Exit(kFailureExitCode);
}

// Standard output written out; a write that failed on the way (a full disk, a closed pipe) fails
// the run, since what the command printed (a token shown once, for one) was lost.
void finish_output() {
  if (standard_output().finish()) return;
  fail(platform::output_failed(standard_output()));
}

// A command that ended well still fails when a task of the program crashed on the way: what it
// did may be cut short (a screen that crashed ends the session as if its person had left).
int ended(int status) {
  return status == 0 && base::a_task_crashed() ? os::kPanicExitCode : status;
}

// The parser's own end: its text on the stream it names, then its status.
int parser_exit(const cli::Exit& exit) {
  if (exit.stream == cli::Stream::Stdout) {
    standard_output() << exit.text;
    finish_output();
  } else {
    finish_output();
    write_all(STDERR_FILENO, exit.text);
  }
  return ended(exit.status);
}

}  // namespace

std::string error_line(const platform::ClientError& error, bool terminal) {
  return "zorvi: " + os::for_terminal(error.display(), terminal) + "\n";
}

int run_main(int argc, char** argv) {
  os::install_terminate_handler();
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = dispatch(args, standard_output());
    if (result) {
      finish_output();
      return ended(0);
    }
    if (const auto* exit = std::get_if<cli::Exit>(&result.error())) return parser_exit(*exit);
    fail(std::get<platform::ClientError>(result.error()));
  } catch (const std::exception& e) {
    os::panic(e.what());
  } catch (...) {
    os::panic("unknown exception");
  }
}

}  // namespace zorvi::app
