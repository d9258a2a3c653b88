#include "platform/trusted_folders.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/files.h"
#include "platform/config.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "trusted-folders";

// The components of a POSIX path as a path comparison sees them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty()) continue;
    // "." means nothing, except as the start of a relative path ("./a" is not "a").
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

TrustedFolders TrustedFolders::load() {
  TrustedFolders list;
  const std::optional<fs::path> config = config_file_path(kCliAppFolder);
  if (!config || !config->has_parent_path()) return list;
  list.file_ = config->parent_path() / kFileName;
  const auto text = os::read_file(*list.file_);
  if (!text || !base::text::is_valid_utf8(*text)) return list;
  for (const std::string_view line : base::text::lines(*text)) {
    if (!base::text::is_blank(line)) list.folders_.emplace_back(line);
  }
  return list;
}

bool TrustedFolders::contains(const fs::path& folder) const {
  const auto wanted = components(folder.native());
  for (const fs::path& stored : folders_) {
    if (components(stored.native()) == wanted) return true;
  }
  return false;
}

std::expected<void, FileError> TrustedFolders::add(const fs::path& folder) {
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
  if (line.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(
        FileError{FileError::Kind::InvalidData,
                  "a folder whose name holds a line break cannot be remembered"});
  }
  line.push_back('\n');
  if (auto made = os::create_folders(file_->parent_path(), fs::perms::owner_all); !made) {
    FileError error = FileError::from(made.error());
    error.message =
        fmt::format("failed to create folder {}: {}", file_->parent_path().string(), error.message);
    return std::unexpected(std::move(error));
  }
  if (auto written = os::append_file(*file_, line, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    FileError error = FileError::from(written.error());
    error.message = fmt::format("failed to write file {}: {}", file_->string(), error.message);
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace zorvi::platform
