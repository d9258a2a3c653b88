/*
 * Asks git about a folder through a child process and reads the names in a folder one at a time.
 * git_branch_and_status builds its answer from two run_git calls, and project_entries drains
 * next_project_entry, which moves the caller's iterator.
 */
#include "coding/git.h"

#include <algorithm>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/project_walk.h"
#include "os/process.h"

namespace zorvi::coding {
namespace fs = std::filesystem;

namespace {
// Kept of git's output; far beyond any branch name or status listing we read.
constexpr std::size_t kGitOutputCap = std::size_t{64} << 20;
}  // namespace

// No git, a failed start, a failed read and a non-zero exit all give nullopt; an empty string
// means git succeeded and printed nothing.
std::optional<std::string> run_git(const fs::path& folder,
                                   const std::vector<std::string>& arguments) {
  auto git = os::find_program("git");
  if (!git) return std::nullopt;
  os::ProcessSpec spec;
  spec.argv.push_back(git->native());
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.folder = folder;
  // With null input git cannot sit waiting for an answer.
  spec.stdin_mode = os::InputMode::Null;
  spec.stdout_mode = os::OutputMode::Pipe;
  spec.stderr_mode = os::OutputMode::Null;
  auto process = os::Process::spawn(spec);
  if (!process) return std::nullopt;
  auto output = process->collect(kGitOutputCap);
  if (!output || !output->status.success()) return std::nullopt;
  return base::text::decode_lossy(output->out.bytes);
}

std::optional<GitState> git_branch_and_status(const fs::path& folder) {
  auto branch = run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return std::nullopt;
  GitState state;
  state.branch = std::string(base::text::trim(*branch));
  // Only the branch is required: if this call fails, changed_files keeps its initial value.
  if (auto status = run_git(folder, {"status", "--porcelain"})) {
    state.changed_files =
        static_cast<std::uint64_t>(std::count(status->begin(), status->end(), '\n'));
    // Counts a last line without LF: "a\nb" has one LF but two entries.
    if (!status->empty() && status->back() != '\n') ++state.changed_files;
  }
  return state;
}

std::optional<std::string> next_project_entry(fs::directory_iterator& entries) {
  std::error_code ec;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::directory_entry& entry = *entries;
    std::string name = base::text::decode_lossy(entry.path().filename().native());
    if (is_skipped_name(name)) continue;
    std::error_code link_ec;
    std::error_code dir_ec;
    const bool is_link = entry.is_symlink(link_ec);
    const bool is_dir = entry.is_directory(dir_ec);
    // is_directory follows links, so the link test is what keeps "/" off a linked folder.
    if (!link_ec && !dir_ec && is_dir && !is_link) name += "/";
    // Steps on before returning, so the next call starts at the following entry; an error ends the
    // iteration.
    entries.increment(ec);
    if (ec) entries = fs::directory_iterator();
    return name;
  }
  return std::nullopt;
}

// Names come in the directory's own order, and a folder that cannot be opened gives an empty list.
std::vector<std::string> project_entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return out;
  while (auto entry = next_project_entry(entries)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace zorvi::coding
