/*
 * Carries out the toolbox's listing, reading, editing and writing of project files. Each operation
 * first resolves its path argument against the project folder, and a failure it meets is returned
 * as a ToolboxResult with a message. Reading streams a file through LineWindow, which keeps just
 * the requested lines, whereas editing and writing hold the whole text in memory. Those two end
 * alike: cannot_replace checks the target, then os::replace_file puts the new content in place,
 * and that order must be kept.
 */
#include "coding/file_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/sync/task.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/capped_text.h"
#include "coding/project_walk.h"
#include "coding/text_file.h"
#include "fmt/format.h"
#include "os/files.h"
#include "os/outside_file.h"

namespace zorvi::coding {
namespace fs = std::filesystem;

namespace {

// Mode 0644, for a file that does not exist yet; write_file keeps the mode of an existing regular
// file.
constexpr fs::perms kNewFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
// Mode 0755: the file mode plus the execute bits, without which a folder cannot be entered.
constexpr fs::perms kNewFolderMode =
    kNewFileMode | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// stat looks at what a link points to, so a link to a folder gives true, and a dangling link gives
// false because the call fails.
bool is_folder_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The length of the longest prefix of `data` that does not end inside a UTF-8 sequence.
std::size_t complete_prefix(std::string_view data) {
  const std::size_t n = data.size();
  // Steps back over continuation bytes to the last lead byte and compares the length it announces
  // with the bytes present. For the two bytes E2 82, back reaches 2 at E2, which needs 3, so the
  // prefix is n - 2.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return back < need ? n - back : n;
  }
  // No lead byte among the last four means the text is not UTF-8. The full length is returned so
  // that the caller's validity check sees the bad bytes.
  return n;
}

// A JSON value read as a line number or count: only a non-negative integer counts.
std::optional<std::uint64_t> non_negative_integer(const ToolInvocation& invocation,
                                                  std::string_view key) {
  const auto& args = invocation.arguments;
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed JSON stores a non-negative integer as unsigned, but a value built in code from a signed
  // int is stored as signed, and this branch accepts it. A fraction, a string or a negative number
  // gives none, and the caller uses its default.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Numbers the lines of a file inside a window while it streams through, keeping only the window.
class LineWindow {
 public:
  LineWindow(std::uint64_t first, std::uint64_t count)
      : first_(first), last_(first > UINT64_MAX - count ? UINT64_MAX : first + count - 1) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      // A line is opened by its first byte, not by the line feed before it, so "a\n" is one line
      // and a final line feed adds no empty one.
      if (!line_open_) {
        line_open_ = true;
        ++line_;
        if (in_window()) {
          // The separator goes before a line, not after it, so the result does not end in a line
          // feed.
          if (shown_ > 0) out_.append("\n");
          out_.append(fmt::format("{:>5}  ", line_));
          ++shown_;
        }
      }
      const void* lf = std::memchr(data.data(), '\n', data.size());
      const std::size_t end =
          lf == nullptr ? data.size()
                        : static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
      std::string_view content = data.substr(0, end);
      if (in_window()) emit(content, lf != nullptr);
      if (lf == nullptr) return;
      line_open_ = false;
      data.remove_prefix(end + 1);
    }
  }

  ToolboxResult finish() && {
    // A carriage return still waiting at the end of the file had no line feed after it, so it
    // belongs to the text.
    if (pending_cr_ && in_window()) out_.append("\r");
    const std::uint64_t total = line_;
    if (shown_ > 0 && total > last_) {
      out_.append(fmt::format("\n… {} more lines (read again with start_line {})", total - last_,
                              last_ + 1));
    }
    return std::move(out_).into_result(false);
  }

 private:
  bool in_window() const { return line_ >= first_ && line_ <= last_; }

  // Appends a piece of the current line; a carriage return right before the line feed is
  // dropped, and one at the end of a piece waits to see what follows it.
  void emit(std::string_view content, bool ends_line) {
    // Settles the carriage return held back from the previous piece. "ab\r" followed by "\n" was a
    // line ending cut in two, so it is dropped; "ab\r" followed by "x" was text, so it is put
    // back.
    if (pending_cr_) {
      pending_cr_ = false;
      if (!(ends_line && content.empty())) out_.append("\r");
    }
    if (!content.empty() && content.back() == '\r') {
      content.remove_suffix(1);
      if (!ends_line) pending_cr_ = true;
    }
    out_.append(content);
  }

  std::uint64_t first_;
  std::uint64_t last_;
  std::uint64_t line_ = 0;  // the number of the current (or last) line
  std::uint64_t shown_ = 0;
  bool line_open_ = false;
  bool pending_cr_ = false;
  CappedText out_;
};

// Occurrences are counted without overlap, so "aa" is found once in "aaa". The needle must not be
// empty: the search would then stay at one position and not end. edit_file refuses an empty
// old_text before it calls this.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The failure of a write whose target must stay as it is. A write goes to a new file renamed over
// the target, which needs only the folder's permission: without this check a read-only file
// would be replaced where a write would fail, and a FIFO, a socket or a device would become a
// regular file.
std::optional<ToolboxResult> cannot_replace(std::string_view path_arg, const fs::path& target) {
  auto allowed = os::check_may_write(target);
  if (allowed) return std::nullopt;
  return ToolboxResult::fail(
      fmt::format("cannot write {}: {}", path_arg, allowed.error().message()));
}

}  // namespace

ToolboxResult list_files(const ToolboxContext& context, std::string_view path,
                         ReadFolderEntries read_entries) {
  auto folder = resolve_project_path(context.project_folder, path);
  if (!folder) return ToolboxResult::fail(folder.error());
  // The walk is handed a check of this token, so a request to stop the task can reach a long
  // listing.
  const std::stop_token stop = base::this_task::stop_token();
  std::vector<std::string> found;
  auto walked = walk_project(
      folder->path, kListDepth,
      [&](const WalkEntry& entry) {
        std::string shown = relative_display(context.project_folder, entry.path);
        // The walk reports a link as a link, so its target is looked up separately to decide on
        // the slash.
        const bool is_folder =
            entry.type == WalkEntry::Type::Folder ||
            (entry.type == WalkEntry::Type::Link && is_folder_followed(entry.path));
        if (is_folder) shown += "/";
        found.push_back(std::move(shown));
        return true;
      },
      kListMaxEntries, [&] { return stop.stop_requested(); }, read_entries);
  // A walk that fails discards the entries found so far, so a partial listing is not mistaken for
  // a full one.
  if (!walked) {
    return ToolboxResult::fail(
        fmt::format("the listing could not finish: {}",
                    cannot_read(context.project_folder, walked.error().path, walked.error().code)));
  }
  if (found.empty()) {
    return ToolboxResult::nothing_found(fmt::format("{} is empty or is not a folder", path));
  }
  // Sorting makes the result independent of the order in which the file system returns entries. It
  // compares bytes with the slash already added, so "a.txt" comes before the folder "a/", as '.'
  // is 0x2E and '/' is 0x2F.
  std::sort(found.begin(), found.end());
  std::string text;
  for (const auto& line : found) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return ToolboxResult::ok(std::move(text));
}

ToolboxResult read_file(const ToolboxContext& context, const ToolInvocation& invocation) {
  const std::string path_arg = tool_arg_text(invocation, "path");
  auto path = resolve_project_path(context.project_folder, path_arg);
  if (!path) return ToolboxResult::fail(path.error());
  auto cannot_read = [&](std::string_view why) {
    return ToolboxResult::fail(fmt::format("cannot read {}: {}", path_arg, why));
  };
  auto file = os::OutsideFile::open(path->real);
  if (!file) return cannot_read(file.error().message());

  const std::uint64_t start =
      std::max<std::uint64_t>(1, non_negative_integer(invocation, "start_line").value_or(1));
  const std::uint64_t count = std::clamp<std::uint64_t>(
      non_negative_integer(invocation, "line_count").value_or(kReadMaxLines), 1, kReadMaxLines);
  LineWindow window(start, count);

  constexpr std::size_t kChunk = 1 << 16;
  // The spare bytes leave room for the carried ones: complete_prefix leaves at most 3 behind, so a
  // full chunk read after them still fits.
  std::vector<char> buffer(kChunk + 4);
  std::size_t carried = 0;  // bytes of a character cut by the previous read, kept at the front
  for (;;) {
    auto n = file->read(std::span<char>(buffer.data() + carried, kChunk));
    if (!n) return cannot_read(n.error().message());
    std::string_view data(buffer.data(), carried + *n);
    // At the end of the file nothing can complete a cut character, so the remaining bytes are all
    // checked, and a file that ends inside a character is refused.
    const std::size_t complete = *n == 0 ? data.size() : complete_prefix(data);
    // The check covers the whole file, so invalid bytes far outside the window also fail the read.
    if (!base::text::is_valid_utf8(data.substr(0, complete))) return cannot_read(kNotUtf8);
    window.feed(data.substr(0, complete));
    if (*n == 0) break;
    carried = data.size() - complete;
    // The ranges can overlap, hence memmove. If a read of 65536 bytes ends in E2 82, 65534 are fed
    // and these 2 move to the front for the next round.
    std::memmove(buffer.data(), buffer.data() + complete, carried);
  }
  return std::move(window).finish();
}

ToolboxResult edit_file(const ToolboxContext& context, const ToolInvocation& invocation) {
  const std::string path_arg = tool_arg_text(invocation, "path");
  auto path = resolve_project_path(context.project_folder, path_arg);
  if (!path) return ToolboxResult::fail(path.error());
  auto file = read_text_file(path->real, os::kWholeTextMaxBytes);
  if (!file) return ToolboxResult::fail(fmt::format("cannot read {}: {}", path_arg, file.error()));
  const std::string old_text = tool_arg_text(invocation, "old_text");
  const std::string new_text = tool_arg_text(invocation, "new_text");
  if (old_text.empty()) {
    return ToolboxResult::fail(
        "old_text is empty; to create or replace a whole file use write_file");
  }
  const std::size_t count = count_occurrences(file->text, old_text);
  if (count == 0) {
    return ToolboxResult::fail(fmt::format(
        "old_text does not appear in {}; read the file again and copy the exact text", path_arg));
  }
  // Several matches are refused because nothing tells which one was meant; the file is left
  // untouched.
  if (count > 1) {
    return ToolboxResult::fail(fmt::format(
        "old_text appears {} times in {}; include more surrounding lines so it appears once", count,
        path_arg));
  }
  std::string& text = file->text;
  text.replace(text.find(old_text), old_text.size(), new_text);
  if (auto failed = cannot_replace(path_arg, path->real)) return std::move(*failed);
  // The replacement is a new file, so the mode read with the text is passed on to keep the file's
  // permissions.
  if (auto written = os::replace_file(path->real, text, static_cast<fs::perms>(file->mode));
      !written) {
    return ToolboxResult::fail(
        fmt::format("cannot write {}: {}", path_arg, written.error().message()));
  }
  return ToolboxResult::ok(fmt::format("edited {}", path_arg));
}

ToolboxResult write_file(const ToolboxContext& context, const ToolInvocation& invocation) {
  const std::string path_arg = tool_arg_text(invocation, "path");
  auto path = resolve_project_path(context.project_folder, path_arg);
  if (!path) return ToolboxResult::fail(path.error());
  if (path->real.has_parent_path()) {
    // Missing parent folders are made before the target is checked, so they remain even if the
    // write is refused afterwards.
    if (auto made = os::create_folders(path->real.parent_path(), kNewFolderMode); !made) {
      return ToolboxResult::fail(
          fmt::format("cannot create the folder for {}: {}", path_arg, made.error().message()));
    }
  }
  const std::string content = tool_arg_text(invocation, "content");
  fs::perms mode = kNewFileMode;
  struct stat st {};
  if (::stat(path->real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
    // bits: 0100755 becomes 0755.
    mode = static_cast<fs::perms>(st.st_mode & 07777);
  }
  if (auto failed = cannot_replace(path_arg, path->real)) return std::move(*failed);
  if (auto written = os::replace_file(path->real, content, mode); !written) {
    return ToolboxResult::fail(
        fmt::format("cannot write {}: {}", path_arg, written.error().message()));
  }
  return ToolboxResult::ok(
      fmt::format("wrote {} ({} lines)", path_arg, base::text::lines(content).size()));
}

}  // namespace zorvi::coding
