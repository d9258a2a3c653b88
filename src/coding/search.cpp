#include "coding/search.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "base/sync/task.h"
#include "base/text/lower_case.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/capped_text.h"
#include "coding/line_matcher.h"
#include "coding/ordered_search.h"
#include "coding/project_walk.h"
#include "fmt/format.h"
#include "os/host.h"
#include "os/outside_file.h"

namespace zorvi::coding {
namespace {

// The search of one file by one thread, with the buffers it reuses from file to file, so
// searching a file allocates little. The read buffer is had before the thread starts: a thread
// that could not have it would fail every file it took.
class ToolFileSearcher final : public FileSearcher {
 public:
  ToolFileSearcher(const LineMatcher& matcher, const SearchLimits& limits)
      : matcher_(matcher),
        limits_(limits),
        buffer_size_(limits.max_file_bytes + 1),
        buffer_(std::make_unique_for_overwrite<char[]>(buffer_size_)) {}

  std::vector<Hit> search(const std::string& path, const std::function<bool()>& stopped) override;

 private:
  bool read_small_file(const std::string& path, const std::function<bool()>& stopped,
                       std::size_t& size);
  static bool passed_over(const std::string& path, const std::error_code& error);

  const LineMatcher& matcher_;
  const SearchLimits& limits_;
  // One byte more than a file may hold tells a file that grew since it was opened. Left
  // uninitialised: the pages of it that a small file never reaches cost nothing.
  const std::size_t buffer_size_;
  const std::unique_ptr<char[]> buffer_;
  MatchScratch match_;
};

// Reads one regular file of at most `limits_.max_file_bytes` into `buffer_`; false when it is
// anything else, cannot be read, or `stopped` answers true (asked between blocks, so a search that
// is over ends soon whatever the files it is in). Throws when the failure is not the file's own.
bool ToolFileSearcher::read_small_file(const std::string& path,
                                       const std::function<bool()>& stopped, std::size_t& size) {
  size = 0;
  auto file = os::OutsideFile::open_unlinked(path);
  if (!file) return passed_over(path, file.error());
  if (file->size() > limits_.max_file_bytes) return false;
  const std::size_t block = std::max<std::size_t>(limits_.block_bytes, 1);
  auto read = os::read_until_end(
      std::span<char>(buffer_.get(), buffer_size_),
      [&](std::span<char> out) -> std::expected<std::size_t, std::error_code> {
        if (stopped()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        return file->read(out.first(std::min(out.size(), block)));
      });
  if (!read) return passed_over(path, read.error());
  size = *read;
  return true;
}

// False for a file that cannot be read for a reason of its own; throws for any other reason.
bool ToolFileSearcher::passed_over(const std::string& path, const std::error_code& error) {
  if (os::is_out_of_resources(error)) throw ReadFailure{path, error};
  return false;
}

// `line` of a valid UTF-8 text without white space at both ends. The end is trimmed from the end,
// so a long line costs no more than a short one: a file of long lines that all hit is done soon.
std::string_view trim_valid(std::string_view line) {
  line = base::text::trim_start(line);
  std::size_t end = line.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    if (!base::text::is_white_space(base::text::decode_char(line, start).value)) break;
    end = start;
  }
  return line.substr(0, end);
}

// The hits of one file, at most `limits.max_hits`; none when it cannot be searched or the search
// was stopped. The answer shows at most `limits.answer_bytes` bytes, so the file's hits keep no
// more text than that in all: the hit that reaches it keeps what fits (up to a character's end)
// and counts the characters it leaves out; the hits after it keep nothing and count them all.
// What they leave out lies past the answer's cut, since a "{file}:{line}: " comes before each.
std::vector<Hit> ToolFileSearcher::search(const std::string& path,
                                          const std::function<bool()>& stopped) {
  std::vector<Hit> hits;
  std::size_t size = 0;
  if (!read_small_file(path, stopped, size)) return hits;
  const std::string_view text(buffer_.get(), size);
  if (!matcher_.find_lines(text, limits_.max_hits, limits_.block_bytes, stopped, match_)) {
    return hits;
  }
  if (match_.lines.empty() || stopped() || !base::text::is_valid_utf8(text)) return hits;
  hits.reserve(match_.lines.size());
  std::uint64_t line_number = 1;
  std::size_t counted = 0;
  std::size_t room = limits_.answer_bytes;
  for (const LineSpan& line : match_.lines) {
    // A hit may cost a scan of a line as long as the file.
    if (stopped()) return {};
    line_number += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                   text.begin() + static_cast<std::ptrdiff_t>(line.begin), '\n'));
    counted = line.begin;
    const std::string_view shown = trim_valid(text.substr(line.begin, line.end - line.begin));
    const std::size_t kept = base::text::floor_char_boundary(shown, room);
    Hit& hit = hits.emplace_back(line_number, std::string(shown.substr(0, kept)));
    if (kept < shown.size()) {
      hit.omitted_chars = lead_byte_count(shown.substr(kept));
      room = 0;
    } else {
      room -= kept;
    }
  }
  return hits;
}

unsigned thread_count(const SearchLimits& limits) {
  if (limits.threads != 0) return limits.threads;
  return std::clamp(os::usable_cores(), 1U, 8U);
}

// The hits joined as the answer shows them, kept up to `limits.answer_bytes`.
ToolboxResult search_folder(const ToolboxContext& context, std::string_view text,
                            const std::filesystem::path& folder, const SearchLimits& limits,
                            SearchUsage* usage) {
  const LineMatcher matcher(base::text::to_lower(text));
  CappedText out(limits.answer_bytes);
  std::size_t count = 0;
  ProjectWalker walker(folder.native(), limits.depth);
  OrderedSearch search(
      walker, [&] { return std::make_unique<ToolFileSearcher>(matcher, limits); },
      {.threads = thread_count(limits),
       .ahead_files = limits.ahead_files,
       .ahead_bytes = limits.ahead_bytes,
       .max_hits = limits.max_hits},
      base::this_task::stop_token());
  OrderedSearch::FileResult file;
  while (count < limits.max_hits && search.next(file)) {
    for (const Hit& hit : file.hits) {
      if (count > 0) out.append("\n");
      out.append(
          fmt::format("{}:{}: ", relative_display(context.project_folder, file.path), hit.line));
      out.append(hit.text);
      out.leave_out(hit.omitted_chars);
      if (++count == limits.max_hits) break;
    }
  }
  if (usage != nullptr) usage->most_held_bytes = search.most_held();
  if (count == 0) {
    return ToolboxResult::nothing_found(fmt::format("no lines contain \"{}\"", text));
  }
  return std::move(out).into_result(false);
}

}  // namespace

ToolboxResult search_project(const ToolboxContext& context, std::string_view text,
                             std::string_view path, const SearchLimits& limits,
                             SearchUsage* usage) {
  if (text.empty()) return ToolboxResult::fail("search needs some text to look for");
  try {
    auto folder = resolve_project_path(context.project_folder, path);
    if (!folder) return ToolboxResult::fail(folder.error());
    return search_folder(context, text, folder->path, limits, usage);
  } catch (const base::Cancelled&) {
    throw;
  } catch (const ReadFailure& e) {
    return ToolboxResult::fail(fmt::format("the search could not finish: {}",
                                           cannot_read(context.project_folder, e.path, e.code)));
  } catch (const std::bad_alloc&) {
    return ToolboxResult::fail("the search could not finish: out of memory");
  } catch (const std::exception& e) {
    return ToolboxResult::fail(fmt::format("the search could not finish: {}", e.what()));
  }
}

}  // namespace zorvi::coding
