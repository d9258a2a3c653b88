#include "base/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/text/nul.h"

namespace zorvi::base {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class OutsideFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "outside file"; }
  std::string message(int code) const override {
    switch (static_cast<OutsideFileError>(code)) {
      case OutsideFileError::NotRegular:
        return "not a regular file";
      case OutsideFileError::Outside:
        return "leads outside its folder";
      case OutsideFileError::HoldsNul:
        return "the path holds a NUL character";
    }
    return "unknown error";
  }
};

// What one write of an append put into the file: the bytes [start, end).
struct Stretch {
  off_t start;
  off_t end;
};

bool cut_back(int fd, off_t size) {
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Makes each stretch a run of blank lines: a line feed at either end, so that it neither finishes
// the line before it nor joins the one after it, and blanks between. Every reader of the program's
// files skips a blank line. On Linux a positioned write to a file open for appending appends, so
// the flag is off meanwhile.
void blank_out(int fd, std::span<const Stretch> stretches) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return;
  for (const Stretch& stretch : stretches) {
    std::string blank(static_cast<std::size_t>(stretch.end - stretch.start), ' ');
    blank.front() = '\n';
    blank.back() = '\n';
    std::string_view rest = blank;
    off_t at = stretch.start;
    while (!rest.empty()) {
      const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Takes back what a failed append wrote. Cutting the file back to where the line began leaves it
// as it was, but only while the line's bytes are all that came after that point: should another
// process have appended meanwhile, the cut would take its line too.
void take_back(int fd, std::span<const Stretch> written) {
  bool in_one_piece = true;
  for (std::size_t i = 1; i < written.size(); ++i) {
    in_one_piece = in_one_piece && written[i].start == written[i - 1].end;
  }
  struct stat status {};
  if (in_one_piece && ::fstat(fd, &status) == 0 && status.st_size == written.back().end &&
      cut_back(fd, written.front().start)) {
    return;
  }
  blank_out(fd, written);
}

}  // namespace

const std::error_category& outside_file_category() {
  static const OutsideFileCategory category;
  return category;
}

std::error_code make_error_code(OutsideFileError error) {
  return {static_cast<int>(error), outside_file_category()};
}

std::expected<void, std::error_code> refuse_nul(const std::filesystem::path& path) {
  if (text::holds_nul(path.native())) return std::unexpected(OutsideFileError::HoldsNul);
  return {};
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path,
                                                         int flags, mode_t mode) {
  if (auto whole = refuse_nul(path); !whole) return std::unexpected(whole.error());
  RegularFile file{UniqueFd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode)),
                   {}};
  if (!file.fd.valid()) {
    const std::error_code error = last_error();
    // What matters to the caller is that these are no regular file, as a FIFO held open is not.
    if (error == std::errc::no_such_device_or_address && ::stat(path.c_str(), &file.status) == 0 &&
        !S_ISREG(file.status.st_mode)) {
      return std::unexpected(OutsideFileError::NotRegular);
    }
    return std::unexpected(error);
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(last_error());
  if (S_ISDIR(file.status.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(OutsideFileError::NotRegular);
  return file;
}

std::expected<void, std::error_code> append_line(int fd, std::string_view line) {
  // One thread's taking back must never cut the line another thread appended after it.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);

  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
  std::string separated;
  std::string_view bytes = line;
  if (status.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, status.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(last_error());
    if (n == 1 && last != '\n') {
      separated.reserve(line.size() + 1);
      separated.push_back('\n');
      separated.append(line);
      bytes = separated;
    }
  }

  std::vector<Stretch> written;
  std::error_code error;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = last_error();
      break;
    }
    // A write that takes nothing would be tried again for ever.
    if (n == 0) {
      error = std::make_error_code(std::errc::io_error);
      break;
    }
    // Appending, the file's offset is left at the end of what this write put in.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) {
      error = last_error();
      break;
    }
    written.push_back({end - n, end});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!error) return {};
  if (!written.empty()) take_back(fd, written);
  return std::unexpected(error);
}

}  // namespace zorvi::base
