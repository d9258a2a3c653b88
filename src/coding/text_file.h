// Opening project files for the tools: only regular files are read (a FIFO or a device in the
// project must not hang or flood a tool), links are followed, descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace zorvi::coding {

// The error text of a file that is not valid UTF-8.
inline constexpr const char* kNotUtf8 = "the file is not valid UTF-8 text";

// An open regular file for reading; closed with the object.
class ReadableFile {
 public:
  // The error is the text that follows "cannot read {}: ".
  static std::expected<ReadableFile, std::string> open(const std::filesystem::path& path);

  ReadableFile(ReadableFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), mode_(o.mode_) {}
  ReadableFile& operator=(ReadableFile&&) = delete;
  ReadableFile(const ReadableFile&) = delete;
  ~ReadableFile();

  // Reads what comes next into `out` (retrying interrupted reads); 0 at the end.
  std::expected<std::size_t, std::error_code> read(std::span<char> out);
  // The file's permission bits.
  mode_t mode() const { return mode_; }

 private:
  ReadableFile(int fd, mode_t mode) : fd_(fd), mode_(mode) {}
  int fd_;
  mode_t mode_;
};

// The whole of a regular file that is valid UTF-8 text, and its permission bits. The error is
// the text that follows "cannot read {}: ".
struct TextFile {
  std::string text;
  mode_t mode = 0;
};
std::expected<TextFile, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace zorvi::coding
