/*
 * Tells git-ai about a tool call by running it once before the call and once after, with a JSON
 * report on its standard input. AuthorshipRecorder::start decides whether a project has a target
 * at all. With one, AuthorshipContext builds both reports from the invocation, before() sends the
 * first and after() the second, so nothing is carried from one to the other. A failure ends as
 * text in the shared AuthorshipNotes, which is guarded by a mutex, and is not returned to the
 * tool.
 */
#include "coding/authorship.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/git.h"
#include "coding/run_tool.h"
#include "fmt/format.h"
#include "os/process.h"

namespace zorvi::coding {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kErrorCap = 64 * 1024;

// Path names are arbitrary bytes while JSON strings are UTF-8, hence the lossy decoding before a
// name enters a report.
std::string text_of(const fs::path& path) { return base::text::decode_lossy(path.native()); }

std::optional<fs::path> find_git_ai() {
  if (auto found = os::find_program("git-ai")) return found;
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME ends the search. A relative one would be resolved against the
  // current folder, which may be the project itself.
  if (home == nullptr || *home != '/') return std::nullopt;
  fs::path in_profile = fs::path(home) / ".git-ai" / "bin" / "git-ai";
  struct stat st {};
  // stat follows links, so a link to a regular file counts, while a folder of that name does not.
  if (::stat(in_profile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return in_profile;
  return std::nullopt;
}

// The failure text of one report, or none when git-ai took it.
std::optional<std::string> run_git_ai(const fs::path& git_ai, const std::string& report,
                                      std::chrono::milliseconds limit) {
  os::ProcessSpec spec;
  spec.argv = {git_ai.native(), "checkpoint", "agent-v1", "--hook-input", "stdin"};
  spec.stdin_mode = os::InputMode::Pipe;
  spec.stdout_mode = os::OutputMode::Null;
  spec.stderr_mode = os::OutputMode::Pipe;
  auto process = os::Process::spawn(spec);
  if (!process) return fmt::format("git-ai could not start: {}", process.error().message());
  // One deadline covers both the write and the wait for the exit. With a limit of 200 ms, a write
  // that takes 150 ms leaves 50 ms for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A git-ai that never reads must not hold the call either.
  if (auto written = process->stdin_pipe()->write_all(report, deadline); !written) {
    if (written.error() == std::errc::timed_out) {
      return fmt::format("git-ai took over {} s", seconds_text(limit));
    }
    return fmt::format("git-ai did not take the report: {}", written.error().message());
  }
  // Closing the pipe gives git-ai its end of input. A program that reads to the end would
  // otherwise wait until the deadline.
  process->stdin_pipe()->close();
  auto output = process->collect(kErrorCap, deadline);
  if (!output) {
    if (output.error() == std::errc::timed_out) {
      return fmt::format("git-ai took over {} s", seconds_text(limit));
    }
    return fmt::format("git-ai failed: {}", output.error().message());
  }
  if (!output->status.success()) {
    return fmt::format("git-ai refused the report: {}",
                       base::text::trim(base::text::decode_lossy(output->err.bytes)));
  }
  return std::nullopt;
}

}  // namespace

void AuthorshipNotes::record_failure(std::string_view failure) {
  std::lock_guard lock(mutex_);
  if (!note_) note_ = fmt::format("Line attribution was not recorded: {}", failure);
}

std::optional<std::string> AuthorshipNotes::take() {
  std::lock_guard lock(mutex_);
  // The exchange resets the slot to empty. Moving out of note_ alone would leave it engaged with a
  // moved-from string, and record_failure would then drop later failures.
  return std::exchange(note_, std::nullopt);
}

std::optional<AuthorshipRecorder> AuthorshipRecorder::start(const fs::path& project_folder) {
  if (!git_branch_and_status(project_folder)) return std::nullopt;
  auto git_ai = find_git_ai();
  if (!git_ai) return std::nullopt;
  return AuthorshipRecorder(AuthorshipTarget{std::move(*git_ai), project_folder});
}

AuthorshipContext::AuthorshipContext(std::string model, std::string conversation_id,
                                     std::optional<AuthorshipTarget> target,
                                     std::shared_ptr<AuthorshipNotes> notes,
                                     std::chrono::milliseconds limit)
    : model_(std::move(model)),
      conversation_id_(std::move(conversation_id)),
      target_(std::move(target)),
      notes_(std::move(notes)),
      limit_(limit) {}

nlohmann::json AuthorshipContext::shell_command_report(const ToolInvocation& invocation,
                                                       const fs::path& repo_folder,
                                                       std::string_view type) const {
  // A braced list of pairs that begin with strings becomes a JSON object, whose keys
  // nlohmann::json keeps sorted whatever their order here.
  return {{"agent_name", "zorvi"},
          {"command", tool_arg_text(invocation, "command")},
          {"conversation_id", conversation_id_},
          {"model", model_},
          {"repo_working_dir", text_of(repo_folder)},
          {"type", type}};
}

std::optional<std::pair<nlohmann::json, nlohmann::json>> AuthorshipContext::reports_for(
    const ToolInvocation& invocation, const fs::path& repo_folder) const {
  if (invocation.name == "run") {
    return std::pair{shell_command_report(invocation, repo_folder, "pre_shell_command"),
                     shell_command_report(invocation, repo_folder, "post_shell_command")};
  }
  if (invocation.name != "edit_file" && invocation.name != "write_file") return std::nullopt;
  // An absolute path argument replaces the folder.
  const std::string file = text_of(repo_folder / tool_arg_text(invocation, "path"));
  // The report before an edit has the type "human" and names no agent, model or conversation;
  // those appear in the "ai_agent" report that follows the edit.
  nlohmann::json before = {{"repo_working_dir", text_of(repo_folder)},
                           {"type", "human"},
                           {"will_edit_filepaths", nlohmann::json::array({file})}};
  nlohmann::json after = {{"agent_name", "zorvi"},
                          {"conversation_id", conversation_id_},
                          {"edited_filepaths", nlohmann::json::array({file})},
                          {"model", model_},
                          {"repo_working_dir", text_of(repo_folder)},
                          {"type", "ai_agent"}};
  return std::pair{std::move(before), std::move(after)};
}

void AuthorshipContext::send(const nlohmann::json& report) const {
  if (!target_) return;
  // With the default handler dump() throws on a string that is not valid UTF-8, and a command's
  // text could hold one. The replace handler writes U+FFFD in its place, so reporting does not
  // throw into the tool call for that reason.
  const std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Without a notes object the failure is dropped silently.
  if (auto failure = run_git_ai(target_->git_ai, text, limit_); failure && notes_) {
    notes_->record_failure(*failure);
  }
}

void AuthorshipContext::before(const ToolInvocation& invocation) {
  // This check must come first, because the next line reads the repository folder out of target_.
  if (!target_) return;
  if (auto reports = reports_for(invocation, target_->repo_folder)) send(reports->first);
}

void AuthorshipContext::after(const ToolInvocation& invocation) {
  if (!target_) return;
  if (auto reports = reports_for(invocation, target_->repo_folder)) send(reports->second);
}

}  // namespace zorvi::coding
