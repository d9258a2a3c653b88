// What the agent is told about the folder it works in, and two short texts about the folder and
// the computer that the session shows or sends.
//
// The project context is made once per session, at set-up, and goes into the system prompt under
// "# Project": the folder, its git branch and number of changed files, its top-level entries, and
// the start of the folder's own instructions or read-me. It never fails: what cannot be read is
// left out. An instructions file is read only when it is a regular file of at most 1 MiB that lies
// inside the folder (a link is followed only when its target does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "coding/git.h"

namespace zorvi::session {

struct ProjectContextLimits {
  std::size_t entries = 60;
  std::size_t lines = 40;
  std::uintmax_t file_bytes = 1024 * 1024;
};

// The candidate instruction files, the first readable one counting.
inline constexpr std::string_view kProjectFiles[] = {"AGENTS.md", "CLAUDE.md", "README.md",
                                                     "README"};

// "Project folder: {folder}\n", then "Git branch: {branch}; files with uncommitted changes:
// {count}\n" when `git` is given, "Top-level entries: {a, b/, …}\n" when the folder can be listed
// (sorted by bytes, at most `limits.entries`, tool and build folders left out), and "\nStart of
// {file}:\n{first lines}\n" for the first candidate file that can be read.
std::string project_context(const std::filesystem::path& folder,
                            const std::optional<coding::GitState>& git,
                            const ProjectContextLimits& limits = {});

// The folder as the person sees it: "~/" and the rest when it lies in the home folder ("~/" for
// the home folder itself), else the whole path; invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

// The computer's name: the first of COMPUTERNAME, HOSTNAME and the file `hostname_file` that is
// present and valid UTF-8, trimmed; "this computer" when that is empty or nothing is present. A
// file that cannot be read (no regular file, larger than kSystemNameMaxBytes) is not present.
std::string host_name(const std::filesystem::path& hostname_file = "/etc/hostname");

}  // namespace zorvi::session
