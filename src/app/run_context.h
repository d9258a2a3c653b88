// What the dispatcher lends to the command it runs, for the whole run.
#pragma once

#include <unistd.h>

#include <ostream>
#include <string>

#include "os/console.h"
#include "platform/config.h"
#include "platform/console.h"

namespace zorvi::app {

struct RunContext {
  // Loaded once (or the defaults for the commands that do not read the file). Only a sign-in,
  // `logout` and `config` change it, and they save it themselves.
  platform::CliConfig& config;
  // The server of this run: `--server` when given, else the configuration's `server_url`. The
  // override reaches the configuration record only with a sign-in (login, register, or the one a
  // command starts itself), which saves the server together with the token it issued.
  std::string server;
  // `--json`; only whoami, models, usage and feedback look at it.
  bool json = false;
  // Standard output in the program; a string stream in tests.
  std::ostream& out;
  // Where the person's answers to prompts come from: standard input in the program.
  int input = os::kStandardInput;
  // The descriptor behind `out`, for asking whether it is a terminal.
  int output = STDOUT_FILENO;

  platform::Console console() const { return {input, &out}; }
};

}  // namespace zorvi::app
