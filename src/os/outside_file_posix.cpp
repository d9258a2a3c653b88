/*
 * Opens regular files by path and reads them whole under a byte limit. Each way of opening ends in
 * `open_with`, which wraps the descriptor in an `OutsideFile`; `open_beneath` first resolves file
 * and folder and compares them. `read_rest` reads through `read_rest_into` and `read_until_end`,
 * and takes their "too large" as a call for more room until the limit is reached.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "os/fd_posix.h"
#include "os/outside_file.h"

namespace zorvi::os {
namespace {

using posix::last_error;

// `path` with every link followed, or the error that stopped the resolution.
std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path) {
  // `c_str()` would end at an embedded NUL, and `realpath` would resolve only the part before it.
  if (auto whole = base::refuse_nul(path); !whole) return std::unexpected(whole.error());
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(last_error());
  return std::filesystem::path(real.get());
}

// Expects resolved paths. Compares whole components, not characters: for the folder /a/b, /a/b/c
// lies within and /a/bc does not. The folder itself counts as within.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

}  // namespace

bool is_out_of_resources(const std::error_code& code) {
  return code == std::errc::too_many_files_open ||
         code == std::errc::too_many_files_open_in_system || code == std::errc::not_enough_memory;
}

std::expected<OutsideFile, std::error_code> OutsideFile::open_with(
    const std::filesystem::path& path, int extra_flags) {
  auto file = base::open_regular(path, O_RDONLY | extra_flags);
  if (!file) return std::unexpected(file.error());
  // `release` hands the descriptor to the object, whose destructor closes it. The mask drops the
  // file type bits: 0100640 becomes 0640.
  return OutsideFile(file->fd.release(), static_cast<std::uint64_t>(file->status.st_size),
                     file->status.st_mode & 07777);
}

std::expected<OutsideFile, std::error_code> OutsideFile::open(const std::filesystem::path& path) {
  return open_with(path, 0);
}

std::expected<OutsideFile, std::error_code> OutsideFile::open_unlinked(
    const std::filesystem::path& path) {
  return open_with(path, O_NOFOLLOW);
}

std::expected<OutsideFile, std::error_code> OutsideFile::open_beneath(
    const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto real = real_path(path);
  if (!real) return std::unexpected(real.error());
  // The folder is resolved too: reached through a link, it would share no prefix with the resolved
  // path.
  auto real_folder = real_path(folder);
  if (!real_folder) return std::unexpected(real_folder.error());
  if (!lies_within(*real, *real_folder)) return std::unexpected(base::OutsideFileError::Outside);
  // The resolved path holds no link; one put in its place since is not followed.
  return open_with(*real, O_NOFOLLOW);
}

OutsideFile::~OutsideFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> OutsideFile::read(std::span<char> out) {
  return posix::read_some(fd_, out);
}

std::expected<std::string, std::error_code> OutsideFile::read_rest(std::uint64_t max_bytes) {
  constexpr std::size_t kGrowth = 4096;  // at least, for a file whose size says nothing (/proc)
  // A buffer for the size the file had when it was opened, grown should it have grown since; one
  // byte past the limit tells a file at the limit from one beyond it.
  const std::uint64_t most = std::min<std::uint64_t>(max_bytes, SIZE_MAX - 1) + 1;
  // At least 1. With a limit of 8, `most` is 9: a file of 8 bytes leaves one byte unfilled and is
  // returned, one of 9 fills the room and fails.
  std::size_t room = static_cast<std::size_t>(std::min(size_ + 1, most));
  std::string out;
  std::size_t filled = 0;
  for (;;) {
    out.resize(room);
    auto read = read_rest_into(std::span<char>(out).subspan(filled));
    if (read) {
      out.resize(filled + *read);
      return out;
    }
    if (read.error() != std::errc::file_too_large || room == most) {
      return std::unexpected(read.error());
    }
    // The room is full of bytes already read, which `resize` keeps, so the next read goes on after
    // them. A /proc file of size 0 starts with 1 byte of room, then gets 4096, then 8192, `most`
    // permitting.
    filled = room;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(room * 2, kGrowth), most));
  }
}

std::expected<std::size_t, std::error_code> OutsideFile::read_rest_into(std::span<char> buffer) {
  return read_until_end(buffer, [this](std::span<char> out) { return read(out); });
}

std::expected<std::size_t, std::error_code> read_until_end(std::span<char> buffer,
                                                           const ReadSome& read_some) {
  std::size_t size = 0;
  while (size < buffer.size()) {
    auto n = read_some(buffer.subspan(size));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return size;
    size += *n;
  }
  // The buffer is full, perhaps with the source ending exactly there: no read was left to answer
  // 0. An empty buffer gets here without a read.
  return std::unexpected(std::make_error_code(std::errc::file_too_large));
}

std::expected<std::string, std::error_code> read_outside_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes) {
  auto file = OutsideFile::open(path);
  if (!file) return std::unexpected(file.error());
  return file->read_rest(max_bytes);
}

std::expected<std::string, std::error_code> read_outside_file_beneath(
    const std::filesystem::path& folder, const std::filesystem::path& path,
    std::uint64_t max_bytes) {
  auto file = OutsideFile::open_beneath(folder, path);
  if (!file) return std::unexpected(file.error());
  return file->read_rest(max_bytes);
}

}  // namespace zorvi::os
