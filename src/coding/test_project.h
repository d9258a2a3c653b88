// A small project folder for the coding tools' tests, with helpers to fill it and to break it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "coding/tool_call.h"
#include "testkit/temp_home.h"

namespace zorvi::coding::testing {

class TestProject {
 public:
  TestProject() : root_(std::filesystem::canonical(temp_.path())) {
    std::filesystem::create_directories(root_ / "project");
    std::filesystem::create_directories(root_ / "outside");
    context_.project_folder = root_ / "project";
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path project() const { return root_ / "project"; }
  // A folder beside the project, for what must stay out of reach.
  std::filesystem::path outside() const { return root_ / "outside"; }
  const ToolboxContext& context() const { return context_; }
  ToolboxContext& context() { return context_; }

  // Writes `content` to `relative` below the project (folders made as needed).
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    return write_at(project() / relative, content);
  }
  static std::filesystem::path write_at(const std::filesystem::path& path,
                                        std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read_at(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string read(std::string_view relative) const { return read_at(project() / relative); }

 private:
  testkit::TempDir temp_;
  std::filesystem::path root_;
  ToolboxContext context_;
};

// The path of the folder open as `fd`, for a folder listing (ReadFolderEntries) that picks the
// folders it acts on by name; " (deleted)" follows the path of one removed.
inline std::filesystem::path listed_folder(int fd) {
  std::error_code unused;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unused);
}

// A folder listing (ReadFolderEntries) that reads a few entries at a time, as the system would,
// but fails with `Error` for a folder named "broken": at its start when `PartWay` is false, after
// its first entries otherwise.
template <int Error, bool PartWay>
ssize_t break_listing(int fd, void* buffer, std::size_t size) {
  const bool begun = ::lseek(fd, 0, SEEK_CUR) != 0;
  if (listed_folder(fd).filename() == "broken" && begun == PartWay) {
    errno = Error;
    return -1;
  }
  return ::getdents64(fd, buffer, std::min<std::size_t>(size, 256));
}

// A folder listing (ReadFolderEntries) that reads up to `PieceBytes` of entries at a time and
// removes the folder named "gone", with all it holds, once its first entries are read, as another
// program might meanwhile: the system answers the rest of its listing with ENOENT, its end
// included.
template <std::size_t PieceBytes>
ssize_t remove_while_listed(int fd, void* buffer, std::size_t size) {
  const ssize_t n = ::getdents64(fd, buffer, std::min(size, PieceBytes));
  if (n > 0) {
    const std::filesystem::path folder = listed_folder(fd);
    std::error_code unused;
    if (folder.filename() == "gone") std::filesystem::remove_all(folder, unused);
  }
  return n;
}

// A folder listing (ReadFolderEntries) that reads a few entries at a time, counts the pieces it
// reads of the folder named "big", and asks `stop` to stop once it has read `stop_after` of them,
// or at the end of that listing when that comes first. `start` before each use.
struct StoppingListing {
  static inline std::mutex mutex;
  static inline std::stop_source stop;
  static inline int stop_after = 0;
  static inline int pieces = 0;
  static inline bool ended = false;

  static void start(int pieces_before_stop) {
    std::lock_guard lock(mutex);
    stop = std::stop_source();
    stop_after = pieces_before_stop;
    pieces = 0;
    ended = false;
  }

  static ssize_t read(int fd, void* buffer, std::size_t size) {
    const ssize_t n = ::getdents64(fd, buffer, std::min<std::size_t>(size, 256));
    if (n >= 0 && listed_folder(fd).filename() == "big") {
      std::lock_guard lock(mutex);
      if (n > 0) ++pieces;
      ended = n == 0;
      if (ended || pieces == stop_after) stop.request_stop();
    }
    return n;
  }
};

// Where a test stops the listing of the folder "big" (write_big_folder): after a few pieces of its
// listing, or once the listing is over, as its entries are sorted.
struct ListingStop {
  std::string name;
  int stop_after;  // pieces of the listing (StoppingListing::start)
  bool listing_ended;
};
inline const ListingStop kListingStops[] = {
    {"stopped after 3 pieces of the listing", 3, false},
    {"stopped once the listing is over, as the entries are sorted", 1000, true},
};

// The folder "big" of 1000 empty files below `relative` in `p`'s project.
inline void write_big_folder(const TestProject& p, std::string_view relative) {
  for (int f = 0; f < 1000; ++f) {
    p.write(std::string(relative) + "/big/f" + std::to_string(1000 + f).substr(1) + ".txt", "");
  }
}

inline ToolInvocation call(std::string name, nlohmann::json arguments) {
  return ToolInvocation{std::move(name), std::move(arguments)};
}

}  // namespace zorvi::coding::testing
