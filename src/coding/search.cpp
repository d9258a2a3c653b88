#include "coding/search.h"

#include <algorithm>
#include <memory>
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
// searching a file allocates nothing new.
class ToolFileSearcher final : public FileSearcher {
 public:
  ToolFileSearcher(const LineMatcher& matcher, const SearchLimits& limits)
      : matcher_(matcher), limits_(limits) {}

  std::vector<Hit> search(const std::string& path, const std::function<bool()>& stopped) override;

 private:
  bool read_small_file(const std::string& path, std::size_t max_bytes, std::size_t& size);

  const LineMatcher& matcher_;
  const SearchLimits& limits_;
  // Left uninitialised: the pages of it that a small file never reaches cost nothing.
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_size_ = 0;
  MatchScratch match_;
};

// Reads one regular file of at most `max_bytes` into `buffer_`; false when it is anything else or
// cannot be read.
bool ToolFileSearcher::read_small_file(const std::string& path, std::size_t max_bytes,
                                       std::size_t& size) {
  size = 0;
  auto file = os::OutsideFile::open_unlinked(path);
  if (!file || file->size() > max_bytes) return false;
  // One byte more than allowed tells a file that grew since it was opened.
  if (buffer_size_ < max_bytes + 1) {
    buffer_ = std::make_unique_for_overwrite<char[]>(max_bytes + 1);
    buffer_size_ = max_bytes + 1;
  }
  auto read = file->read_rest_into(std::span<char>(buffer_.get(), max_bytes + 1));
  if (!read) return false;
  size = *read;
  return true;
}

// The hits of one file, at most `limits.max_hits`; none when it cannot be searched or the search
// was stopped.
std::vector<Hit> ToolFileSearcher::search(const std::string& path,
                                          const std::function<bool()>& stopped) {
  std::vector<Hit> hits;
  std::size_t size = 0;
  if (!read_small_file(path, limits_.max_file_bytes, size)) return hits;
  const std::string_view text(buffer_.get(), size);
  if (!matcher_.find_lines(text, limits_.max_hits, limits_.block_bytes, stopped, match_)) {
    return hits;
  }
  if (match_.lines.empty() || !base::text::is_valid_utf8(text)) return hits;
  hits.reserve(match_.lines.size());
  std::uint64_t line_number = 1;
  std::size_t counted = 0;
  for (const LineSpan& line : match_.lines) {
    line_number += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                   text.begin() + static_cast<std::ptrdiff_t>(line.begin), '\n'));
    counted = line.begin;
    hits.push_back({line_number,
                    std::string(base::text::trim(text.substr(line.begin, line.end - line.begin)))});
  }
  return hits;
}

unsigned thread_count(const SearchLimits& limits) {
  if (limits.threads != 0) return limits.threads;
  return std::clamp(os::usable_cores(), 1U, 8U);
}

}  // namespace

ToolboxResult search_project(const ToolboxContext& context, std::string_view text,
                             std::string_view path, const SearchLimits& limits) {
  if (text.empty()) return ToolboxResult::fail("search needs some text to look for");
  const LineMatcher matcher(base::text::to_lower(text));
  auto folder = resolve_project_path(context.project_folder, path);
  if (!folder) return ToolboxResult::fail(folder.error());

  CappedText out;
  std::size_t count = 0;
  ProjectWalker walker(folder->path.native(), limits.depth);
  OrderedSearch search(
      walker, [&] { return std::make_unique<ToolFileSearcher>(matcher, limits); },
      {.threads = thread_count(limits),
       .ahead_files = limits.ahead_files,
       .ahead_bytes = limits.ahead_bytes},
      base::this_task::stop_token());
  OrderedSearch::FileResult file;
  while (count < limits.max_hits && search.next(file)) {
    for (const Hit& hit : file.hits) {
      if (count > 0) out.append("\n");
      out.append(
          fmt::format("{}:{}: ", relative_display(context.project_folder, file.path), hit.line));
      out.append(hit.text);
      if (++count == limits.max_hits) break;
    }
  }
  if (count == 0) return ToolboxResult::ok(fmt::format("no lines contain \"{}\"", text));
  return std::move(out).into_result(false);
}

}  // namespace zorvi::coding
