// `zorvi config show|set|clear`: the configuration file of this computer.
//
// `show` and `set` work on the configuration the dispatcher loaded; `clear` never reads the file
// (so it also removes a file that cannot be read). `show` tells the stored server from this run's
// `--server` and never prints the token.
#pragma once

#include "app/run_context.h"
#include "cli/platform_commands.h"
#include "platform/client_error.h"

namespace zorvi::app {

platform::ClientResult<void> run_config(const cli::ConfigCommand& command, RunContext& context);

}  // namespace zorvi::app
