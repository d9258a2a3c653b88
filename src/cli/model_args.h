// Argument records shared by verbs of the `model` command tree (model_command.h). Each record
// declares its arguments on the verb's command (`augment_args`; the caller sets the verb's own
// help text) and reads them back from the verb's matches (`from_arg_matches`). Values are kept
// exactly as typed: no record checks the form of a date, digest, source, bucket, provider, choice
// or slot; the handler or the registry judges them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

// `model check NAME --version VERSION [--image IMAGE] [--node NODE]`.
struct CheckArgs {
  std::string name{};
  std::string version{};
  std::optional<std::string> image{};  // the signed GPU image, pinned by digest
  std::string node = "ws-01";

  static Command augment_args(Command verb);
  static CliResult<CheckArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const CheckArgs&) const = default;
};

// `model store NAME --version VERSION --bucket BUCKET`.
struct StoreArgs {
  std::string name{};
  std::string version{};
  std::string bucket{};  // "public" or "owned" by its help; any text passes

  static Command augment_args(Command verb);
  static CliResult<StoreArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const StoreArgs&) const = default;
};

// `model promote` and `model demote`: NAME --version VERSION.
struct PromoteArgs {
  std::string name{};
  std::string version{};

  static Command augment_args(Command verb);
  static CliResult<PromoteArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const PromoteArgs&) const = default;
};

// `model reference NAME --version VERSION FILE`.
struct ReferenceArgs {
  std::string name{};
  std::string version{};
  std::filesystem::path file{};  // need not exist when the command line is read

  static Command augment_args(Command verb);
  static CliResult<ReferenceArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const ReferenceArgs&) const = default;
};

// `model external add PROVIDER MODEL_ID --name NAME [...]`.
struct ExternalAddArgs {
  std::string provider{};
  std::string model_id{};
  std::string name{};
  std::optional<std::int32_t> context_window{};  // zero and negative numbers pass
  std::string input = "text";                    // "text" or "text_image"
  std::string reasoning = "native_tools";        // "native_tools", "react" or "completion"
  bool thinking = false;
  std::string notes{};

  static Command augment_args(Command verb);
  static CliResult<ExternalAddArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const ExternalAddArgs&) const = default;
};

// `model add NAME SOURCE [--version VERSION] [--sha256 SHA256]`. Both options are optional for
// the parser; the portal's handler requires them.
struct AddArgs {
  std::string name{};
  std::string source{};
  std::optional<std::string> version{};
  std::optional<std::string> sha256{};

  static Command augment_args(Command verb);
  static CliResult<AddArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const AddArgs&) const = default;
};

// `model run CHOICE --on SLOT`.
struct RunArgs {
  std::string choice{};  // <model>@<version>, split by the handler
  std::string slot{};    // <node>/<role>

  static Command augment_args(Command verb);
  static CliResult<RunArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const RunArgs&) const = default;
};

// `model remove` and `model plan remove`: NAME [--version VERSION] [--purge --yes-i-know].
// `--purge` is refused by the parser without `--yes-i-know`.
struct RemoveArgs {
  std::string name{};
  std::optional<std::string> version{};  // absent: every active version
  bool purge = false;
  bool yes_i_know = false;

  static Command augment_args(Command verb);
  static CliResult<RemoveArgs> from_arg_matches(ArgMatches& matches);
  bool operator==(const RemoveArgs&) const = default;
};

}  // namespace zorvi::cli
