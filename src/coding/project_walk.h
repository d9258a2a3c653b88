// The breadth-first walk of a project folder that the file tools share, its skip list, and how
// an entry's path is shown relative to the project.
//
// The walk visits the folders of one level in the order they were queued, and the entries of a
// folder sorted by name byte by byte. Entries named in the skip list are neither visited nor
// entered. A folder is entered only when it is a real folder, not a link to one, so the walk never
// leaves the tree it started in. Folders and entries that cannot be read for a reason of their own
// (gone, not ours to read) are passed over silently, a folder gone while it is listed included:
// none of its entries is visited. What is not theirs ends the walk with an error, for going on
// would leave out entries nobody would know were left out: the process out of descriptors or
// kernel memory, or a folder's listing that breaks off part-way for another reason (an I/O error).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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

// A folder or file that could not be read for a reason that is not its own: what ends a walk, or
// a search, that would otherwise leave out what it did not read unseen.
struct ReadFailure {
  std::string path;
  std::error_code code;
};

// "cannot read {path}: {why}" with the path shown relative to `project` ("." for the project
// folder itself): what a walk or a search that could not go on names.
std::string cannot_read(const std::filesystem::path& project, const std::filesystem::path& path,
                        const std::error_code& code);

// Reads entries of the open folder `fd` into `buffer` as getdents64 does: the bytes read, 0 at the
// end, -1 with errno set.
using ReadFolderEntries = ssize_t (*)(int fd, void* buffer, std::size_t size);

// A stop check for a walk nobody stops.
inline bool never_stopped() { return false; }

// The walk as a sequence of folders, for callers that want to read ahead or stop between folders.
//
// The walk can also be shared by several threads, which read its folders at once: each takes a
// queued folder (`take`), reads it without the others (`read`), and the folders read are passed in
// walk order (`pass_front`), which queues their subfolders. The walker itself is not thread-safe:
// every call but `read` is made under the caller's lock.
class ProjectWalker {
 public:
  // A folder of the walk: queued, taken by a thread that reads it, or read (its entries, or the
  // error that ends the walk there).
  struct Folder {
    enum class State : std::uint8_t { Queued, Taken, Read };
    Folder(std::string folder_path, int folder_level)
        : path(std::move(folder_path)), level(folder_level) {}
    std::string path;
    int level;  // 1 for the start folder
    State state = State::Queued;
    std::vector<WalkEntry> entries;  // once read: the visited entries, in order
    std::error_code error;           // once read: why the walk cannot go on past it
  };

  // Visits entries down to `depth` levels below `start` (depth 1: the start folder's entries).
  // `read_entries` is the system's getdents64 unless a test of a listing that fails gives another.
  // `next_folder` hands out `most_entries` at most in all, and keeps no more of a folder than it
  // may still hand out: a folder of millions of entries costs the few it hands out, and the time
  // to list it.
  ProjectWalker(std::string start, int depth, ReadFolderEntries read_entries = nullptr,
                std::size_t most_entries = SIZE_MAX);

  // Reads the next folder of the walk: `out` gets its visited entries, in order; its real
  // folders are queued for the next level. False when the walk is over; an error when it cannot
  // go on (`out` is then empty: a folder read in part is left out whole). A folder leaves the
  // walk only with its subfolders queued: when the call throws (no memory), the walk is as it was
  // and the next call reads the same folder. Throws base::Cancelled, the walk as it was, when
  // `stopped` answers true first: it is asked as `read` asks it.
  std::expected<bool, ReadFailure> next_folder(
      std::vector<WalkEntry>& out, const std::function<bool()>& stopped = never_stopped);

  // The oldest queued folder, now taken; null when none is queued or `ahead` folders are taken or
  // read and not passed yet. It stays where it is until passed.
  Folder* take(std::size_t ahead);
  // Whether `take(ahead)` would take a folder.
  bool can_take(std::size_t ahead) const {
    return put_back_ > 0 || (untaken_ < queue_.size() && untaken_ < ahead);
  }
  // Reads the taken `folder` into its entries and error, on any thread, with no other call on it
  // meanwhile; the caller then marks it read, under its lock. False when `stopped` answered true
  // before the folder was read whole: it is asked as the listing goes, as the entries are sorted
  // and as their paths are made, so a folder of millions of entries is left soon. Throws when out
  // of memory. The folder is as it was when the call throws or answers false. While a folder is
  // read each of its names is held once (but for the few thousand being sorted), and each path is
  // made as its name is let go.
  bool read(Folder& folder, const std::function<bool()>& stopped) const;
  // Queues again a taken folder that could not be read (its thread ran out of memory).
  void put_back(Folder& folder);
  // Whether the first folder of the walk is queued: not taken, or put back.
  bool front_queued() const {
    return !queue_.empty() && queue_.front().state == Folder::State::Queued;
  }
  // The first folder of the walk, when read; null otherwise or when the walk is over.
  Folder* front_read();
  // Takes the first folder, read and without an error, out of the walk, its real folders queued
  // for the next level: its entries. When that throws (no memory), the walk is as it was.
  std::vector<WalkEntry> pass_front();
  // No folder is left.
  bool over() const { return queue_.empty(); }

 private:
  // From the oldest folder not passed; those before `untaken_` have been taken (or put back).
  std::deque<Folder> queue_;
  std::size_t untaken_ = 0;
  std::size_t put_back_ = 0;  // folders before `untaken_` queued again
  int depth_;
  ReadFolderEntries read_entries_;
  std::size_t most_entries_;
  std::size_t handed_out_ = 0;  // by next_folder
};

// Hands every entry of the walk of `start`, `most_entries` at most, to `visitor`, which answers
// true to go on and false to end the whole walk at once. The error that ended the walk early, if
// any. Throws base::Cancelled when `stopped` answers true first. `read_entries`: see
// ProjectWalker.
std::expected<void, ReadFailure> walk_project(const std::filesystem::path& start, int depth,
                                              const std::function<bool(const WalkEntry&)>& visitor,
                                              std::size_t most_entries = SIZE_MAX,
                                              const std::function<bool()>& stopped = never_stopped,
                                              ReadFolderEntries read_entries = nullptr);

}  // namespace zorvi::coding
