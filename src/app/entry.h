// The program's entry: runs the dispatcher once and turns its one result into the exit code.
//
//   0    the command succeeded, or help or version was printed
//   1    the command failed: "zorvi: {error}" on standard error
//   2    the command line could not be read: the parser's message on standard error
//   101  an exception escaped (a broken invariant): see os/panic.h; or a task of the program
//        crashed (base/sync/task.h) and the command would otherwise have ended with 0
//
// Before the dispatcher runs, main only puts the null device on closed standard descriptors
// (os/standard_streams.h), ignores SIGPIPE and installs the ending-signal handlers; no logging is
// set up. Everything the commands print goes through one os::ConsoleOut on standard output
// (neutralised on a terminal, exact on a pipe); when a write to it failed, the run fails too
// ("zorvi: cannot write to standard output: {reason}", 1), whatever the command answered; a
// reader that closed the pipe gets the 1 without the line (as quiet as a SIGPIPE death). A
// failed command ends the process at once after its error line: standard output is flushed, but
// no destructor runs and no background work is waited for.
#pragma once

#include <string>

#include "platform/client_error.h"

namespace zorvi::app {

inline constexpr int kFailureExitCode = 1;

// Runs the program over main's arguments and answers the exit code (a failed command does not
// return: see above).
int run_main(int argc, char** argv);

// "zorvi: {error}" and a line feed. With `terminal` (standard error is a terminal), control
// characters of the text, which may come from a server, are neutralised; otherwise it stays
// byte-exact.
std::string error_line(const platform::ClientError& error, bool terminal);

}  // namespace zorvi::app
