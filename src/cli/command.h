// The declarative command tree: every command, verb and argument the command line accepts, with
// the texts its help shows. The parser (parser.h), the help renderer (help.h) and the completion
// scripts all read the same tree, so what is declared here is the whole grammar.
//
// Trees are plain values built with designated initializers, e.g.
//   Command{.name = "set", .about = "...", .args = {Arg{.id = "amount", .help = "..."}}}
// and made ready for use by `finalize`, which adds the parser's own parts (help flags, the `help`
// verb, copies of global options).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::cli {

// How a value is checked on the command line and what the parse result holds for it.
enum class ValueKind {
  Text,  // any valid UTF-8, taken unchanged                          -> std::string
  // As Text, but never empty, "." or "..": a name that becomes one segment of a request's path.
  // An empty one would name the whole collection instead (the token list, not one token), and a
  // dot segment is removed when the address is resolved, ".." with the segment before it.
  Name,  //                                                            -> std::string
  Path,  // any bytes, taken unchanged; never tested for existence     -> std::filesystem::path
  F64,   // finite decimal float (sign, fraction, exponent)            -> double
  F32,   // decimal float or inf/infinity/nan, rounded to 32 bits      -> float
  U32,   // decimal integer, optionally signed, 0..=4294967295         -> std::uint32_t
  I32,   // decimal integer, -2147483648..=2147483647                  -> std::int32_t
  Flag,  // takes no value; present means true                         -> bool
};

// What an argument does when it is given.
enum class ArgAction {
  Value,    // stores its value (or true, for a flag)
  Help,     // -h/--help: prints the command's help and ends with status 0
  Version,  // -V/--version: prints the program's name and version and ends with status 0
};

struct Arg {
  std::string id{};  // the name the parse result and the records use
  char short_name = 0;
  // With neither a short nor a long name the argument is positional; positionals are filled in
  // declaration order.
  std::string long_name{};
  std::string value_name{};  // shown as <VALUE_NAME>; empty: the id in upper case
  ValueKind kind = ValueKind::Text;
  std::string help{};
  std::string long_help{};  // shown by --help instead of `help` when set
  // The value used when the argument is not given, written as on the command line (a flag's
  // default is "true" or "false").
  std::optional<std::string> default_value{};
  // When non-empty, only these values are accepted, compared byte for byte.
  std::vector<std::string> possible_values{};
  bool required = false;
  // `required` does not apply when one of these (ids) is given.
  std::vector<std::string> required_unless_present{};
  // Ids that may not be given together with this one (checked in both directions).
  std::vector<std::string> conflicts_with{};
  // Ids that must be given when this one is.
  std::vector<std::string> requires_args{};
  // Accepted before and after every verb below the declaring command; the value always lands in
  // the declaring command's parse result.
  bool global = false;
  bool hidden = false;  // left out of help and completion listings
  // A separate value that begins with '-' is taken as this option's value, not as an option.
  bool allow_hyphen_values = false;
  // A last positional that takes every remaining value (as a list of texts).
  bool multiple = false;
  ArgAction action = ArgAction::Value;
  // Set by `finalize` on the copies of a global argument placed in the commands below it.
  bool propagated = false;

  bool is_positional() const { return short_name == 0 && long_name.empty(); }
  bool takes_value() const { return kind != ValueKind::Flag && action == ArgAction::Value; }
  // The value name as shown: `value_name`, else the id in upper case.
  std::string shown_value_name() const;
  // How help and errors name the argument: "--server <SERVER>", "--json", "-V", "<SHELL>".
  std::string display() const;
};

struct Command {
  std::string name{};
  std::string about{};       // one text for the verb list and the head of -h
  std::string long_about{};  // head of --help when set; paragraphs separated by "\n\n"
  std::string version{};     // non-empty (root only): adds -V/--version
  std::vector<Arg> args{};
  std::vector<Command> subcommands{};  // verbs, in the order of help and completion
  bool subcommand_required = false;
  // With nothing at all after the command's name, its help goes to stderr with status 2.
  bool help_when_empty = false;
  bool help_verb = false;  // the `help` verb that `finalize` adds

  const Arg* find_id(std::string_view id) const;
  const Arg* find_long(std::string_view long_name) const;
  const Arg* find_short(char short_name) const;
  const Command* find_subcommand(std::string_view name) const;
  std::vector<const Arg*> positionals() const;
};

// A group entry: a command that requires a verb and shows its help when nothing follows it.
Command group_command(std::string name, std::string about = {});

// Makes a declared tree ready for parsing, help and completion:
// - appends copies of the global arguments of every command to every command below it (marked
//   `propagated`), after the command's own arguments;
// - appends -h/--help to every command and -V/--version to a command with a version;
// - appends a `help` verb after the declared verbs of every command that has verbs.
// A global's copy may share its id with an argument of the command it is copied into (`--server`
// and the SERVER of `mcp inspect`): the global's value goes to the declaring command's matches.
// Throws std::logic_error on a faulty declaration: a repeated id among a command's own arguments,
// a repeated long name, short name or verb name, or a positional after one that takes every
// remaining value.
Command finalize(Command root);

}  // namespace zorvi::cli
