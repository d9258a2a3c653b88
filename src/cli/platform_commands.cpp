/*
 * Declares the sub-verbs and arguments of the `budget`, `tokens` and `config` entries, and turns
 * the matches of a parsed command line into one typed record per entry. The two halves meet only
 * through strings: augment_subcommands pushes verb names and argument ids, and from_arg_matches
 * compares the chosen name and reads by the same ids. A name or id changed in one half must change
 * in the other, and the compiler will not notice a mismatch. Errors come back in the CliResult.
 */
#include "cli/platform_commands.h"

#include <utility>

namespace zorvi::cli {

namespace {

// Sets no long_name, so the value is given by position rather than behind an option.
Arg required_text(std::string id, std::string value_name) {
  return Arg{.id = std::move(id), .value_name = std::move(value_name), .required = true};
}

// A required value that names one thing in a request's path: never empty.
Arg required_name(std::string id, std::string value_name) {
  Arg arg = required_text(std::move(id), std::move(value_name));
  // convert_value refuses an empty string, "." and ".." for this kind; as a path segment each of
  // them would make the request point at something else.
  arg.kind = ValueKind::Name;
  return arg;
}

}  // namespace

// Takes the command by value and returns it, so that augment_subcommands can wrap a freshly built
// `set` in the call.
Command BudgetCommand::Set::augment_args(Command verb) {
  verb.args.push_back(
      Arg{.id = "amount",
          .value_name = "AMOUNT",
          .help = "Monthly budget amount. Omit with `--unlimited` to remove the cap",
          .required = true,
          .required_unless_present = {"unlimited"}});
  verb.args.push_back(Arg{
      .id = "currency", .long_name = "currency", .value_name = "CURRENCY", .default_value = "USD"});
  verb.args.push_back(Arg{
      .id = "hard_cap", .long_name = "hard-cap", .kind = ValueKind::Flag, .default_value = "true"});
  verb.args.push_back(Arg{.id = "unlimited", .long_name = "unlimited", .kind = ValueKind::Flag});
  return verb;
}

CliResult<BudgetCommand::Set> BudgetCommand::Set::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  // The amount is read as optional although it is declared required, because `--unlimited` lets it
  // be missing. The currency can be read as required because its default fills the gap. Braces
  // evaluate from left to right, so the reads follow the field order of Set.
  Set set{read.optional<std::string>("amount"), read.required<std::string>("currency"),
          read.required<bool>("hard_cap"), read.required<bool>("unlimited")};
  return read.finish(std::move(set));
}

Command BudgetCommand::augment_subcommands(Command entry) {
  entry.subcommands.push_back(Command{.name = "show", .about = "Show the current monthly budget"});
  entry.subcommands.push_back(
      Set::augment_args(Command{.name = "set", .about = "Set or clear the monthly budget"}));
  return entry;
}

CliResult<BudgetCommand> BudgetCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Both names refer into `chosen`, which has to outlive the reads made through `sub`.
  auto& [name, sub] = *chosen;
  if (name == "show") return BudgetCommand{Show{}};
  if (name == "set") {
    auto set = Set::from_arg_matches(sub);
    if (!set) return std::unexpected(std::move(set.error()));
    return BudgetCommand{std::move(*set)};
  }
  // Reached when a verb was declared on the entry but has no branch above.
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

Command TokensCommand::augment_subcommands(Command entry) {
  entry.subcommands.push_back(
      Command{.name = "list", .about = "List the personal access tokens on this account"});
  entry.subcommands.push_back(Command{.name = "issue",
                                      .about = "Issue a new personal access token",
                                      .args = {required_text("name", "NAME")}});
  // The id is a Name while the name given to `issue` is plain required text, so only the id goes
  // through the checks for path segments.
  entry.subcommands.push_back(Command{.name = "revoke",
                                      .about = "Revoke a personal access token by id",
                                      .args = {required_name("id", "ID")}});
  return entry;
}

CliResult<TokensCommand> TokensCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto& [name, sub] = *chosen;
  FieldReader read(sub);
  if (name == "list") return TokensCommand{List{}};
  // The record, and with it the read, is complete before finish runs, so finish can answer for
  // that read. `list` reads nothing and skips finish.
  if (name == "issue") return read.finish(TokensCommand{Issue{read.required<std::string>("name")}});
  if (name == "revoke") return read.finish(TokensCommand{Revoke{read.required<std::string>("id")}});
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

Command ConfigCommand::augment_subcommands(Command entry) {
  entry.subcommands.push_back(Command{
      .name = "show", .about = "Print the persisted CLI config (path + server + auth state)"});
  entry.subcommands.push_back(
      Command{.name = "set",
              .about = "Set a persisted config key. Keys: `server`",
              .args = {required_text("key", "KEY"), required_text("value", "VALUE")}});
  entry.subcommands.push_back(Command{.name = "clear", .about = "Erase the config file"});
  return entry;
}

CliResult<ConfigCommand> ConfigCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto& [name, sub] = *chosen;
  FieldReader read(sub);
  if (name == "show") return ConfigCommand{Show{}};
  if (name == "set") {
    // Key and value are both strings, so swapping the two reads would still compile; their order
    // must match the fields of Set.
    Set set{read.required<std::string>("key"), read.required<std::string>("value")};
    return read.finish(ConfigCommand{std::move(set)});
  }
  if (name == "clear") return ConfigCommand{Clear{}};
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

}  // namespace zorvi::cli
