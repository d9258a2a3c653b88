#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/regular_file.h"
#include "os/fd_posix.h"
#include "os/files.h"
#include "os/outside_file.h"

namespace zorvi::os {
namespace {

using posix::last_error;

mode_t to_mode(std::filesystem::perms mode) {
  return static_cast<mode_t>(mode & std::filesystem::perms::mask);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that takes nothing would be tried again for ever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// NotRegular when something at `path` (links followed) is neither a regular file nor a folder.
std::expected<void, std::error_code> refuse_other_files(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(base::OutsideFileError::NotRegular);
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder,
                                                    std::filesystem::perms mode) {
  if (auto whole = base::refuse_nul(folder); !whole) return whole;
  if (folder.empty() || is_folder(folder)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder && !parent.empty()) {
    if (auto made = create_folders(parent, mode); !made) return made;
  }
  if (::mkdir(folder.c_str(), to_mode(mode)) != 0) {
    const std::error_code error = last_error();
    // Another process may have made it meanwhile; a file of that name is still a failure.
    if (error != std::errc::file_exists || !is_folder(folder)) return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> check_may_write(const std::filesystem::path& path) {
  if (auto whole = base::refuse_nul(path); !whole) return whole;
  if (auto other = refuse_other_files(path); !other) return other;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) return {};
  return std::unexpected(last_error());
}

std::filesystem::path replace_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  return temp;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view content,
                                                  std::filesystem::perms mode) {
  // The temporary name is the process's own: threads of one process take turns, so one never
  // removes or renames the temporary file of another.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  if (auto whole = base::refuse_nul(path); !whole) return whole;
  // A FIFO or a device in the file's place is not turned into a regular file behind the back of
  // whoever put it there.
  if (auto other = refuse_other_files(path); !other) return other;
  const std::filesystem::path temp = replace_temp_path(path);
  // A temporary file left by a crashed process of the same id would block O_EXCL forever.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  auto opened = base::open_regular(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, to_mode(mode));
  if (!opened) return std::unexpected(opened.error());
  base::UniqueFd fd = std::move(opened->fd);
  auto fail = [&temp](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  // The umask may have taken bits away; the file gets exactly the mode asked for.
  if (::fchmod(fd.get(), to_mode(mode)) != 0) return fail(last_error());
  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  return {};
}

std::expected<void, std::error_code> append_line(const std::filesystem::path& path,
                                                 std::string_view line, std::filesystem::perms mode,
                                                 LastLink last_link) {
  const int no_link = last_link == LastLink::Refuse ? O_NOFOLLOW : 0;
  auto file = base::open_regular(path, O_RDWR | O_APPEND | O_CREAT | no_link, to_mode(mode));
  if (!file) return std::unexpected(file.error());
  if (auto written = base::append_line(file->fd.get(), line); !written) return written;
  if (::close(file->fd.release()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (auto whole = base::refuse_nul(path); !whole) return whole;
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace zorvi::os
