// A small project folder for the coding tools' tests, with helpers to fill it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

inline ToolInvocation call(std::string name, nlohmann::json arguments) {
  return ToolInvocation{std::move(name), std::move(arguments)};
}

}  // namespace zorvi::coding::testing
