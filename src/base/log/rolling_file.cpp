/*
 * Appends log text to a file named after the UTC date of each write, and creates the private
 * folders that hold such files. The first write opens the file, and later ones reuse it while the
 * clock stays within its UTC day. The lambda from rolling_file_sink passes each line to write and
 * shares ownership of the file.
 */
#include "base/log/rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/regular_file.h"

namespace zorvi::base::log {

std::expected<void, std::string> create_private_directories(
    const std::filesystem::path& directory) {
  if (auto whole = refuse_nul(directory); !whole) return std::unexpected(whole.error().message());
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = directory.lexically_normal();
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();  // trailing slash
  // Climbs from the target until something exists, collecting what is absent. With only /a
  // present, /a/b/c yields [/a/b/c, /a/b], which the reverse loop below creates parent first.
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
      break;
    }
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    missing.push_back(p);
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return {};
}

RollingFile::RollingFile(std::filesystem::path directory, std::string prefix, WallClock clock)
    : directory_(std::move(directory)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

RollingFile::~RollingFile() = default;

std::string RollingFile::file_name(std::string_view prefix,
                                   std::chrono::system_clock::time_point time) {
  const time_t t = std::chrono::system_clock::to_time_t(time);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string name(prefix);
  name += '.';
  name += date;
  return name;
}

void RollingFile::write(std::string_view text) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  // The day's bounds spare formatting a name on each write. At 1710028799 they are [1709942400,
  // 1710028800), so the next second leaves them. A clock set back to an earlier day also reopens.
  if (!file_.valid() || now < day_start_ || now >= day_end_) {
    std::string name = file_name(prefix_, now);
    if (!file_.valid() || name != name_) {
      file_.reset();
      name_.clear();
      // Opened as the program's other files are: a FIFO or a device in the log's place never
      // holds the thread that logs, and a symbolic link there is never followed (someone else's
      // file is not ours to append to).
      auto opened =
          base::open_regular(directory_ / name, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
      // The line is dropped with file_ left invalid, which makes the next write try again.
      if (!opened) return;
      file_ = std::move(opened->fd);
      name_ = std::move(name);
    }
    day_start_ = std::chrono::floor<std::chrono::days>(now);
    day_end_ = day_start_ + std::chrono::days(1);
  }
  (void)base::append_line(file_.get(), text);
}

LineSink rolling_file_sink(std::shared_ptr<RollingFile> file) {
  return [file = std::move(file)](std::string_view line) { file->write(line); };
}

}  // namespace zorvi::base::log
