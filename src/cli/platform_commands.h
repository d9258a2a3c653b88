// The sub-verbs of the `budget`, `tokens` and `config` entries and their argument records.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

// `zorvi budget show|set`: the account's monthly spending cap.
struct BudgetCommand {
  struct Show {
    bool operator==(const Show&) const = default;
  };
  // `budget set [AMOUNT]`: AMOUNT is required unless `--unlimited` is given; both may be given,
  // and then the cap is removed.
  struct Set {
    std::optional<std::string> amount;  // passed on as written
    std::string currency;               // "USD" when not given
    bool hard_cap;                      // true whether or not --hard-cap is given
    bool unlimited;

    static Command augment_args(Command verb);
    static CliResult<Set> from_arg_matches(ArgMatches& matches);
    bool operator==(const Set&) const = default;
  };

  std::variant<Show, Set> value{};

  static Command augment_subcommands(Command entry);
  static CliResult<BudgetCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const BudgetCommand&) const = default;
};

// `zorvi tokens list|issue|revoke`: personal access tokens.
struct TokensCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Issue {
    std::string name;
    bool operator==(const Issue&) const = default;
  };
  struct Revoke {
    std::string id;  // as `tokens list` shows it
    bool operator==(const Revoke&) const = default;
  };

  std::variant<List, Issue, Revoke> value{};

  static Command augment_subcommands(Command entry);
  static CliResult<TokensCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const TokensCommand&) const = default;
};

// `zorvi config show|set|clear`: the command line's own configuration file.
struct ConfigCommand {
  struct Show {
    bool operator==(const Show&) const = default;
  };
  // The key is not checked here: the handler knows the keys.
  struct Set {
    std::string key;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
  };

  std::variant<Show, Set, Clear> value{};

  static Command augment_subcommands(Command entry);
  static CliResult<ConfigCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const ConfigCommand&) const = default;
};

}  // namespace zorvi::cli
