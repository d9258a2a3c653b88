// Argument records of the sign-in, account and utility verbs: `login`, `register`, `whoami`,
// `logout`, `models`, `catalog`, `usage`, `feedback` and `completion`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

// `zorvi login`: without flags, a link to approve in a browser.
struct Login {
  bool password = false;    // username, password and authenticator code
  bool magic_link = false;  // a one-time token by e-mail (wins when given with `webauthn`)
  bool webauthn = false;    // a passkey through a hand-off to the browser
  bool no_start = false;    // stop after signing in instead of opening the session

  static Command augment_args(Command verb);
  static CliResult<Login> from_arg_matches(ArgMatches& matches);
  bool operator==(const Login&) const = default;
};

// The verbs without arguments.
struct Register {
  bool operator==(const Register&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Models {
  bool operator==(const Models&) const = default;
};
struct Catalog {
  bool operator==(const Catalog&) const = default;
};
struct Usage {
  bool operator==(const Usage&) const = default;
};

// `zorvi feedback RUN_ID`: a judgment on a served response. The parser lets both `score` and
// `comment` be absent; the handler refuses that.
struct Feedback {
  std::string run_id{};
  std::optional<double> score{};
  std::optional<std::string> comment{};
  std::string key = "helpfulness";  // the rubric

  static Command augment_args(Command verb);
  static CliResult<Feedback> from_arg_matches(ArgMatches& matches);
  bool operator==(const Feedback&) const = default;
};

// The shells `completion` writes scripts for, in the order of their names.
enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

// "bash", "elvish", "fish", "powershell", "zsh".
std::string_view shell_name(Shell shell);
std::optional<Shell> shell_from_name(std::string_view name);

// `zorvi completion SHELL`.
struct Completion {
  Shell shell = Shell::Bash;

  static Command augment_args(Command verb);
  static CliResult<Completion> from_arg_matches(ArgMatches& matches);
  bool operator==(const Completion&) const = default;
};

}  // namespace zorvi::cli
