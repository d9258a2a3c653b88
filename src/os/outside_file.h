// Reading files by path: those that come from outside the program (a project or workspace, a
// conversation file the person names, a file a request mentions) and the program's own (its
// configuration, the trusted folders, the run journal) alike, which a person may have replaced.
// Such a path may name a FIFO that holds its reader until some process writes it, a device that
// never ends (/dev/zero) or a link that leads elsewhere. These readers open without blocking and
// without taking a controlling terminal, accept regular files only, and never read more than the
// caller's limit, so no such file can hold or exhaust the program. Descriptors are close-on-exec.
//
// Errors are error codes: the system's, std::errc::file_too_large past the limit, and the codes
// of `OutsideFileError` (base/regular_file.h), whose messages callers show as they show the
// system's. A path holding NUL is refused (HoldsNul), never cut short.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/regular_file.h"

namespace zorvi::os {

// The limit for a text read whole (a file to edit, a conversation, a log of refusals): far above
// any such text a person or a model works with, far below what would exhaust memory.
inline constexpr std::uint64_t kWholeTextMaxBytes = std::uint64_t{64} << 20;

// The limit for a system file that holds a name (/etc/hostname, /etc/timezone): a name and a few
// lines of comments fit many times over.
inline constexpr std::uint64_t kSystemNameMaxBytes = 4096;

// Whether an error opening or reading a file or folder is the process's rather than the file's: it
// is out of descriptors (its own or the system's) or of kernel memory. Such a failure says
// nothing of the file, which may well be read a moment later.
bool is_out_of_resources(const std::error_code& code);

// One regular file open for reading; closed with the object.
class OutsideFile {
 public:
  // Opens `path`, following links.
  static std::expected<OutsideFile, std::error_code> open(const std::filesystem::path& path);
  // Opens `path` unless its last component is a link (ELOOP then).
  static std::expected<OutsideFile, std::error_code> open_unlinked(
      const std::filesystem::path& path);
  // Opens `path` only when, every link followed, it lies inside `folder` (Outside otherwise).
  // A path that does not exist fails with ENOENT, also behind a dangling link.
  static std::expected<OutsideFile, std::error_code> open_beneath(
      const std::filesystem::path& folder, const std::filesystem::path& path);

  OutsideFile(OutsideFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), size_(o.size_), mode_(o.mode_) {}
  OutsideFile& operator=(OutsideFile&&) = delete;
  OutsideFile(const OutsideFile&) = delete;
  ~OutsideFile();

  // Reads what comes next into `out` (interrupted reads are retried); 0 at the end. A file that
  // answers "would block" (/proc/kmsg with nothing to tell) fails with EAGAIN, never waited on.
  std::expected<std::size_t, std::error_code> read(std::span<char> out);
  // The rest of the file when it holds at most `max_bytes`, else file_too_large. Reads at most
  // one byte past the limit, so a file that grew after it was opened is caught all the same.
  std::expected<std::string, std::error_code> read_rest(std::uint64_t max_bytes);
  // The rest of the file into `buffer`, for a caller that reads many files into one buffer: the
  // bytes read, or file_too_large when the file fills `buffer` (so a buffer one byte larger than
  // the limit tells a file at the limit from one that grew past it after it was opened).
  std::expected<std::size_t, std::error_code> read_rest_into(std::span<char> buffer);

  // The size and the permission bits the file had when it was opened.
  std::uint64_t size() const { return size_; }
  mode_t mode() const { return mode_; }

 private:
  OutsideFile(int fd, std::uint64_t size, mode_t mode) : fd_(fd), size_(size), mode_(mode) {}
  static std::expected<OutsideFile, std::error_code> open_with(const std::filesystem::path& path,
                                                               int extra_flags);

  int fd_;
  std::uint64_t size_;
  mode_t mode_;
};

// What reads the next bytes of a source into a span, as `OutsideFile::read` does: 0 at the end.
using ReadSome = std::function<std::expected<std::size_t, std::error_code>(std::span<char>)>;

// Reads with `read_some` into `buffer` until it answers 0: the one loop of the readers that read
// to the end (`OutsideFile::read_rest_into` is this with the file's `read`, and `read_rest` reads
// into a string through it). An answer shorter than asked says nothing of the end:
// some file systems answer at most a few kilobytes per call anywhere in a file.
std::expected<std::size_t, std::error_code> read_until_end(std::span<char> buffer,
                                                           const ReadSome& read_some);

// The whole file at `path` (links followed), at most `max_bytes`.
std::expected<std::string, std::error_code> read_outside_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes);

// The whole file at `path`, at most `max_bytes`, when it lies inside `folder` (`open_beneath`).
std::expected<std::string, std::error_code> read_outside_file_beneath(
    const std::filesystem::path& folder, const std::filesystem::path& path,
    std::uint64_t max_bytes);

}  // namespace zorvi::os
