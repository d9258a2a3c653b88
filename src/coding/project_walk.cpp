#include "coding/project_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/regular_file.h"
#include "base/text/utf8.h"
#include "os/outside_file.h"

namespace zorvi::coding {
namespace fs = std::filesystem;

namespace {

WalkEntry::Type type_of(mode_t mode) {
  if (S_ISREG(mode)) return WalkEntry::Type::File;
  if (S_ISDIR(mode)) return WalkEntry::Type::Folder;
  if (S_ISLNK(mode)) return WalkEntry::Type::Link;
  return WalkEntry::Type::Other;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// What the entry `d` of the open folder `fd` is, asked of the system when the listing does not
// say: nothing for an entry that cannot be read, the error when the reason is not the entry's.
std::expected<std::optional<WalkEntry::Type>, std::error_code> entry_type(int fd,
                                                                          const dirent64& d) {
  switch (d.d_type) {
    case DT_REG:
      return WalkEntry::Type::File;
    case DT_DIR:
      return WalkEntry::Type::Folder;
    case DT_LNK:
      return WalkEntry::Type::Link;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return type_of(st.st_mode);
      const std::error_code error = last_error();
      if (os::is_out_of_resources(error)) return std::unexpected(error);
      return std::nullopt;
    }
    default:
      return WalkEntry::Type::Other;
  }
}

// Whether a folder's listing that fails with `error` once begun fails for a reason of the
// folder's own: it is gone (removed, or another folder renamed onto its path, which the system
// answers with ENOENT even after the last entry) or may no longer be read.
bool is_folders_own(const std::error_code& error) {
  switch (error.value()) {
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// What a listing cut short by the stop answers; no listing fails so of itself.
const std::error_code kStopped = std::make_error_code(std::errc::operation_canceled);

// How many entries, or comparisons of them, the long tasks over a folder's entries (sorting them,
// making their paths) take between two looks at the stop.
constexpr unsigned kStepsPerLook = 4096;

// An entry of a folder as listed.
struct ListedEntry {
  std::string name;
  WalkEntry::Type type;
};

// Reads the entries of one folder, unsorted, into `out`: none when the folder cannot be read for a
// reason of its own (gone, not a folder, not ours to read), whenever it fails; the error when the
// reason is not its own (the process out of descriptors or memory) or when its listing breaks off
// part-way for another reason, for then entries would be left out unseen; `kStopped` when
// `stopped` answers true, which it is asked before each piece of the listing. A folder read in
// part hands on none of its entries: one gone part-way is passed over whole, as one gone before
// it was opened. A folder met by the walk was a real folder when it was listed; should a link have
// taken its place since, it is not followed. The entries are read straight from the descriptor,
// which spares the calls a directory stream makes on every folder to check it.
std::error_code read_folder(const std::string& folder, bool follow_link,
                            ReadFolderEntries read_entries, const std::function<bool()>& stopped,
                            std::vector<ListedEntry>& out) {
  // Closed on every way out, a throw (no memory for an entry) included.
  const base::UniqueFd fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) {
    const std::error_code error = last_error();
    return os::is_out_of_resources(error) ? error : std::error_code();
  }
  alignas(dirent64) std::array<char, 32768> buffer;
  std::error_code error;
  bool begun = false;  // some of the listing was read
  for (;;) {
    // Once per piece of up to a thousand entries or so: a folder of millions of entries is left
    // at once, and the look costs nothing beside the system's call.
    if (stopped()) {
      error = kStopped;
      break;
    }
    const ssize_t n = read_entries(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = last_error();
      if (!os::is_out_of_resources(error) && (!begun || is_folders_own(error))) error.clear();
      out.clear();
      break;
    }
    if (n == 0) break;
    begun = true;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (is_skipped_name(name)) continue;
      auto type = entry_type(fd.get(), *d);
      if (!type) {
        error = type.error();
        break;
      }
      if (*type) out.push_back({name, **type});
    }
    if (error) break;
  }
  if (error) out.clear();
  return error;
}

// Sorts `listed` by name, byte by byte; false, with `listed` in any order, when `stopped`
// answered true meanwhile. A folder of millions of entries takes long to sort where the machine
// is loaded, so the sort is abandoned at a stop.
bool sort_by_name(std::vector<ListedEntry>& listed, const std::function<bool()>& stopped) {
  struct Abandoned {};
  unsigned comparisons = 0;
  try {
    std::sort(listed.begin(), listed.end(), [&](const ListedEntry& a, const ListedEntry& b) {
      if (++comparisons == kStepsPerLook) {
        comparisons = 0;
        if (stopped()) throw Abandoned{};
      }
      return a.name < b.name;
    });
  } catch (const Abandoned&) {
    return false;
  }
  return true;
}

// The entries of the folder whose path ends with `prefix`, in the order of `listed`; false when
// `stopped` answered true first. Made once sorted, the paths lie in memory in the walk's order:
// whoever holds them frees them several times faster than paths made in the listing's order, so a
// search stopped in a folder of millions of files ends soon.
bool make_entries(const std::string& prefix, const std::vector<ListedEntry>& listed,
                  const std::function<bool()>& stopped, std::vector<WalkEntry>& out) {
  out.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i % kStepsPerLook == kStepsPerLook - 1 && stopped()) return false;
    out.push_back({prefix + listed[i].name, listed[i].type});
  }
  return true;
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

std::string cannot_read(const fs::path& project, const fs::path& path,
                        const std::error_code& code) {
  const std::string shown = relative_display(project, path);
  return "cannot read " + (shown.empty() ? std::string(".") : shown) + ": " + code.message();
}

ProjectWalker::ProjectWalker(std::string start, int depth, ReadFolderEntries read_entries)
    : depth_(depth), read_entries_(read_entries != nullptr ? read_entries : ::getdents64) {
  if (depth > 0) queue_.emplace_back(std::move(start), 1);
}

std::expected<bool, ReadFailure> ProjectWalker::next_folder(std::vector<WalkEntry>& out) {
  out.clear();
  if (queue_.empty()) return false;
  Folder& folder = queue_.front();
  if (folder.state != Folder::State::Read) {
    read(folder, [] { return false; });
    folder.state = Folder::State::Read;
  }
  if (folder.error) {
    ReadFailure failure{folder.path, folder.error};
    queue_.pop_front();
    if (untaken_ > 0) --untaken_;
    return std::unexpected(std::move(failure));
  }
  out = pass_front();
  return true;
}

ProjectWalker::Folder* ProjectWalker::take(std::size_t ahead) {
  if (put_back_ > 0) {
    for (std::size_t i = 0; i < untaken_; ++i) {
      if (queue_[i].state == Folder::State::Queued) {
        --put_back_;
        queue_[i].state = Folder::State::Taken;
        return &queue_[i];
      }
    }
  }
  if (untaken_ == queue_.size() || untaken_ >= ahead) return nullptr;
  Folder& folder = queue_[untaken_++];
  folder.state = Folder::State::Taken;
  return &folder;
}

bool ProjectWalker::read(Folder& folder, const std::function<bool()>& stopped) const {
  std::vector<ListedEntry> listed;
  const std::error_code error =
      read_folder(folder.path, /*follow_link=*/folder.level == 1, read_entries_, stopped, listed);
  if (error == kStopped) return false;
  std::vector<WalkEntry> entries;
  if (!error) {
    const std::string prefix = folder.path.ends_with('/') ? folder.path : folder.path + "/";
    if (!sort_by_name(listed, stopped) || !make_entries(prefix, listed, stopped, entries)) {
      return false;
    }
  }
  folder.entries = std::move(entries);
  folder.error = error;
  return true;
}

void ProjectWalker::put_back(Folder& folder) {
  folder.state = Folder::State::Queued;
  folder.entries = {};
  ++put_back_;
}

ProjectWalker::Folder* ProjectWalker::front_read() {
  if (queue_.empty() || queue_.front().state != Folder::State::Read) return nullptr;
  return &queue_.front();
}

std::vector<WalkEntry> ProjectWalker::pass_front() {
  Folder& folder = queue_.front();
  const std::size_t queued = queue_.size();
  if (folder.level < depth_) {
    const int level = folder.level + 1;
    try {
      for (const auto& entry : folder.entries) {
        if (entry.type == WalkEntry::Type::Folder) queue_.emplace_back(entry.path, level);
      }
    } catch (...) {
      while (queue_.size() > queued) queue_.pop_back();
      throw;
    }
  }
  std::vector<WalkEntry> entries = std::move(folder.entries);
  queue_.pop_front();
  if (untaken_ > 0) --untaken_;
  return entries;
}

std::expected<void, ReadFailure> walk_project(
    const fs::path& start, int depth, const std::function<bool(const WalkEntry&)>& visitor) {
  ProjectWalker walker(start.native(), depth);
  std::vector<WalkEntry> entries;
  for (;;) {
    auto more = walker.next_folder(entries);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    for (const auto& entry : entries) {
      if (!visitor(entry)) return {};
    }
  }
}

}  // namespace zorvi::coding
