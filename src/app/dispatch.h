// The command dispatcher: turns the command line into exactly one command and runs it.
//
// Order of a run: read the command line (help, version and usage errors end the run there);
// with `--remote`, the placed session and nothing else; otherwise the command (none means `code`
// with no model), the configuration (read from the file, except for `mcp`, `completion` and
// `config clear`, which take the defaults so that they work with an unreadable file), the server
// of this run (`--server`, else the configured one), and the command's handler. Nothing is printed
// here on failure: the entry prints the error line.
#pragma once

#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "cli/cli.h"
#include "platform/client_error.h"

namespace zorvi::app {

// How a run ends when it does not succeed: the parser's own exit (help and version with status
// 0, usage errors with 2; the text goes to the stream it names), or the command's error.
using RunFailure = std::variant<cli::Exit, platform::ClientError>;

// Reads `args` (the process arguments without the program name) and runs the command; `out` is
// where the commands print (standard output in the program).
std::expected<void, RunFailure> dispatch(std::span<const std::string> args, std::ostream& out);

// Runs an already read command line.
platform::ClientResult<void> run_command(const cli::Cli& cli, std::ostream& out);

struct RunContext;

// `zorvi code` (and plain `zorvi`): the coding session in this folder. Also where `login` goes on
// after signing in on a terminal.
platform::ClientResult<void> run_code(const cli::Code& code, RunContext& context);

}  // namespace zorvi::app
