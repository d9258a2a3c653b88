// The daily rolling log file: `{prefix}.YYYY-MM-DD` (the UTC date) in one folder.
//
// Each write goes to the file of the current UTC date, opening a new one on the first write after
// midnight UTC. Files are created owner-only (0600) and appended to as the program's other files
// are (base/regular_file.h): regular files only, never blocking, each line whole or not at all.
// Writes are serialised and go straight to the file from the calling thread. A file that cannot
// be opened or written drops the line (the next write tries again): logging never fails the
// program.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log/dispatch.h"
#include "base/regular_file.h"

namespace zorvi::base::log {

// Creates `directory` and its missing parents, each new one owner-only (0700). Fails with the
// operating system's message.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& directory);

class RollingFile {
 public:
  // `clock` decides the date (the system clock when empty).
  RollingFile(std::filesystem::path directory, std::string prefix, WallClock clock = {});
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Appends `text` to the current file.
  void write(std::string_view text);

  // "zorvi.log.2024-03-10" for prefix "zorvi.log".
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

 private:
  std::filesystem::path directory_;
  std::string prefix_;
  WallClock clock_;
  std::mutex mutex_;
  UniqueFd file_;
  std::string name_;  // file name of file_
  // The UTC day file_ belongs to, [day_start_, day_end_).
  std::chrono::system_clock::time_point day_start_;
  std::chrono::system_clock::time_point day_end_;
};

// A LineSink writing to `file` (shared with the sink).
LineSink rolling_file_sink(std::shared_ptr<RollingFile> file);

}  // namespace zorvi::base::log
