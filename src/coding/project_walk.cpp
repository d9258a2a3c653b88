#include "coding/project_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/text/utf8.h"

namespace zorvi::coding {
namespace fs = std::filesystem;

namespace {

WalkEntry::Type type_of(mode_t mode) {
  if (S_ISREG(mode)) return WalkEntry::Type::File;
  if (S_ISDIR(mode)) return WalkEntry::Type::Folder;
  if (S_ISLNK(mode)) return WalkEntry::Type::Link;
  return WalkEntry::Type::Other;
}

// The entries of one folder, unsorted; nothing when it cannot be read. A folder met by the walk
// was a real folder when it was listed; should a link have taken its place since, it is not
// followed. The entries are read straight from the descriptor, which spares the calls a
// directory stream makes on every folder to check it.
void read_folder(const std::string& folder, bool follow_link, std::vector<WalkEntry>& out) {
  const int fd =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return;
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  alignas(dirent64) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a folder that cannot be read on: what was read stands
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (is_skipped_name(name)) continue;
      WalkEntry entry{prefix + name, WalkEntry::Type::Other};
      switch (d->d_type) {
        case DT_REG:
          entry.type = WalkEntry::Type::File;
          break;
        case DT_DIR:
          entry.type = WalkEntry::Type::Folder;
          break;
        case DT_LNK:
          entry.type = WalkEntry::Type::Link;
          break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // unreadable entry
          entry.type = type_of(st.st_mode);
          break;
        }
        default:
          break;
      }
      out.push_back(std::move(entry));
    }
  }
  ::close(fd);
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSkipped = {
      ".git", "dist", ".venv", "build", "target", "__pycache__", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

std::string relative_display(const fs::path& project, const fs::path& path) {
  auto p = path.begin();
  bool under = true;
  for (auto f = project.begin(); f != project.end(); ++f) {
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) {
      under = false;
      break;
    }
    ++p;
  }
  if (!under) return base::text::decode_lossy(path.native());
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  return base::text::decode_lossy(out);
}

ProjectWalker::ProjectWalker(std::string start, int depth) : depth_(depth) {
  if (depth > 0) queue_.push_back({std::move(start), 1});
}

bool ProjectWalker::next_folder(std::vector<WalkEntry>& out) {
  out.clear();
  if (queue_.empty()) return false;
  Queued folder = std::move(queue_.front());
  queue_.pop_front();
  read_folder(folder.path, /*follow_link=*/folder.level == 1, out);
  std::sort(out.begin(), out.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  if (folder.level < depth_) {
    for (const auto& entry : out) {
      if (entry.type == WalkEntry::Type::Folder) queue_.push_back({entry.path, folder.level + 1});
    }
  }
  return true;
}

void walk_project(const fs::path& start, int depth,
                  const std::function<bool(const WalkEntry&)>& visitor) {
  ProjectWalker walker(start.native(), depth);
  std::vector<WalkEntry> entries;
  while (walker.next_folder(entries)) {
    for (const auto& entry : entries) {
      if (!visitor(entry)) return;
    }
  }
}

}  // namespace zorvi::coding
