// The breadth-first walk of a project folder that the file tools share, its skip list, and how
// an entry's path is shown relative to the project.
//
// The walk visits the folders of one level in the order they were queued, and the entries of a
// folder sorted by name byte by byte. Entries named in the skip list are neither visited nor
// entered. A folder is entered only when it is a real folder, not a link to one, so the walk never
// leaves the tree it started in. Unreadable folders and entries are passed over silently.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::coding {

// ".git", "dist", ".venv", "build", "target", "__pycache__", "node_modules" (case matters).
bool is_skipped_name(std::string_view name);

// `path` relative to `project` (components joined by "/"), or the whole path when it does not
// lie under the project; invalid UTF-8 shown with replacement characters.
std::string relative_display(const std::filesystem::path& project,
                             const std::filesystem::path& path);

// One entry met by the walk.
struct WalkEntry {
  enum class Type : std::uint8_t { File, Folder, Link, Other };
  std::string path;         // the folder's path, "/", the name
  Type type = Type::Other;  // what the entry itself is (a link is not followed)
};

// The walk as a sequence of folders, for callers that want to read ahead or stop between folders.
class ProjectWalker {
 public:
  // Visits entries down to `depth` levels below `start` (depth 1: the start folder's entries).
  ProjectWalker(std::string start, int depth);

  // Reads the next folder of the walk: `out` gets its visited entries, in order; its real
  // folders are queued for the next level. False when the walk is over.
  bool next_folder(std::vector<WalkEntry>& out);

 private:
  struct Queued {
    std::string path;
    int level;  // 1 for the start folder
  };
  std::deque<Queued> queue_;
  int depth_;
};

// Hands every entry of the walk of `start` to `visitor`, which answers true to go on and false
// to end the whole walk at once.
void walk_project(const std::filesystem::path& start, int depth,
                  const std::function<bool(const WalkEntry&)>& visitor);

}  // namespace zorvi::coding
