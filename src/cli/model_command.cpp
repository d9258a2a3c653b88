/*
 * Assembles a tree of model verbs and maps a parsed command line to one typed alternative. The
 * augment_subcommands functions append verbs to an entry and nest the plan and external groups;
 * the from_arg_matches functions take the chosen verb's name and compare it with those same names.
 * Verbs with a record in model_args.h leave declaring and reading their arguments to it, while
 * smaller ones do both here. No verb is carried out here: the result is a value for the caller to
 * act on.
 */
#include "cli/model_command.h"

#include <utility>

namespace zorvi::cli {

namespace {

// Makes a command without arguments. `inventory` and `where` use it as it is; for others it is the
// base that a record's augment_args then fills.
Command verb(std::string name, std::string about) {
  return Command{.name = std::move(name), .about = std::move(about)};
}

// Has the same shape as the positional helper in model_args.cpp, which cannot be called from here
// because it sits in an unnamed namespace.
Arg required_text(std::string id, std::string value_name, std::string help) {
  return Arg{.id = std::move(id),
             .value_name = std::move(value_name),
             .help = std::move(help),
             .required = true};
}

}  // namespace

Command PlanCommand::augment_subcommands(Command entry) {
  entry.subcommands.push_back(Command{
      .name = "add",
      .about = "What adding a model would need from our code: the implementations it would run "
               "on and what they lack. Reads the source's small files and its first weight "
               "file's header only",
      .args = {required_text("name", "NAME", "The name it would be registered under"),
               required_text("source", "SOURCE", "Where it comes from, written as for `add`")},
  });
  // Shares RemoveArgs with the top-level `remove`, so an argument added to that record shows up on
  // both verbs.
  entry.subcommands.push_back(RemoveArgs::augment_args(
      verb("remove",
           "What removing a model (every version without `--version`) would free: the "
           "implementations no other registered version runs on")));
  return entry;
}

CliResult<PlanCommand> PlanCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  // Without a chosen verb there is nothing to dispatch on, so the error is handed up. This must
  // precede the dereference below, which is undefined on an std::expected that holds an error.
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Both names refer into `chosen`, so it must stay alive until the function returns. `sub` is a
  // mutable reference because reading takes values out of it.
  auto& [name, sub] = *chosen;
  if (name == "add") {
    FieldReader read(sub);
    Add add{read.required<std::string>("name"), read.required<std::string>("source")};
    return read.finish(PlanCommand{std::move(add)});
  }
  // The first type is the command to return, the second the record to read. `add` has no such
  // record and is read field by field above.
  if (name == "remove") return read_wrapped<PlanCommand, RemoveArgs>(sub);
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

Command ExternalCommand::augment_subcommands(Command entry) {
  // The call nests from the inside out: verb makes the bare command, ExternalAddArgs appends its
  // arguments, and the finished command is pushed.
  entry.subcommands.push_back(ExternalAddArgs::augment_args(
      verb("add", "Register a provider's model, or replace what the registry holds for it")));
  entry.subcommands.push_back(verb("list", "Every provider's model the registry holds, as JSON"));
  entry.subcommands.push_back(Command{
      .name = "remove",
      .about = "Stop offering a provider's model",
      .args = {required_text("provider", "PROVIDER", "`openai`, `anthropic` or `google`"),
               required_text("model_id", "MODEL_ID", "The provider's own model id")},
  });
  return entry;
}

CliResult<ExternalCommand> ExternalCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto& [name, sub] = *chosen;
  if (name == "add") return read_wrapped<ExternalCommand, ExternalAddArgs>(sub);
  // Declared without arguments, so there is nothing to read and no FieldReader is needed.
  if (name == "list") return ExternalCommand{List{}};
  if (name == "remove") {
    FieldReader read(sub);
    // Both members are strings filled by position, so the provider must stay first.
    Remove remove{read.required<std::string>("provider"), read.required<std::string>("model_id")};
    return read.finish(ExternalCommand{std::move(remove)});
  }
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

Command ModelCommand::augment_subcommands(Command entry) {
  // Refers to the vector itself, not to an element, so it stays valid while the pushes reallocate.
  // The order of the pushes is the order in which render_help lists the verbs.
  auto& verbs = entry.subcommands;
  verbs.push_back(Command{
      .name = "list",
      .about = "List every registered weight file — the registry, not the served offer. With "
               "`--task`, list instead the registered versions that can do that task (a Hugging "
               "Face task name such as `text-to-image`): the task their vendor tags them with or "
               "our code serves them for. `--task` is registry host only",
      .args = {Arg{.id = "task",
                   .long_name = "task",
                   .value_name = "TASK",
                   .help = "A task name, e.g. `text-to-image`, `automatic-speech-recognition`"}},
  });
  // The group's own verbs are added before it is pushed, so `plan` enters the tree complete.
  // `external` below is built the same way.
  verbs.push_back(PlanCommand::augment_subcommands(group_command(
      "plan",
      "Preview what adding or removing a model does to our code, before it happens. Registry "
      "host only")));
  verbs.push_back(ExternalCommand::augment_subcommands(group_command(
      "external",
      "Models outside providers serve through their APIs: register, list or retire them. "
      "Registry host only")));
  verbs.push_back(Command{
      .name = "hash",
      .about = "Show what `add` would register from a source, registering nothing: the exact "
               "commit, each file with its SHA-256, the pin, the version date and the "
               "description. A vendor repo's weights are not downloaded. Registry host only",
      .args = {required_text("source", "SOURCE",
                             "Where the model comes from, written as for `add`")},
  });
  verbs.push_back(AddArgs::augment_args(
      verb("add",
           "Register a model version from where it comes from; nothing else is asked. It is "
           "registered, not promoted")));
  verbs.push_back(RemoveArgs::augment_args(
      verb("remove",
           "Retire a registered model version (every version without `--version`): its registry "
           "rows are deprecated; `--purge` also deletes its files")));
  verbs.push_back(StoreArgs::augment_args(
      verb("store",
           "Upload a version registered before the registry stored versions in the weights "
           "buckets, from its copy on this host, and record where it is. The local copy is kept. "
           "Registry host only")));
  verbs.push_back(
      verb("inventory",
           "Where every model version's bytes are: registered or not, on this host or not, and "
           "what the weights buckets hold of it against its manifest. Registry host only"));
  // Takes the same arguments as `promote`, hence the same record; only the verb's name tells the
  // two apart when the matches are read.
  verbs.push_back(PromoteArgs::augment_args(
      verb("demote",
           "Demote a model version: the worker issuer stops certifying workers for it. It stays "
           "registered and stored. Registry host only")));
  verbs.push_back(ReferenceArgs::augment_args(
      verb("reference",
           "Store the reference answers a version's check compares our code with (the vendor's "
           "own outputs, `.zorvi-reference.json`) beside it in its weights bucket. Registry host "
           "only")));
  verbs.push_back(CheckArgs::augment_args(
      verb("check",
           "Check a registered model version: our code runs it on a GPU node and must reproduce "
           "its reference answers. When our tools cannot test it yet (a building block or the "
           "reference answers missing), nothing runs and the verdict `untestable` is recorded "
           "with what is missing. Every verdict is recorded; only `pass` allows `promote`. "
           "Registry host only")));
  verbs.push_back(PromoteArgs::augment_args(
      verb("promote",
           "Promote a registered model version: its latest check passed, so the worker issuer "
           "may now certify workers for it and the pool may serve it. Refused until the check "
           "passes. Registry host only")));
  verbs.push_back(
      verb("where",
           "Every GPU slot: the model version an admin wants there, the one it runs now, its "
           "state (starting, ready, draining, failed) and since when. Admin; through the "
           "portal"));
  verbs.push_back(RunArgs::augment_args(
      verb("run",
           "Run a promoted model version on a GPU slot: the registry records the choice once "
           "that version's image passed its check on the slot's GPU, and the GPU controller "
           "drains the slot and starts it. A refusal is printed in the registry's words. Admin; "
           "through the portal")));
  return entry;
}

CliResult<ModelCommand> ModelCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto& [name, sub] = *chosen;
  // `task` is not a required argument, so it is taken straight from the matches without a
  // FieldReader, and leaving it out is not an error.
  if (name == "list") return ModelCommand{List{sub.remove_one<std::string>("task")}};
  // A group adds a second round of dispatch. For `model plan remove`, this level matches "plan"
  // and passes `sub` on; PlanCommand then takes "remove" from it and reads a RemoveArgs.
  if (name == "plan") return read_wrapped<ModelCommand, PlanCommand>(sub);
  if (name == "external") return read_wrapped<ModelCommand, ExternalCommand>(sub);
  if (name == "hash") {
    FieldReader read(sub);
    return read.finish(ModelCommand{Hash{read.required<std::string>("source")}});
  }
  if (name == "add") return read_wrapped<ModelCommand, AddArgs>(sub);
  if (name == "remove") return read_wrapped<ModelCommand, RemoveArgs>(sub);
  if (name == "store") return read_wrapped<ModelCommand, StoreArgs>(sub);
  if (name == "inventory") return ModelCommand{Inventory{}};
  // One record type serves both verbs, so the record alone cannot say which was typed. Wrapping it
  // in Demote or Promote keeps that, and this extra layer is why the branch is written out instead
  // of using read_wrapped.
  if (name == "demote" || name == "promote") {
    auto args = PromoteArgs::from_arg_matches(sub);
    // Checked before `*args` is used, since an error leaves no record to move from.
    if (!args) return std::unexpected(std::move(args.error()));
    if (name == "demote") return ModelCommand{Demote{std::move(*args)}};
    return ModelCommand{Promote{std::move(*args)}};
  }
  if (name == "reference") return read_wrapped<ModelCommand, ReferenceArgs>(sub);
  if (name == "check") return read_wrapped<ModelCommand, CheckArgs>(sub);
  if (name == "where") return ModelCommand{Where{}};
  if (name == "run") return read_wrapped<ModelCommand, RunArgs>(sub);
  // Reached by a name that matches none of the branches above. A verb pushed in
  // augment_subcommands without a branch here would parse and then end in this error.
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

}  // namespace zorvi::cli
