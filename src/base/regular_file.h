// Opening a file by path as a regular file only, and appending whole lines to the program's own
// files (its configuration, the trusted folders, the run journal, the log).
//
// A path may name a FIFO that holds whoever opens it until some process comes to the other end, a
// device that never ends or a socket. `open_regular` opens so that neither the open nor a later
// read or write can hold the program, and keeps regular files only. `append_line` adds a line so
// that a reader sees it whole or not at all, also when the disk fills up in the middle of it.
//
// Errors are error codes: the system's, and those of `OutsideFileError`, whose messages callers
// show as they show the system's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace zorvi::base {

enum class OutsideFileError {
  NotRegular = 1,  // "not a regular file": a FIFO, a device or a socket (a folder is EISDIR)
  Outside,         // "leads outside its folder": the file, links followed, lies elsewhere
  HoldsNul,        // "the path holds a NUL character": the system would take a shorter path
};

const std::error_category& outside_file_category();
std::error_code make_error_code(OutsideFileError error);

// HoldsNul when `path` holds a NUL character. The system takes a path up to its first NUL, so such
// a path would name another file than the one asked for; every call that hands a path to the
// system refuses it first.
std::expected<void, std::error_code> refuse_nul(const std::filesystem::path& path);

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A regular file open by path, with what fstat told of it once it was open.
struct RegularFile {
  UniqueFd fd;
  struct stat status;
};

// Opens `path` with `flags` (`mode` for a file O_CREAT makes) so that neither the open nor a later
// read or write can hold the program: non-blocking, never as a controlling terminal, close-on-exec,
// and only a regular file is kept. Anything else fails with OutsideFileError::NotRegular ("not a
// regular file"; a folder with EISDIR), also when the open itself is refused for it: a socket, a
// device without its driver, or a FIFO nobody reads opened for writing (ENXIO all). A FIFO that
// somebody holds is refused as well, so nothing is written into a pipe that may never be drained.
// O_NONBLOCK stays set: a regular file reads and writes the same either way, and a file that
// answers "would block" (a /proc file) fails with EAGAIN instead of being waited on. A path holding
// NUL fails with OutsideFileError::HoldsNul.
std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path,
                                                         int flags, mode_t mode = 0);

// Appends `line` (which ends with a line feed) to the regular file open at `fd` for reading and
// appending (O_RDWR | O_APPEND) as one whole line: in one write, so that other appenders never
// come within it, repeated for what a short write left. When the file does not end with a line
// feed (a last line typed without one), a line feed goes first, so the new line never joins it.
//
// A write that fails part-way (a full disk, the file-size limit) takes back what it wrote, and the
// file is as it was: no reader ever takes a cut of the line for a line of its own. Should the
// file have grown past the cut meanwhile (another process appended), or not let itself be cut
// back, what was written is turned into blank lines instead, which keeps what others appended.
// Threads of this process append one at a time.
std::expected<void, std::error_code> append_line(int fd, std::string_view line);

}  // namespace zorvi::base

template <>
struct std::is_error_code_enum<zorvi::base::OutsideFileError> : std::true_type {};
