/*
 * Declares the arguments of the sign-in, feedback and completion verbs and reads the parsed values
 * back into their records. Each verb has two halves that must agree: the ids and kinds pushed by
 * augment_args are the ones from_arg_matches asks for, and a difference throws std::logic_error
 * when the value is read. Shell names come from one table that serves the declaration, the lookup
 * by name and the way back.
 */
#include "cli/account_commands.h"

#include <array>
#include <stdexcept>

namespace zorvi::cli {

namespace {

// The order must match the enumerators of Shell, because positions in this table are converted to
// and from the enum by a plain cast.
constexpr std::array<std::string_view, 5> kShellNames = {"bash", "elvish", "fish", "powershell",
                                                         "zsh"};

}  // namespace

Command Login::augment_args(Command verb) {
  // Conflicts are listed by id ("magic_link"), not by the long name with its hyphen. The other two
  // sign-in flags declare no conflict with each other, so both may be given.
  verb.args.push_back(
      Arg{.id = "password",
          .long_name = "password",
          .kind = ValueKind::Flag,
          .help = "Sign in with a username, password and authenticator code instead",
          .conflicts_with = {"magic_link", "webauthn"}});
  verb.args.push_back(Arg{.id = "magic_link",
                          .long_name = "magic-link",
                          .kind = ValueKind::Flag,
                          .help = "Use the email magic-link flow instead of a link"});
  verb.args.push_back(Arg{.id = "webauthn",
                          .long_name = "webauthn",
                          .kind = ValueKind::Flag,
                          .help = "Use the browser-handoff passkey flow instead of a link"});
  verb.args.push_back(
      Arg{.id = "no_start",
          .long_name = "no-start",
          .kind = ValueKind::Flag,
          .help = "Stop after signing in. By default an interactive sign-in goes on to the coding "
                  "session (the one plain `zorvi` opens); without a terminal it always stops"});
  return verb;
}

CliResult<Login> Login::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  // The values fill Login by position. All four are bool, so a changed order here or in the struct
  // would still compile and mix up the flags.
  Login login{read.required<bool>("password"), read.required<bool>("magic_link"),
              read.required<bool>("webauthn"), read.required<bool>("no_start")};
  return read.finish(login);
}

Command Feedback::augment_args(Command verb) {
  verb.args.push_back(Arg{.id = "run_id",
                          .value_name = "RUN_ID",
                          .help = "The response's run id (from the chat `done` event)",
                          .required = true});
  // A score such as -1 starts with a hyphen and would otherwise look like an option. The F64 kind
  // is what lets the reader ask for a double.
  verb.args.push_back(Arg{.id = "score",
                          .long_name = "score",
                          .value_name = "SCORE",
                          .kind = ValueKind::F64,
                          .help = "Judgment score, e.g. 1 (good) or -1 (bad)",
                          .allow_hyphen_values = true});
  verb.args.push_back(Arg{.id = "comment",
                          .long_name = "comment",
                          .value_name = "COMMENT",
                          .help = "Free-text comment; required when no score is given"});
  // The default lets the reader treat `key` as required although the user may leave it out.
  verb.args.push_back(Arg{.id = "key",
                          .long_name = "key",
                          .value_name = "KEY",
                          .help = "Rubric the judgment belongs to",
                          .default_value = "helpfulness"});
  return verb;
}

CliResult<Feedback> Feedback::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  // An absent score or comment is no error at this step, even when both are missing.
  Feedback feedback{read.required<std::string>("run_id"), read.optional<double>("score"),
                    read.optional<std::string>("comment"), read.required<std::string>("key")};
  return read.finish(std::move(feedback));
}

// There is no range check, so `shell` must be one of the declared enumerators.
std::string_view shell_name(Shell shell) { return kShellNames[static_cast<std::size_t>(shell)]; }

std::optional<Shell> shell_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kShellNames.size(); ++i) {
    // The comparison is exact: "zsh" gives index 4 and Shell::Zsh, while "Zsh" gives none.
    if (kShellNames[i] == name) return static_cast<Shell>(i);
  }
  return std::nullopt;
}

Command Completion::augment_args(Command verb) {
  verb.args.push_back(Arg{.id = "shell",
                          .value_name = "SHELL",
                          .help = "Target shell",
                          .possible_values = {kShellNames.begin(), kShellNames.end()},
                          .required = true});
  return verb;
}

CliResult<Completion> Completion::from_arg_matches(ArgMatches& matches) {
  auto name = matches.remove_required<std::string>("shell");
  // A single field needs no FieldReader; a missing value is passed on as the error it already is.
  if (!name) return std::unexpected(std::move(name.error()));
  std::optional<Shell> shell = shell_from_name(*name);
  if (!shell) {
    // The declaration lists exactly the shell names, so the parser never lets another through.
    throw std::logic_error("Mismatch between definition and access of `shell`. Unknown shell " +
                           *name);
  }
  return Completion{*shell};
}

}  // namespace zorvi::cli
