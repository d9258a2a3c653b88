// Argument records of the verbs that open or drive a session: `code`, `acp`, `attach`, `chat`
// and `prompt`. Each record declares its arguments on its verb's command (`augment_args`) and
// reads them back from the verb's matches (`from_arg_matches`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

// `zorvi code` (and plain `zorvi`).
struct Code {
  std::optional<std::string> model{};  // absent: chosen from the models running now

  static Command augment_args(Command verb);
  static CliResult<Code> from_arg_matches(ArgMatches& matches);
  bool operator==(const Code&) const = default;
};

// `zorvi acp`: the coding agent of an editor over standard input and output.
struct Acp {
  std::optional<std::string> model{};  // absent: the one the portal picks

  static Command augment_args(Command verb);
  static CliResult<Acp> from_arg_matches(ArgMatches& matches);
  bool operator==(const Acp&) const = default;
};

// `zorvi attach [WHICH]`.
struct Attach {
  // A number in the list of running sessions, or part of a folder; interpreted by attach.
  std::optional<std::string> which{};

  static Command augment_args(Command verb);
  static CliResult<Attach> from_arg_matches(ArgMatches& matches);
  bool operator==(const Attach&) const = default;
};

// `zorvi chat`.
struct Chat {
  std::optional<std::string> model{};
  std::optional<std::string> system{};
  bool stream = false;
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  std::optional<std::uint32_t> top_k{};
  std::optional<std::uint32_t> max_tokens{};
  std::optional<std::filesystem::path> resume{};  // a conversation saved with `/save`

  static Command augment_args(Command verb);
  static CliResult<Chat> from_arg_matches(ArgMatches& matches);
  bool operator==(const Chat&) const = default;
};

// `zorvi prompt`.
struct Prompt {
  std::optional<std::string> model{};
  std::optional<std::string> input{};  // absent: all of standard input
  std::optional<std::string> system{};
  bool stream = false;
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  std::optional<std::uint32_t> top_k{};
  std::optional<std::uint32_t> max_tokens{};

  static Command augment_args(Command verb);
  static CliResult<Prompt> from_arg_matches(ArgMatches& matches);
  bool operator==(const Prompt&) const = default;
};

}  // namespace zorvi::cli
