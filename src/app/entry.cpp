#include "app/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "base/text/terminal_safe.h"
#include "os/console.h"
#include "os/panic.h"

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

// The parser's own end: its text on the stream it names, then its status.
int parser_exit(const cli::Exit& exit) {
  if (exit.stream == cli::Stream::Stdout) {
    std::cout << exit.text << std::flush;
  } else {
    std::cout.flush();
    write_all(STDERR_FILENO, exit.text);
  }
  return exit.status;
}

[[noreturn]] void fail(const platform::ClientError& error) {
  std::cout.flush();
  write_all(STDERR_FILENO, error_line(error, os::is_terminal(STDERR_FILENO)));
  std::fflush(stdout);
  std::_Exit(kFailureExitCode);
}

}  // namespace

std::string error_line(const platform::ClientError& error, bool terminal) {
  const std::string text = error.display();
  return "zorvi: " + (terminal ? base::text::neutralize_controls(text) : text) + "\n";
}

int run_main(int argc, char** argv) {
  os::install_terminate_handler();
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = dispatch(args, std::cout);
    std::cout.flush();
    if (result) return 0;
    if (const auto* exit = std::get_if<cli::Exit>(&result.error())) return parser_exit(*exit);
    fail(std::get<platform::ClientError>(result.error()));
  } catch (const std::exception& e) {
    os::panic(e.what());
  } catch (...) {
    os::panic("unknown exception");
  }
}

}  // namespace zorvi::app
