// Small facts about the project folder for the session's header and the model's project context:
// the git branch and the number of changed files, and the folder's top-level entries.
//
// `git` is looked up in the absolute folders of PATH only (a relative PATH entry would let a
// project plant its own `git`). Each call runs it anew and blocks the calling thread until it
// ends; a stop request of the calling task kills it and unwinds with base::Cancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::coding {

// The standard output of `git {arguments}` run in `folder` (decoded lossily), when git was found,
// started and exited with success; standard input is the null device, standard error is ignored.
std::optional<std::string> run_git(const std::filesystem::path& folder,
                                   const std::vector<std::string>& arguments);

struct GitState {
  std::string branch;               // `git rev-parse --abbrev-ref HEAD`, trimmed
  std::uint64_t changed_files = 0;  // lines of `git status --porcelain`; 0 when that failed
  bool operator==(const GitState&) const = default;
};

// None when the folder is not in a git work tree or git is missing.
std::optional<GitState> git_branch_and_status(const std::filesystem::path& folder);

// The next entry of a folder listing worth showing: its name (lossily decoded), with "/" after a
// folder that is not itself a link; entries named like a skipped folder (".git", "node_modules",
// …) and unreadable entries are passed over. None at the end. Entries come in the file system's
// order; callers sort and limit.
std::optional<std::string> next_project_entry(std::filesystem::directory_iterator& entries);

// Every project entry of `folder`, in the file system's order (nothing when it cannot be read).
std::vector<std::string> project_entries(const std::filesystem::path& folder);

}  // namespace zorvi::coding
