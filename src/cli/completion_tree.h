// What the completion script writers (completion_*.cpp) know of a command tree: every command
// a sequence of words can reach, flattened, with what can be typed there. Internal to the
// completion scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace zorvi::cli::completion {

// What a value can be completed with.
struct ValueHint {
  std::vector<std::string> choices{};  // the possible values; empty: any
  bool path = false;                   // a file or folder name

  bool completes() const { return path || !choices.empty(); }
};

struct Option {
  std::string short_name{};  // "-s", or empty
  std::string long_name{};   // "--server", or empty
  std::string description{};
  std::string value_name{};  // empty for an option that takes no value
  ValueHint value{};
  // Option names that cannot follow this one: its own names, those it conflicts with, and, for
  // -h/--help and -V/--version, everything (marked by an empty list and `ends_line`).
  std::vector<std::string> excludes{};
  bool ends_line = false;  // -h and -V: nothing after them is read

  bool takes_value() const { return !value_name.empty(); }
  // The names as typed, short first.
  std::vector<std::string> names() const;
};

struct Positional {
  std::string value_name{};
  std::string description{};
  ValueHint value{};
  bool rest = false;  // takes every remaining word
};

struct Verb {
  std::string name;
  std::string description;
};

struct Node {
  std::vector<std::string> path{};  // the verbs from the root; empty for the root
  std::vector<Verb> verbs{};        // `help` last where the tree has it
  std::vector<Option> options{};
  std::vector<Positional> positionals{};

  bool has_verbs() const { return !verbs.empty(); }
  // How the scripts name the node: "zorvi", "zorvi__model__plan".
  std::string id(std::string_view program) const;
  std::string id(std::string_view program, std::string_view separator) const;
};

// Every node of a finalized tree, depth first, the root first. The `help` verb's node lists the
// verbs it can explain, and below it mirror nodes do the same for deeper verbs (`help model plan`),
// each with the help verb's options; its own positional is not listed.
std::vector<Node> flatten(const Command& root);

// A help text as a listing shows it beside a candidate: its first line. The shells cut it to the
// width of the terminal themselves.
std::string summary(std::string_view help);

// `text` in single quotes as bash and zsh read them: a quote inside becomes '\''.
std::string sh_quoted(std::string_view text);

// Replaces every "@NAME@" in `text` with `program`.
std::string with_program(std::string_view text, std::string_view program);

// The writers, one per shell; `nodes` come from flatten().
std::string bash_script(std::string_view program, const std::vector<Node>& nodes);
std::string zsh_script(std::string_view program, const std::vector<Node>& nodes);
std::string fish_script(std::string_view program, const std::vector<Node>& nodes);
std::string elvish_script(std::string_view program, const std::vector<Node>& nodes);
std::string powershell_script(std::string_view program, const std::vector<Node>& nodes);

}  // namespace zorvi::cli::completion
