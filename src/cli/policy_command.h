// The sub-verbs of `zorvi policy`: see or change what the sandbox may touch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

struct PolicyCommand {
  struct Show {
    bool operator==(const Show&) const = default;
  };
  struct Diff {
    std::filesystem::path file;  // a policy in TOML
    bool operator==(const Diff&) const = default;
  };
  struct Set {
    std::filesystem::path file;
    bool operator==(const Set&) const = default;
  };
  struct History {
    bool operator==(const History&) const = default;
  };
  struct Suggest {
    std::optional<std::filesystem::path> workspace;  // this folder when absent
    bool propose;
    bool operator==(const Suggest&) const = default;
  };
  struct Proposals {
    bool operator==(const Proposals&) const = default;
  };
  struct Approve {
    std::string id;
    bool operator==(const Approve&) const = default;
  };
  struct Deny {
    std::string id;
    bool operator==(const Deny&) const = default;
  };

  std::variant<Show, Diff, Set, History, Suggest, Proposals, Approve, Deny> value{};

  // Adds the eight sub-verbs to the `policy` entry.
  static Command augment_subcommands(Command entry);
  // Reads the `policy` entry's matches.
  static CliResult<PolicyCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const PolicyCommand&) const = default;
};

}  // namespace zorvi::cli
