// The sub-verbs of `zorvi mcp`: look at an MCP server's tools, or call one by hand.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

struct McpCommand {
  // `mcp inspect SERVER`: connect, list the tools and audit each definition.
  struct Inspect {
    std::string server;  // an http(s):// endpoint, or a command line run over stdio
    bool operator==(const Inspect&) const = default;
  };
  // `mcp call SERVER TOOL [ARGUMENTS]`: call one tool and print its raw result.
  struct Call {
    std::string server;
    std::string tool;
    std::optional<std::string> arguments;  // a JSON object as text; the caller uses {} when absent
    bool operator==(const Call&) const = default;
  };

  std::variant<Inspect, Call> value{};

  // Adds `inspect` and `call` to the `mcp` entry.
  static Command augment_subcommands(Command entry);
  // Reads the `mcp` entry's matches.
  static CliResult<McpCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const McpCommand&) const = default;
};

}  // namespace zorvi::cli
