/*
 * Describes the sub-verbs of the `policy` entry and rebuilds the chosen one as an alternative of
 * the PolicyCommand variant. Nothing is carried out here: no policy file is opened and no proposal
 * is sent, the record only says what was asked for. Verb names and argument ids are repeated as
 * strings in both methods and have to agree.
 */
#include "cli/policy_command.h"

namespace zorvi::cli {

namespace {

// Shared by `diff` and `set`, which both read it back under the id "file" as a filesystem path.
// The Path kind does not look at the disk, so a missing file is not noticed at this stage.
Arg file_arg() {
  return Arg{.id = "file",
             .value_name = "FILE",
             .kind = ValueKind::Path,
             .help = "A policy, in TOML",
             .required = true};
}

// Shared by `approve` and `deny`. As a Name, the id cannot be empty, "." or "..".
Arg id_arg() {
  return Arg{.id = "id",
             .value_name = "ID",
             .kind = ValueKind::Name,
             .help = "The proposal's id, from `proposals`",
             .required = true};
}

}  // namespace

Command PolicyCommand::augment_subcommands(Command entry) {
  // An alias for the list inside `entry`, so the pushes below change the command that is returned.
  auto& verbs = entry.subcommands;
  verbs.push_back(Command{.name = "show", .about = "Print your current sandbox policy, as TOML"});
  verbs.push_back(Command{
      .name = "diff",
      .about = "Print what the policy in FILE allows that your current one does not",
      .args = {file_arg()},
  });
  verbs.push_back(Command{
      .name = "set",
      .about = "Propose the policy in FILE: applied at once when it allows nothing more, else it "
               "waits for an operator",
      .args = {file_arg()},
  });
  verbs.push_back(
      Command{.name = "history", .about = "List every policy you have had, newest first"});
  verbs.push_back(Command{
      .name = "suggest",
      .about = "Propose exactly what your sessions were refused, read from "
               "`.zorvi/denials.jsonl` in the workspace",
      .args = {Arg{.id = "workspace",
                   .long_name = "workspace",
                   .value_name = "WORKSPACE",
                   .kind = ValueKind::Path,
                   .help = "The workspace whose refusals to read; this folder when omitted"},
               Arg{.id = "propose",
                   .long_name = "propose",
                   .kind = ValueKind::Flag,
                   .help = "Propose the suggestion; without it, only print it"}},
  });
  verbs.push_back(Command{.name = "proposals",
                          .about = "List the widenings waiting for an operator (operators only)"});
  verbs.push_back(Command{
      .name = "approve",
      .about = "Approve a waiting widening (operators only; not your own)",
      .args = {id_arg()},
  });
  verbs.push_back(Command{
      .name = "deny",
      .about = "Deny a waiting widening (operators only)",
      .args = {id_arg()},
  });
  return entry;
}

CliResult<PolicyCommand> PolicyCommand::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto& [name, sub] = *chosen;
  // One reader serves all the branches; those for verbs without arguments return without calling
  // finish.
  FieldReader read(sub);
  if (name == "show") return PolicyCommand{Show{}};
  if (name == "diff") {
    return read.finish(PolicyCommand{Diff{read.required<std::filesystem::path>("file")}});
  }
  if (name == "set") {
    return read.finish(PolicyCommand{Set{read.required<std::filesystem::path>("file")}});
  }
  if (name == "history") return PolicyCommand{History{}};
  if (name == "suggest") {
    // An omitted workspace stays an empty optional, and falling back to the current folder is left
    // to the code that handles the record. `propose` is a plain bool with no absent state, so a
    // flag left out has to arrive as false.
    Suggest suggest{read.optional<std::filesystem::path>("workspace"),
                    read.required<bool>("propose")};
    return read.finish(PolicyCommand{std::move(suggest)});
  }
  if (name == "proposals") return PolicyCommand{Proposals{}};
  if (name == "approve")
    return read.finish(PolicyCommand{Approve{read.required<std::string>("id")}});
  // Approve and Deny carry the same single id, so the wrapping type alone tells the two decisions
  // apart.
  if (name == "deny") return read.finish(PolicyCommand{Deny{read.required<std::string>("id")}});
  return std::unexpected(CliError::unrecognized_subcommand(name));
}

}  // namespace zorvi::cli
