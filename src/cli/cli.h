// The whole command line of `zorvi`: the root command with its global options, the verbs in
// their fixed order, and the records the dispatcher runs.
//
// The dispatcher calls `read_command_line` once with the process arguments. It gets either the
// parsed `Cli`, or an `Exit` to print and end with: help and version (status 0, stdout), usage
// errors and a group entry given alone (status 2, stderr). A `Cli` without a command runs as
// `zorvi code` with no model.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/account_commands.h"
#include "cli/arg_matches.h"
#include "cli/command.h"
#include "cli/help.h"
#include "cli/mcp_command.h"
#include "cli/model_command.h"
#include "cli/parser.h"
#include "cli/platform_commands.h"
#include "cli/policy_command.h"
#include "cli/session_commands.h"

namespace zorvi::cli {

// One value per verb, in the order of the root's help and the dispatcher's handlers.
struct Commands {
  std::variant<Code, Acp, McpCommand, PolicyCommand, Attach, Chat, Prompt, Login, Register, Whoami,
               Logout, Models, Catalog, Usage, Feedback, BudgetCommand, TokensCommand,
               ConfigCommand, ModelCommand, Completion>
      value;

  // True exactly for the verb names, compared byte for byte.
  static bool has_subcommand(std::string_view name);
  // Appends the verbs, in order, to the root command.
  static Command augment_subcommands(Command root);
  // Reads the chosen verb out of the root's matches.
  static CliResult<Commands> from_arg_matches(ArgMatches& matches);
  bool operator==(const Commands&) const = default;
};

struct Cli {
  std::optional<std::string> server{};  // replaces the configured server for this run only
  bool json = false;                    // list and show commands print JSON where they can
  bool remote = false;  // one session with no terminal, its start read from standard input
  std::optional<Commands> command{};  // none: `code` with no model

  // The complete, finalized command tree (named `command` in the grammar's own terms; renamed
  // because the field above holds that name).
  static Command command_tree();
  // Declares the root's options and verbs, its about and its version on `root`.
  static Command augment_args(Command root);
  static CliResult<Cli> from_arg_matches(ArgMatches& matches);
  bool operator==(const Cli&) const = default;
};

// Parses the process arguments (without the program name) and reads them into `Cli`. A failure
// of the reading step is rendered against a fresh tree and ends with status 2 like a usage error.
std::expected<Cli, Exit> read_command_line(std::span<const std::string> args,
                                           const HelpLayout& layout = {});

}  // namespace zorvi::cli
