/*
 * Turns chat messages into lines of a per-run file, reads them back, and deletes such files on
 * request. An append passes the keep flag, makes the folder and then writes one finished line; a
 * load takes the whole text and lets MessageLines pick out the lines that parse. Both find the
 * file through file_of, and forget compares file_stem results with the names met in the folder, so
 * writing, reading and deleting share one naming rule. The functions hold no state of their own:
 * folder, keep flag and told mark live in the RunJournal passed in.
 */
#include "session/run_journal.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/text/utf8.h"
#include "os/files.h"
#include "os/folders.h"
#include "os/outside_file.h"

namespace zorvi::session::run_journal {

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kFolderMode = fs::perms::owner_all;
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;
constexpr std::string_view kSuffix = ".jsonl";

constexpr std::string_view kNotKept =
    "(this conversation is not kept on this computer, so a resume after zorvi stops starts "
    "afresh: {})";

bool is_stem_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::expected<void, JournalError> append_line(const RunJournal& journal, std::string_view run_id,
                                              const model::ChatMessage& message) {
  if (!journal.folder()) return std::unexpected(JournalError{std::string(kNoHomeFolder)});
  // Done on each append, not in open, so that opening a journal leaves the disk untouched.
  if (auto made = os::create_folders(*journal.folder(), kFolderMode); !made) {
    return std::unexpected(journal_error(*journal.folder(), made.error()));
  }
  // The line break joins the JSON before the write, so a single call carries the complete line.
  // Breaks inside the message are escaped by JSON and cannot split it.
  std::string line = model::to_json(message);
  line.push_back('\n');
  // file_of is empty only for a journal without a folder, which the first check has already turned
  // away, so the dereference holds.
  const fs::path file = *file_of(journal, run_id);
  if (auto written = os::append_line(file, line, kFileMode, os::LastLink::Refuse); !written) {
    return std::unexpected(journal_error(file, written.error()));
  }
  return {};
}

}  // namespace

std::shared_ptr<RunJournal> open() {
  std::optional<fs::path> folder;
  if (auto home = os::home_folder()) folder = *home / ".zorvi" / "runs";
  return std::make_shared<RunJournal>(std::move(folder));
}

std::string file_stem(std::string_view run_id) {
  std::string stem;
  stem.reserve(run_id.size());
  for (const char ch : run_id) {
    // A plain char may be signed; without the cast, byte 0xC3 could be formatted as a negative
    // number instead of "c3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_stem_byte(c)) {
      stem.push_back(ch);
    } else {
      stem += fmt::format("_{:02x}", c);
    }
  }
  return stem;
}

std::optional<fs::path> file_of(const RunJournal& journal, std::string_view run_id) {
  if (!journal.folder()) return std::nullopt;
  std::string name = file_stem(run_id);
  name += kSuffix;
  return *journal.folder() / name;
}

void append(RunJournal& journal, std::string_view run_id, const model::ChatMessage& message,
            Notices& notices) {
  // Tested before anything touches the disk, so a cleared flag makes no folder and does not use up
  // the told mark.
  if (!journal.keeps()) return;
  auto written = append_line(journal, run_id, message);
  if (written) return;
  // The exchange sets the mark as it reads it, so this must run only after a failure. When two
  // threads fail together, just one of them gets true.
  if (journal.first_failure()) {
    notices.note(fmt::format(fmt::runtime(kNotKept), written.error().message));
  }
}

// Each pass cuts a line off rest_ before judging it, so skipped lines still bring the loop to its
// end. "A\n\nB" gives "A", then an empty line, then "B" as the tail without a line break.
std::optional<model::ChatMessage> MessageLines::next() {
  while (!rest_.empty()) {
    std::string_view line;
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      line = rest_;
      rest_ = {};
    } else {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Checked line by line: a crash that cut a character must not cost the lines around it.
    if (!base::text::is_valid_utf8(line)) continue;
    auto message = model::chat_message_from_json(line);
    if (message) return std::move(*message);
  }
  return std::nullopt;
}

std::vector<model::ChatMessage> load(const RunJournal& journal, std::string_view run_id) {
  std::vector<model::ChatMessage> messages;
  const auto file = file_of(journal, run_id);
  if (!file) return messages;
  auto text = os::read_outside_file(*file, os::kWholeTextMaxBytes);
  if (!text) return messages;
  // MessageLines keeps only a view, so the text has to stay alive until the loop is done.
  MessageLines lines(*text);
  while (auto message = lines.next()) messages.push_back(std::move(*message));
  return messages;
}

std::expected<void, JournalError> remove_files_where(
    const RunJournal& journal,
    const std::function<bool(std::string_view stem, const fs::path& path)>& remove) {
  if (!journal.folder()) return {};
  const fs::path& folder = *journal.folder();
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(journal_error(folder, error));
  }
  std::optional<JournalError> first;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      if (!first) first = journal_error(folder, error);
      break;
    }
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    // file_stem yields ASCII only, so a name that is not valid UTF-8 cannot be one the journal
    // made.
    if (!name.ends_with(kSuffix) || !base::text::is_valid_utf8(name)) continue;
    std::error_code status_error;
    // Only regular files: a link or a folder of that name is never removed.
    if (!it->is_regular_file(status_error) || it->is_symlink(status_error)) continue;
    // "a_2fb.jsonl" gives "a_2fb"; ".jsonl" gives an empty stem, which is what file_stem returns
    // for an empty run id.
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    if (!remove(stem, path)) continue;
    if (auto removed = os::remove_file(path);
        !removed && removed.error() != std::errc::no_such_file_or_directory && !first) {
      first = journal_error(path, removed.error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Ids are encoded once, before the walk, and compared with stems found on disk; no path is built
// from an id. An id without a file matches nothing and causes no error.
std::expected<void, JournalError> forget(const RunJournal& journal,
                                         std::span<const std::string> run_ids) {
  std::vector<std::string> stems;
  stems.reserve(run_ids.size());
  for (const auto& id : run_ids) stems.push_back(file_stem(id));
  return remove_files_where(journal, [&](std::string_view stem, const fs::path&) {
    for (const auto& wanted : stems) {
      if (wanted == stem) return true;
    }
    return false;
  });
}

std::expected<void, JournalError> forget_all(const RunJournal& journal) {
  return remove_files_where(journal, [](std::string_view, const fs::path&) { return true; });
}

JournalError journal_error(std::error_code error) { return JournalError{error.message()}; }

JournalError journal_error(const fs::path& path, std::error_code error) {
  return JournalError{
      fmt::format("{}: {}", base::text::decode_lossy(path.native()), error.message())};
}

}  // namespace zorvi::session::run_journal
