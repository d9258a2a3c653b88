// Shell completion scripts for a finalized command tree (`zorvi completion SHELL`).
//
// Every script is generated from the same tree and completes the same things: the verbs at every
// depth (the `help` verb included, which in turn completes the names of the verbs it can explain),
// every visible option of the command reached so far (the global ones too; hidden ones never),
// the possible values of an option or positional, and file names where a value is a path. Words
// typed after `--` are never taken for options or verbs. Other values get no suggestions (where a
// PowerShell completer offers nothing, PowerShell itself offers file names).
//
// The bash script needs nothing from the bash-completion package; the zsh one works autoloaded
// from $fpath or sourced after compinit; the elvish one is meant for `eval` in rc.elv.
#pragma once

#include <string>

#include "cli/account_commands.h"
#include "cli/command.h"

namespace zorvi::cli {

// The script for `shell`, completing the command named `root.name`. `root` must come from
// finalize(). Throws std::logic_error when a verb or option name holds a character other than
// ASCII letters, digits, '-' and '_' (the scripts use the names in identifiers and patterns).
std::string completion_script(Shell shell, const Command& root);

}  // namespace zorvi::cli
