/*
 * Looks up, names and completes the parts of a command tree. `finalize` takes the tree by value
 * and hands it to `complete`, which walks it from the root down: inherited globals and the
 * built-in help parts go in, the children follow, and each command is checked last. The `find_*`
 * methods and `positionals` return pointers into the command's own vectors, so these stay valid
 * only while the vectors are neither changed nor destroyed.
 */
#include "cli/command.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <utility>

namespace zorvi::cli {

std::string Arg::shown_value_name() const {
  if (!value_name.empty()) return value_name;
  std::string upper = id;
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF. An id "amount" shows as "AMOUNT".
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

std::string Arg::display() const {
  if (is_positional()) return "<" + shown_value_name() + ">";
  // The braces build a two-character string such as "-s"; parentheses would select the constructor
  // that repeats a character.
  std::string shown = long_name.empty() ? std::string{'-', short_name} : "--" + long_name;
  if (takes_value()) shown += " <" + shown_value_name() + ">";
  return shown;
}

const Arg* Command::find_id(std::string_view id) const {
  // The first match wins: in a finalized tree a command's own argument is found before a global's
  // copy with the same id.
  auto it = std::ranges::find(args, id, &Arg::id);
  return it == args.end() ? nullptr : &*it;
}

const Arg* Command::find_long(std::string_view long_name) const {
  // Positionals have an empty long name, so an empty search would match one of them.
  if (long_name.empty()) return nullptr;
  auto it = std::ranges::find(args, long_name, &Arg::long_name);
  return it == args.end() ? nullptr : &*it;
}

const Arg* Command::find_short(char short_name) const {
  if (short_name == 0) return nullptr;
  auto it = std::ranges::find(args, short_name, &Arg::short_name);
  return it == args.end() ? nullptr : &*it;
}

const Command* Command::find_subcommand(std::string_view name) const {
  auto it = std::ranges::find(subcommands, name, &Command::name);
  return it == subcommands.end() ? nullptr : &*it;
}

std::vector<const Arg*> Command::positionals() const {
  std::vector<const Arg*> found;
  for (const Arg& arg : args) {
    if (arg.is_positional()) found.push_back(&arg);
  }
  return found;
}

namespace {

[[noreturn]] void declaration_fault(const std::string& command, const std::string& what) {
  throw std::logic_error("command `" + command + "`: " + what);
}

void check_declaration(const Command& command) {
  std::set<std::string> ids, longs, verbs;
  std::set<char> shorts;
  bool after_multiple = false;
  for (const Arg& arg : command.args) {
    // A global's copy may share its id with an argument of this command: the values land in
    // different matches.
    if (!arg.propagated && !ids.insert(arg.id).second) {
      declaration_fault(command.name, "repeated id " + arg.id);
    }
    if (!arg.long_name.empty() && !longs.insert(arg.long_name).second) {
      declaration_fault(command.name, "repeated option --" + arg.long_name);
    }
    if (arg.short_name != 0 && !shorts.insert(arg.short_name).second) {
      declaration_fault(command.name, std::string("repeated option -") + arg.short_name);
    }
    if (arg.is_positional()) {
      // The flag can't be cleared by a later positional, since any positional after a multiple one
      // throws here.
      if (after_multiple) declaration_fault(command.name, "positional after a multiple one");
      after_multiple = arg.multiple;
    }
  }
  for (const Command& sub : command.subcommands) {
    if (!verbs.insert(sub.name).second)
      declaration_fault(command.name, "repeated verb " + sub.name);
  }
}

Arg help_flag() {
  return Arg{.id = "help",
             .short_name = 'h',
             .long_name = "help",
             .kind = ValueKind::Flag,
             .help = "Print help",
             .action = ArgAction::Help};
}

Arg version_flag() {
  return Arg{.id = "version",
             .short_name = 'V',
             .long_name = "version",
             .kind = ValueKind::Flag,
             .help = "Print version",
             .action = ArgAction::Version};
}

Command help_verb() {
  return Command{
      .name = "help",
      .about = "Print this message or the help of the given subcommand(s)",
      .args = {Arg{.id = "command",
                   .value_name = "COMMAND",
                   .help = "Print help for the subcommand(s)",
                   .multiple = true}},
      .help_verb = true,
  };
}

void complete(Command& command, const std::vector<Arg>& inherited) {
  for (const Arg& global : inherited) command.args.push_back(global);
  std::vector<Arg> passed_down = inherited;
  for (const Arg& arg : command.args) {
    // Copies received from above are already in `passed_down`; adding them again would give the
    // children repeated options.
    if (arg.global && !arg.propagated) {
      Arg copy = arg;
      copy.propagated = true;
      passed_down.push_back(std::move(copy));
    }
  }
  // Added before the recursion so that the `help` verb also gets the globals and its own -h. It
  // has no verbs itself, so the recursion ends there.
  if (!command.subcommands.empty()) command.subcommands.push_back(help_verb());
  for (Command& sub : command.subcommands) complete(sub, passed_down);
  command.args.push_back(help_flag());
  if (!command.version.empty()) command.args.push_back(version_flag());
  // Runs after the additions, so a declared argument that clashes with an inherited option or with
  // -h/--help is caught too. Finalizing a tree twice throws for the same reason.
  check_declaration(command);
}

}  // namespace

Command group_command(std::string name, std::string about) {
  return Command{.name = std::move(name),
                 .about = std::move(about),
                 .subcommand_required = true,
                 .help_when_empty = true};
}

Command finalize(Command root) {
  complete(root, {});
  return root;
}

}  // namespace zorvi::cli
