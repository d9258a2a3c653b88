/*
 * Flattens a finalized command tree into nodes and passes them, with the root's name, to the
 * generator for the chosen shell.
 */
#include "cli/completion.h"

#include "cli/completion_tree.h"

namespace zorvi::cli {

std::string completion_script(Shell shell, const Command& root) {
  const std::vector<completion::Node> nodes = completion::flatten(root);
  switch (shell) {
    case Shell::Bash:
      return completion::bash_script(root.name, nodes);
    case Shell::Elvish:
      return completion::elvish_script(root.name, nodes);
    case Shell::Fish:
      return completion::fish_script(root.name, nodes);
    case Shell::PowerShell:
      return completion::powershell_script(root.name, nodes);
    case Shell::Zsh:
      return completion::zsh_script(root.name, nodes);
  }
  // Reached only when `shell` matches no case above; the script is then empty.
  return {};
}

}  // namespace zorvi::cli
