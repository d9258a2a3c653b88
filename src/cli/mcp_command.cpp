/*
 * Declares two verbs on a command entry and turns the parsed matches back into a typed value. The
 * ids given in augment_subcommands are the keys from_arg_matches reads by, so the two functions
 * must change together. The chosen verb's name selects the alternative to build, and
 * FieldReader::finish yields the result handed to the caller.
 */
#include "cli/mcp_command.h"

namespace zorvi::cli {

Command McpCommand::augment_subcommands(Command entry) {
  entry.subcommands.push_back(Command{
      .name = "inspect",
      .about = "Connect to a server, list its tools, and audit each definition",
      .args = {Arg{.id = "server",
                   .value_name = "SERVER",
                   .help = "The server: an `http(s)://` endpoint, or a command line run over stdio "
                           "(quote it, e.g. `\"npx -y @scope/server\"`)",
                   .required = true}},
  });
  entry.subcommands.push_back(Command{
      .name = "call",
      .about = "Call one tool and print its raw result",
      .args = {Arg{.id = "server",
                   .value_name = "SERVER",
                   .help = "The server, as for `inspect`",
                   .required = true},
               Arg{.id = "tool", .value_name = "TOOL", .help = "The tool's name", .required = true},
               Arg{.id = "arguments",
                   .value_name = "ARGUMENTS",
                   .help = "Its arguments as a JSON object; `{}` when omitted"}},
  });
  return entry;
}

CliResult<McpCommand> McpCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto& [name, sub] = *chosen;
  FieldReader read(sub);
  if (name == "inspect") {
    return read.finish(McpCommand{Inspect{read.required<std::string>("server")}});
  }
  if (name == "call") {
    // The values land by position, so their order must follow the members of Call: server, tool,
    // arguments. Swapping the first two would still compile, as both are strings.
    Call call{read.required<std::string>("server"), read.required<std::string>("tool"),
              read.optional<std::string>("arguments")};
    return read.finish(McpCommand{std::move(call)});
  }
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

}  // namespace zorvi::cli
