// Authorship reports: when the person uses the outside line-attribution tool `git-ai`, each
// edit_file, write_file and run call of the toolbox is announced to it before and after the call,
// so the lines the agent writes can be told apart from the person's.
//
// A report is one JSON object (keys sorted, compact) written to the standard input of
// `git-ai checkpoint agent-v1 --hook-input stdin`. A report never changes the tool's result and
// never holds a call for long: git-ai gets a time limit (10 s), after which it is killed; a
// failure leaves one note, which the session shows after the turn.
//
// `git-ai` is looked for in the absolute folders of PATH only, then as
// $HOME/.git-ai/bin/git-ai; one planted in the project folder is never run.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "coding/toolbox.h"

namespace zorvi::coding {

// Holds the first failure of a turn until the session takes it.
class AuthorshipNotes {
 public:
  // Keeps "Line attribution was not recorded: {failure}" unless a note is waiting already.
  void record_failure(std::string_view failure);
  // The waiting note, leaving the slot empty.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> note_;
};

// Where reports go: the program found and the repository folder it reports about.
struct AuthorshipTarget {
  std::filesystem::path git_ai;
  std::filesystem::path repo_folder;
};

// Made once per session; exists only when the project is in a git work tree and git-ai is found.
class AuthorshipRecorder {
 public:
  static std::optional<AuthorshipRecorder> start(const std::filesystem::path& project_folder);

  const AuthorshipTarget& target() const { return target_; }
  const std::shared_ptr<AuthorshipNotes>& notes() const { return notes_; }

 private:
  explicit AuthorshipRecorder(AuthorshipTarget target)
      : target_(std::move(target)), notes_(std::make_shared<AuthorshipNotes>()) {}
  AuthorshipTarget target_;
  std::shared_ptr<AuthorshipNotes> notes_;
};

// The authorship hook each toolbox tool carries. Without a target it reports nothing.
class AuthorshipContext : public AuthorshipHook {
 public:
  AuthorshipContext(std::string model, std::string conversation_id,
                    std::optional<AuthorshipTarget> target, std::shared_ptr<AuthorshipNotes> notes,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

  void before(const ToolInvocation& invocation) override;
  void after(const ToolInvocation& invocation) override;

  const std::string& model() const { return model_; }
  const std::string& conversation_id() const { return conversation_id_; }

  // The (before, after) reports of a call: shell reports for "run", edit reports for
  // "edit_file" and "write_file", none for any other tool.
  std::optional<std::pair<nlohmann::json, nlohmann::json>> reports_for(
      const ToolInvocation& invocation, const std::filesystem::path& repo_folder) const;
  // A shell report of the given "type" ("pre_shell_command" or "post_shell_command").
  nlohmann::json shell_command_report(const ToolInvocation& invocation,
                                      const std::filesystem::path& repo_folder,
                                      std::string_view type) const;
  // Runs git-ai with one report; a failure goes to the notes.
  void send(const nlohmann::json& report) const;

 private:
  std::string model_;
  std::string conversation_id_;
  std::optional<AuthorshipTarget> target_;
  std::shared_ptr<AuthorshipNotes> notes_;
  std::chrono::milliseconds limit_;
};

}  // namespace zorvi::coding
