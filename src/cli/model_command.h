// The `zorvi model` command tree: the registered model versions a serving host may load, the
// registry's list of models outside providers serve, checks, promotion and GPU slots. Its fourteen
// verbs, and the `plan` and `external` groups among them, each require a verb and show their help
// when nothing follows them. The model handler of the administration commands receives the
// `ModelCommand` value; which verbs it serves through the portal is its business.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/arg_matches.h"
#include "cli/command.h"
#include "cli/model_args.h"

namespace zorvi::cli {

// `zorvi model plan add|remove`: what a change would need from, or free in, our code.
struct PlanCommand {
  // `model plan add NAME SOURCE`.
  struct Add {
    std::string name;
    std::string source;  // written as for `model add`
    bool operator==(const Add&) const = default;
  };

  std::variant<Add, RemoveArgs> value{};

  // Adds `add` and `remove` to the `plan` entry.
  static Command augment_subcommands(Command entry);
  static CliResult<PlanCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const PlanCommand&) const = default;
};

// `zorvi model external add|list|remove`: models outside providers serve through their APIs.
struct ExternalCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  // `model external remove PROVIDER MODEL_ID`.
  struct Remove {
    std::string provider;
    std::string model_id;
    bool operator==(const Remove&) const = default;
  };

  std::variant<ExternalAddArgs, List, Remove> value{};

  // Adds `add`, `list` and `remove` to the `external` entry.
  static Command augment_subcommands(Command entry);
  static CliResult<ExternalCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const ExternalCommand&) const = default;
};

struct ModelCommand {
  // `model list [--task TASK]`: every registered weight file, or the versions that can do TASK.
  struct List {
    std::optional<std::string> task;
    bool operator==(const List&) const = default;
  };
  // `model hash SOURCE`: what `add` would register, registering nothing.
  struct Hash {
    std::string source;
    bool operator==(const Hash&) const = default;
  };
  struct Inventory {
    bool operator==(const Inventory&) const = default;
  };
  // `demote` and `promote` take the same arguments; the two types tell the verbs apart.
  struct Demote {
    PromoteArgs args;
    bool operator==(const Demote&) const = default;
  };
  struct Promote {
    PromoteArgs args;
    bool operator==(const Promote&) const = default;
  };
  struct Where {
    bool operator==(const Where&) const = default;
  };

  // One alternative per verb, in the order of the verbs in help: list, plan, external, hash, add,
  // remove, store, inventory, demote, reference, check, promote, where, run.
  std::variant<List, PlanCommand, ExternalCommand, Hash, AddArgs, RemoveArgs, StoreArgs, Inventory,
               Demote, ReferenceArgs, CheckArgs, Promote, Where, RunArgs>
      value{};

  // Adds the fourteen verbs to the `model` entry, which the root creates as a group.
  static Command augment_subcommands(Command entry);
  static CliResult<ModelCommand> from_arg_matches(ArgMatches& matches);
  bool operator==(const ModelCommand&) const = default;
};

}  // namespace zorvi::cli
