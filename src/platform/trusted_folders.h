// The folders the user agreed to let the agent work in, remembered in the file
// "{config folder}/zorvi-cli/trusted-folders" (one folder per line). The list only grows: a folder
// is appended when the user says yes, and nothing removes one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/file_error.h"

namespace zorvi::platform {

// The most the file may hold: thousands of long paths. A larger file is not read.
inline constexpr std::uint64_t kTrustedFoldersMaxBytes = std::uint64_t{16} << 20;

class TrustedFolders {
 public:
  // Reads the file. Never fails: no configuration folder gives an empty list without a file; a
  // file that is missing, unreadable, not UTF-8, larger than kTrustedFoldersMaxBytes or no
  // regular file (a FIFO, a device) gives an empty list (a later add still appends to it). Blank
  // lines (white space only) are skipped; every other line is one folder, taken whole (surrounding
  // blanks included; a CR before the LF is part of the line end).
  static TrustedFolders load();

  // True when a stored folder equals `folder` component by component: runs of "/" count as one,
  // a trailing "/" and "." components are ignored (except a leading "." of a relative path),
  // ".." is kept as it is, and nothing is resolved against the file system; components compare
  // byte for byte.
  bool contains(const std::filesystem::path& folder) const;

  // Remembers `folder` for this run at once (contains answers yes whatever happens next), then
  // appends its path text and a line feed to the file, creating the folders (0700) and the file
  // as needed. Fails without a file ("no configuration folder on this computer"), for a folder
  // whose name holds a CR or LF or is not UTF-8 (it would not read back as the same folder), or
  // with the system's error.
  std::expected<void, FileError> add(const std::filesystem::path& folder);

  const std::vector<std::filesystem::path>& folders() const { return folders_; }
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::vector<std::filesystem::path> folders_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace zorvi::platform
