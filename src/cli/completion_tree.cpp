/*
 * Turns a command tree into the flat list of nodes that the script writers loop over, and supplies
 * the text helpers they share. flatten() starts a recursive walk that appends each command's node
 * before those of its subcommands, all into one vector passed by reference. At a help verb the
 * walk switches to mirroring the parent's verbs instead of descending. Names are checked along the
 * way, so a name that cannot be used ends the whole run with std::logic_error.
 */
#include "cli/completion_tree.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zorvi::cli::completion {

namespace {

// Compares against ASCII ranges, so the result does not depend on the locale and bytes of UTF-8
// sequences are refused.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

void check_name(std::string_view name) {
  // A dash is allowed inside a name but not in front: `dry-run` passes, `-run` and the empty name
  // throw.
  if (name.empty() || name.front() == '-' || !std::ranges::all_of(name, is_name_char)) {
    throw std::logic_error("completion: `" + std::string(name) +
                           "` cannot be named in a completion script");
  }
}

ValueHint value_hint(const Arg& arg) {
  return ValueHint{.choices = arg.possible_values, .path = arg.kind == ValueKind::Path};
}

Option option_of(const Arg& arg, const Command& command) {
  Option option{.description = summary(arg.help)};
  if (arg.short_name != 0) {
    check_name(std::string(1, arg.short_name));
    option.short_name = std::string{'-', arg.short_name};
  }
  if (!arg.long_name.empty()) {
    check_name(arg.long_name);
    option.long_name = "--" + arg.long_name;
  }
  if (arg.takes_value()) {
    option.value_name = arg.shown_value_name();
    option.value = value_hint(arg);
  }
  option.ends_line = arg.action != ArgAction::Value;
  // Needs both names set above. Seeding the list with them means that once `-s` is typed,
  // `--server` is excluded as well.
  option.excludes = option.names();
  // Conflicts hold in both directions between a command's own arguments.
  for (const Arg& other : command.args) {
    // The argument is recognized by address, so `arg` must be the element of `command.args`
    // itself; a copy would be compared with its own original.
    if (other.propagated || arg.propagated || &other == &arg) continue;
    // One flag covers both directions, so two arguments that list each other still add the names
    // only once.
    const bool conflict =
        std::ranges::find(arg.conflicts_with, other.id) != arg.conflicts_with.end() ||
        std::ranges::find(other.conflicts_with, arg.id) != other.conflicts_with.end();
    if (!conflict) continue;
    if (other.short_name != 0) option.excludes.push_back(std::string{'-', other.short_name});
    if (!other.long_name.empty()) option.excludes.push_back("--" + other.long_name);
  }
  return option;
}

Positional positional_of(const Arg& arg) {
  return Positional{.value_name = arg.shown_value_name(),
                    .description = summary(arg.help),
                    .value = value_hint(arg),
                    .rest = arg.multiple};
}

std::vector<Option> options_of(const Command& command) {
  std::vector<Option> options;
  for (const Arg& arg : command.args) {
    if (!arg.hidden && !arg.is_positional()) options.push_back(option_of(arg, command));
  }
  return options;
}

std::vector<Verb> verbs_of(const Command& command, bool with_help) {
  std::vector<Verb> verbs;
  for (const Command& sub : command.subcommands) {
    if (sub.help_verb && !with_help) continue;
    check_name(sub.name);
    verbs.push_back(Verb{sub.name, summary(sub.about)});
  }
  return verbs;
}

// The nodes of `help …` below `help_path`: each verb of `target` (but `help`) again, with the
// options of the help verb.
void add_help_mirror(const Command& target, const std::vector<std::string>& help_path,
                     const std::vector<Option>& help_options, std::vector<Node>& nodes) {
  for (const Command& sub : target.subcommands) {
    if (sub.help_verb) continue;
    Node node{.path = help_path, .verbs = verbs_of(sub, false), .options = help_options};
    // With `help_path` {help} and a verb `model` holding `plan`, this yields {help, model}
    // offering `plan`, then {help, model, plan} with no verbs.
    node.path.push_back(sub.name);
    std::vector<std::string> path = node.path;
    nodes.push_back(std::move(node));
    add_help_mirror(sub, path, help_options, nodes);
  }
}

void add_nodes(const Command& command, const Command* parent, std::vector<std::string> path,
               std::vector<Node>& nodes) {
  // The parent is dereferenced here, so the root, which has none, must not be a help verb.
  if (command.help_verb) {
    Node node{
        .path = std::move(path), .verbs = verbs_of(*parent, false), .options = options_of(command)};
    // Copied before the node is moved away. References into `nodes` would not do instead, as the
    // mirror's push_back calls can reallocate it.
    std::vector<std::string> help_path = node.path;
    std::vector<Option> help_options = node.options;
    nodes.push_back(std::move(node));
    add_help_mirror(*parent, help_path, help_options, nodes);
    return;
  }
  Node node{.path = path, .verbs = verbs_of(command, true), .options = options_of(command)};
  for (const Arg* arg : command.positionals()) {
    if (!arg->hidden) node.positionals.push_back(positional_of(*arg));
  }
  nodes.push_back(std::move(node));
  for (const Command& sub : command.subcommands) {
    // A fresh copy for each subcommand, so that siblings do not extend each other's path.
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub.name);
    add_nodes(sub, &command, std::move(sub_path), nodes);
  }
}

}  // namespace

std::vector<std::string> Option::names() const {
  std::vector<std::string> names;
  if (!short_name.empty()) names.push_back(short_name);
  if (!long_name.empty()) names.push_back(long_name);
  return names;
}

std::string Node::id(std::string_view program) const { return id(program, "__"); }

std::string Node::id(std::string_view program, std::string_view separator) const {
  std::string id(program);
  for (const std::string& verb : path) id += std::string(separator) + verb;
  return id;
}

std::vector<Node> flatten(const Command& root) {
  check_name(root.name);
  std::vector<Node> nodes;
  add_nodes(root, nullptr, {}, nodes);
  return nodes;
}

// Without a newline, find() gives npos and substr() keeps the whole text.
std::string summary(std::string_view help) { return std::string(help.substr(0, help.find('\n'))); }

std::string sh_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: `it's` becomes `'it'\''s'`.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string with_program(std::string_view text, std::string_view program) {
  static constexpr std::string_view kMark = "@NAME@";
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(kMark, start);
    // After the last mark `at` is npos, and the huge count is clamped to the rest of the text.
    out += text.substr(start, at - start);
    if (at == std::string_view::npos) return out;
    out += program;
    // The search goes on in `text` behind the mark, so the inserted program name is never scanned
    // itself.
    start = at + kMark.size();
  }
}

}  // namespace zorvi::cli::completion
