// A small project folder for the coding tools' tests, with helpers to fill it and to break it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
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

// A folder listing (ReadFolderEntries) that reads a few entries at a time, as the system would,
// but fails with `Error` for a folder named "broken": at its start when `PartWay` is false, after
// its first entries otherwise.
template <int Error, bool PartWay>
ssize_t break_listing(int fd, void* buffer, std::size_t size) {
  const bool begun = ::lseek(fd, 0, SEEK_CUR) != 0;
  std::error_code unused;
  const auto folder =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unused).filename();
  if (folder == "broken" && begun == PartWay) {
    errno = Error;
    return -1;
  }
  return ::getdents64(fd, buffer, std::min<std::size_t>(size, 256));
}

inline ToolInvocation call(std::string name, nlohmann::json arguments) {
  return ToolInvocation{std::move(name), std::move(arguments)};
}

}  // namespace zorvi::coding::testing
