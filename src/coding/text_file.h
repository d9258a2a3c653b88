// Reading project files as text for the tools, through the reader for outside files: only regular
// files are read (a FIFO or a device in the project must not hang or flood a tool), links are
// followed, and a file is read whole only up to a limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zorvi::coding {

// The error text of a file that is not valid UTF-8.
inline constexpr const char* kNotUtf8 = "the file is not valid UTF-8 text";

// The whole of a regular file that is valid UTF-8 text, and its permission bits. The error is
// the text that follows "cannot read {}: " (a file above `max_bytes` is "File too large").
struct TextFile {
  std::string text;
  mode_t mode = 0;
};
std::expected<TextFile, std::string> read_text_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

}  // namespace zorvi::coding
