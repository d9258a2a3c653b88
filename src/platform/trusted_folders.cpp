/*
 * Keeps a list of agreed folders in memory, backed by a text file. load fixes the file's path and
 * fills the list, contains consults the memory alone, and add changes the memory before it tries
 * the file. A failed add therefore still counts for the current object, but a later load does not
 * see it.
 */
#include "platform/trusted_folders.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/path_components.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/files.h"
#include "os/outside_file.h"
#include "platform/config.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "trusted-folders";

}  // namespace

TrustedFolders TrustedFolders::load() {
  TrustedFolders list;
  const std::optional<fs::path> config = config_file_path(kCliAppFolder);
  if (!config || !config->has_parent_path()) return list;
  // Set before the read, so each early return below still leaves add a file to append to.
  list.file_ = config->parent_path() / kFileName;
  const auto text = os::read_outside_file(*list.file_, kTrustedFoldersMaxBytes);
  // One invalid byte drops the whole list, including the good lines before it.
  if (!text || !base::text::is_valid_utf8(*text)) return list;
  for (const std::string_view line : base::text::lines(*text)) {
    // The views point into text, which ends with this function; the list keeps its own copy of
    // each line.
    if (!base::text::is_blank(line)) list.folders_.emplace_back(line);
  }
  return list;
}

bool TrustedFolders::contains(const fs::path& folder) const {
  const auto wanted = base::path_components(folder.native());
  for (const fs::path& stored : folders_) {
    // Equality, not a prefix test: a stored "/work/a" does not cover "/work/a/b".
    if (base::path_components(stored.native()) == wanted) return true;
  }
  return false;
}

std::expected<void, FileError> TrustedFolders::add(const fs::path& folder) {
  // Comes before every check that can fail. Duplicates are not filtered: adding a folder twice
  // stores it twice and appends two lines, which contains does not notice.
  folders_.push_back(folder);
  if (!file_) {
    return std::unexpected(
        FileError{FileError::Kind::NotFound, "no configuration folder on this computer"});
  }
  // The file is read as UTF-8: a name stored lossily would never match its folder again.
  if (!base::text::is_valid_utf8(folder.native())) {
    return std::unexpected(
        FileError{FileError::Kind::InvalidData,
                  "a folder whose name is not valid UTF-8 cannot be remembered"});
  }
  std::string line = folder.native();
  // Written as it is, "/work/a\n/etc" would read back as two folders, the second one never agreed
  // to.
  if (line.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(
        FileError{FileError::Kind::InvalidData,
                  "a folder whose name holds a line break cannot be remembered"});
  }
  // Must follow the line break check, which would otherwise refuse every folder.
  line.push_back('\n');
  if (auto made = os::create_folders(file_->parent_path(), fs::perms::owner_all); !made) {
    FileError error = FileError::from(made.error());
    error.message =
        fmt::format("failed to create folder {}: {}", file_->parent_path().string(), error.message);
    return std::unexpected(std::move(error));
  }
  // A link in the file's place is followed, as the reader follows it: the list may be kept
  // elsewhere on purpose.
  if (auto written = os::append_line(*file_, line, fs::perms::owner_read | fs::perms::owner_write,
                                     os::LastLink::Follow);
      !written) {
    FileError error = FileError::from(written.error());
    error.message = fmt::format("failed to write file {}: {}", file_->string(), error.message);
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace zorvi::platform
