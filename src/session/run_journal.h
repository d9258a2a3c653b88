// The run journal: every conversation of the coding session kept on this computer, one file per
// conversation ("{stem}.jsonl" in ~/.zorvi/runs), one compact JSON `ChatMessage` per line, so that
// a conversation continued from the portal after zorvi restarted can be taken up again.
//
// Files and folders are the owner's alone (folder 0700, files 0600). An append writes one whole
// line, and a line torn by a crash never swallows the next one; a load skips every line that does
// not read (a torn last line included, and a line that is not valid UTF-8: the rest still loads).
// File names come only from `file_stem`, which maps any run id one-to-one onto letters, digits,
// "-" and "_": no run id reaches outside the folder.
// Forgetting removes only regular "*.jsonl" files directly in the folder.
//
// One journal per session, shared by the session loop, the history sync and the remote link;
// every operation is safe from any thread.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "model/chat_message.h"
#include "session/notices.h"

namespace zorvi::session {

// An input/output failure of the journal; `message` is what the person sees.
struct JournalError {
  std::string message;
};

class RunJournal {
 public:
  // A journal over `folder` (none: no home folder), writing (keep set), nothing told yet.
  explicit RunJournal(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  bool keeps() const { return keep_.load(); }
  void set_keep(bool keep) { keep_.store(keep); }
  // Sets the told mark; true when this call set it (the first failure of the session).
  bool first_failure() { return !told_.exchange(true); }

 private:
  std::optional<std::filesystem::path> folder_;
  std::atomic<bool> keep_{true};
  std::atomic<bool> told_{false};
};

namespace run_journal {

inline constexpr std::string_view kNoHomeFolder = "this computer has no home folder";

// The journal of this account: ~/.zorvi/runs, or no folder when there is no home folder. The
// folder is made by the first append.
std::shared_ptr<RunJournal> open();

// The run id's UTF-8 bytes: ASCII letters, digits and "-" as they are, every other byte as "_"
// and two lower-case hex digits ("run/42" -> "run_2f42").
std::string file_stem(std::string_view run_id);

// The journal file of `run_id`, or none without a folder.
std::optional<std::filesystem::path> file_of(const RunJournal& journal, std::string_view run_id);

// Appends `message` as one line to the run's file. Nothing happens while keep is clear. A failure
// is shown once per session as a note on `notices`, then dropped.
void append(RunJournal& journal, std::string_view run_id, const model::ChatMessage& message,
            Notices& notices);

// The readable messages of the run's file, in order; empty when the file cannot be read.
std::vector<model::ChatMessage> load(const RunJournal& journal, std::string_view run_id);

// Over the text of a journal file: the next line that reads as a message, or none at the end.
class MessageLines {
 public:
  explicit MessageLines(std::string_view text) : rest_(text) {}
  std::optional<model::ChatMessage> next();

 private:
  std::string_view rest_;
};

// Removes the files of `run_ids`. No folder, or a folder that does not exist: success. A folder
// that cannot be listed fails at once; a file that cannot be removed is remembered and the walk
// goes on: the first such error is the result. A file already gone is no failure.
std::expected<void, JournalError> forget(const RunJournal& journal,
                                         std::span<const std::string> run_ids);
// The same for every "*.jsonl" file of the folder.
std::expected<void, JournalError> forget_all(const RunJournal& journal);

// Walks the regular "*.jsonl" files directly in the journal folder (names that are valid UTF-8,
// ".jsonl" itself included) and removes each for which `remove(stem, path)` says yes. Failure
// rules as `forget`.
std::expected<void, JournalError> remove_files_where(
    const RunJournal& journal,
    const std::function<bool(std::string_view stem, const std::filesystem::path& path)>& remove);

// The text of a system error for the person.
JournalError journal_error(std::error_code error);
JournalError journal_error(const std::filesystem::path& path, std::error_code error);

}  // namespace run_journal
}  // namespace zorvi::session
