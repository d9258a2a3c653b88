// Test helper: a command line read by the real parser into the `model` or `policy` record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/cli.h"

namespace zorvi::admin {

// `zorvi args…` read as the command `T`; a line that does not read is a test failure.
template <class T>
T parse_command(std::vector<std::string> args) {
  auto cli = cli::read_command_line(args);
  if (!cli || !cli->command || !std::holds_alternative<T>(cli->command->value)) {
    ADD_FAILURE() << "command line not read: " << args.front() << " " << args.back();
    return T{};
  }
  return std::get<T>(cli->command->value);
}

}  // namespace zorvi::admin
