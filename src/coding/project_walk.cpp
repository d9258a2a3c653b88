#include "coding/project_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "base/regular_file.h"
#include "base/sync/task.h"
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

// The entries of a folder sorted at once, as a run: a folder of more is sorted a run at a time,
// and the runs are merged as the entries' paths are made. The names of a run fit in the
// processor's caches, which sorts them faster than one sort of millions, and its records (64 KiB)
// stay below the size for which the allocator maps memory of its own: a search stopped in a folder
// of millions of entries would unmap one mapping a run, each a flush on every processor.
constexpr std::size_t kRunEntries = 4096;

// The blocks that hold names start small, so a folder of a few entries costs little, and grow to
// this size: small enough that the memory of one let go serves the paths made next.
constexpr std::size_t kFirstBlockBytes = 1024;
constexpr std::size_t kLastBlockBytes = std::size_t{64} << 10;

// Bytes of names kept one after another in blocks that never move, so a name stays where it is as
// more come; the oldest block can be let go once its names are no longer wanted.
class NameBlocks {
 public:
  // Where a copy of `name` is kept, until its block is let go.
  const char* keep(std::string_view name) {
    if (name.size() > room_) {
      next_block_bytes_ = std::max(name.size(), std::min(next_block_bytes_ * 2, kLastBlockBytes));
      next_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(next_block_bytes_)).get();
      room_ = next_block_bytes_;
    }
    char* at = next_;
    std::memcpy(at, name.data(), name.size());
    next_ += name.size();
    room_ -= name.size();
    return at;
  }
  // The blocks made so far, those let go included.
  std::size_t made() const { return blocks_.size(); }
  void let_go_oldest() { blocks_[let_go_++].reset(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t let_go_ = 0;
  char* next_ = nullptr;
  std::size_t room_ = 0;
  std::size_t next_block_bytes_ = kFirstBlockBytes / 2;
};

// An entry of a folder as listed: its name, kept in a NameBlocks, and what it is.
struct ListedName {
  const char* data;
  std::uint32_t size;
  WalkEntry::Type type;
  std::string_view name() const { return {data, size}; }
};

// Puts the first `most` entries of `listed` by name, byte by byte, first and in that order;
// false, with `listed` in any order, when `stopped` answered true meanwhile. A folder of millions
// of entries takes long to sort where the machine is loaded, so the sort is abandoned at a stop.
bool sort_by_name(std::vector<ListedName>& listed, std::size_t most,
                  const std::function<bool()>& stopped) {
  struct Abandoned {};
  unsigned comparisons = 0;
  const auto before = [&](const ListedName& a, const ListedName& b) {
    if (++comparisons == kStepsPerLook) {
      comparisons = 0;
      if (stopped()) throw Abandoned{};
    }
    return a.name() < b.name();
  };
  try {
    if (most < listed.size()) {
      std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(most),
                        listed.end(), before);
    } else {
      std::sort(listed.begin(), listed.end(), before);
    }
  } catch (const Abandoned&) {
    return false;
  }
  return true;
}

// Names in name order, taken one by one, and the blocks that hold them, let go as they are taken.
class SortedRun {
 public:
  // The names of `sorted`, copied into blocks of their own in that order, so that each block is
  // let go once its names are taken.
  explicit SortedRun(std::span<const ListedName> sorted) {
    names_.reserve(sorted.size());
    for (const ListedName& listed : sorted) {
      const std::size_t blocks = blocks_.made();
      const char* kept = blocks_.keep(listed.name());
      if (blocks_.made() != blocks && !names_.empty()) block_ends_.push_back(names_.size());
      names_.push_back({kept, listed.size, listed.type});
    }
  }
  // The names of `sorted`, held by `blocks` in any order: the blocks are let go once all are
  // taken.
  SortedRun(std::vector<ListedName> sorted, NameBlocks blocks)
      : names_(std::move(sorted)), blocks_(std::move(blocks)) {}

  std::size_t size() const { return names_.size(); }
  bool done() const { return next_ == names_.size(); }
  const ListedName& front() const { return names_[next_]; }
  // Takes the front name, letting go of its block when it was the block's last.
  void pop() {
    ++next_;
    if (ends_passed_ < block_ends_.size() && next_ == block_ends_[ends_passed_]) {
      blocks_.let_go_oldest();
      ++ends_passed_;
    }
    if (done()) {
      names_ = {};
      next_ = 0;
      blocks_ = NameBlocks();
    }
  }

 private:
  std::vector<ListedName> names_;
  std::size_t next_ = 0;
  NameBlocks blocks_;
  std::vector<std::size_t> block_ends_;  // for each block but the last, the position past its names
  std::size_t ends_passed_ = 0;
};

// The entries of one folder, sorted by name a run at a time as they are listed, at most `most` of
// each run (no more can be wanted), each name held once but those of the run being sorted, which
// are copied out of the blocks they were listed into. Their paths are made as the runs are
// merged, in walk order, as the names are let go: a folder of millions of entries never holds its
// names and its paths whole at once, and a listing that wants a few of them makes only those.
class FolderNames {
 public:
  FolderNames(std::size_t most, const std::function<bool()>& stopped)
      : most_(most), stopped_(stopped) {}

  // False when `stopped` answered true as a run was sorted.
  bool add(std::string_view name, WalkEntry::Type type) {
    if (listed_.size() == kRunEntries && !end_run(/*last=*/false)) return false;
    listed_.push_back({blocks_.keep(name), static_cast<std::uint32_t>(name.size()), type});
    return true;
  }

  // Lets go of every entry.
  void clear() {
    blocks_ = NameBlocks();
    listed_ = {};
    runs_.clear();
  }

  // The first `most` entries in name order, their paths made of `prefix` and the name; false
  // when `stopped` answered true first. The paths lie in memory in walk order: whoever holds them
  // frees them several times faster than paths made in the listing's order, so a search stopped
  // in a folder of millions of files ends soon.
  bool make_entries(const std::string& prefix, std::vector<WalkEntry>& out) {
    if (!listed_.empty() && !end_run(/*last=*/true)) return false;
    std::size_t total = 0;
    std::vector<SortedRun*> heap;
    for (SortedRun& run : runs_) {
      total += run.size();
      if (!run.done()) heap.push_back(&run);
    }
    out.reserve(std::min(total, most_));
    const auto later = [](const SortedRun* a, const SortedRun* b) {
      return b->front().name() < a->front().name();
    };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty() && out.size() < most_) {
      if (out.size() % kStepsPerLook == 0 && stopped_()) return false;
      std::pop_heap(heap.begin(), heap.end(), later);
      SortedRun& run = *heap.back();
      const ListedName& listed = run.front();
      std::string path;
      path.reserve(prefix.size() + listed.size);
      path.append(prefix).append(listed.name());
      out.push_back({std::move(path), listed.type});
      run.pop();
      if (run.done()) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    return true;
  }

 private:
  // Sorts the run being listed. The names of the last run stay where they are; those of the
  // others are copied in order, into blocks let go as they are merged, for the runs are merged at
  // once. When few entries are wanted, those kept of a run stay in the next one instead, copied
  // out of the blocks of the others: however many entries a folder holds, a run's are held.
  bool end_run(bool last) {
    if (!sort_by_name(listed_, most_, stopped_)) return false;
    if (listed_.size() > most_) listed_.resize(most_);
    if (last) {
      runs_.emplace_back(std::move(listed_), std::move(blocks_));
    } else if (most_ <= kRunEntries / 2) {
      NameBlocks kept;
      for (ListedName& listed : listed_) listed.data = kept.keep(listed.name());
      blocks_ = std::move(kept);
      return true;
    } else {
      runs_.emplace_back(listed_);
    }
    listed_.clear();
    blocks_ = NameBlocks();
    return true;
  }

  const std::size_t most_;
  const std::function<bool()>& stopped_;
  NameBlocks blocks_;  // the names of the run being listed
  std::vector<ListedName> listed_;
  std::vector<SortedRun> runs_;
};

// Reads the entries of one folder into `out`: none when the folder cannot be read for a reason of
// its own (gone, not a folder, not ours to read), whenever it fails; the error when the reason is
// not its own (the process out of descriptors or memory) or when its listing breaks off part-way
// for another reason, for then entries would be left out unseen; `kStopped` when `stopped`
// answers true, which it is asked before each piece of the listing and as the entries are sorted.
// A folder read in part hands on none of its entries: one gone part-way is passed over whole, as
// one gone before it was opened. A folder met by the walk was a real folder when it was listed;
// should a link have taken its place since, it is not followed. The entries are read straight from
// the descriptor, which spares the calls a directory stream makes on every folder to check it.
std::error_code read_folder(const std::string& folder, bool follow_link,
                            ReadFolderEntries read_entries, const std::function<bool()>& stopped,
                            FolderNames& out) {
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
      if (*type && !out.add(name, **type)) {
        error = kStopped;
        break;
      }
    }
    if (error) break;
  }
  return error;
}

// Reads `folder` into its entries and error, keeping no more than its first `most` entries; false,
// and the folder as it was, when `stopped` answered true first.
bool read_entries_of(ProjectWalker::Folder& folder, ReadFolderEntries read_entries,
                     std::size_t most, const std::function<bool()>& stopped) {
  FolderNames names(most, stopped);
  const std::error_code error =
      read_folder(folder.path, /*follow_link=*/folder.level == 1, read_entries, stopped, names);
  if (error == kStopped) return false;
  std::vector<WalkEntry> entries;
  if (!error) {
    const std::string prefix = folder.path.ends_with('/') ? folder.path : folder.path + "/";
    if (!names.make_entries(prefix, entries)) return false;
  }
  folder.entries = std::move(entries);
  folder.error = error;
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

ProjectWalker::ProjectWalker(std::string start, int depth, ReadFolderEntries read_entries,
                             std::size_t most_entries)
    : depth_(depth),
      read_entries_(read_entries != nullptr ? read_entries : ::getdents64),
      most_entries_(most_entries) {
  if (depth > 0) queue_.emplace_back(std::move(start), 1);
}

std::expected<bool, ReadFailure> ProjectWalker::next_folder(std::vector<WalkEntry>& out,
                                                            const std::function<bool()>& stopped) {
  out.clear();
  if (queue_.empty() || handed_out_ == most_entries_) return false;
  Folder& folder = queue_.front();
  if (folder.state != Folder::State::Read) {
    if (!read_entries_of(folder, read_entries_, most_entries_ - handed_out_, stopped)) {
      throw base::Cancelled();
    }
    folder.state = Folder::State::Read;
  }
  if (folder.error) {
    ReadFailure failure{folder.path, folder.error};
    queue_.pop_front();
    if (untaken_ > 0) --untaken_;
    return std::unexpected(std::move(failure));
  }
  out = pass_front();
  handed_out_ += out.size();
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
  return read_entries_of(folder, read_entries_, SIZE_MAX, stopped);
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

std::expected<void, ReadFailure> walk_project(const fs::path& start, int depth,
                                              const std::function<bool(const WalkEntry&)>& visitor,
                                              std::size_t most_entries,
                                              const std::function<bool()>& stopped,
                                              ReadFolderEntries read_entries) {
  ProjectWalker walker(start.native(), depth, read_entries, most_entries);
  std::vector<WalkEntry> entries;
  for (;;) {
    auto more = walker.next_folder(entries, stopped);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    for (const auto& entry : entries) {
      if (!visitor(entry)) return {};
    }
  }
}

}  // namespace zorvi::coding
