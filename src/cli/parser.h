// Parses a command line against a finalized command tree (command.h).
//
// Grammar, as common command-line tools read it:
// - `--name value` and `--name=value`; `-x value`, `-xvalue` and `-x=value`; short flags may be
//   clustered (`-hV`), the last one of a cluster may take a value.
// - A separate value that begins with '-' is read as an option (so `--top-k -1` is refused)
//   unless the argument allows hyphen values; `--name=-1` always works. A lone `-` is a value.
// - `--` ends the options of the command being parsed: every later argument is a positional.
// - An option given again replaces the earlier value (the last one wins); a flag given again
//   stays true.
// - A word in verb position must name a verb exactly (case matters); global options are accepted
//   before and after verbs and always fill the declaring command's matches.
//
// Help and version requests, usage errors and a group given with nothing after it end the parse
// with an `Exit` saying what to print where and with which status.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "cli/arg_matches.h"
#include "cli/command.h"
#include "cli/help.h"

namespace zorvi::cli {

enum class Stream { Stdout, Stderr };

// How the process ends instead of running a command.
struct Exit {
  int status;  // 0 for help and version, 2 for usage errors
  std::string text;
  Stream stream;
  bool operator==(const Exit&) const = default;
};

inline constexpr int kUsageStatus = 2;

// `args` are the process arguments without the program name. `root` must come from finalize().
std::expected<ArgMatches, Exit> parse(const Command& root, std::span<const std::string> args,
                                      const HelpLayout& layout = {});

}  // namespace zorvi::cli
