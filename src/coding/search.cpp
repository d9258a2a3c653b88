#include "coding/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVI_SEARCH_X86 1
#endif

#include "base/sync/task.h"
#include "base/text/lower_case.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/capped_text.h"
#include "coding/project_walk.h"
#include "fmt/format.h"

namespace zorvi::coding {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A lower-case ASCII needle matched against text of any case: byte b matches needle byte n when
// (b | fold) == n, with fold 0x20 for letters (so only 'A' and 'a' match 'a') and 0 otherwise.
struct AsciiNeedle {
  std::string bytes;
  std::string fold;

  explicit AsciiNeedle(std::string lower) : bytes(std::move(lower)), fold(bytes.size(), '\0') {
    for (std::size_t i = 0; i < bytes.size(); ++i) fold[i] = is_ascii_letter(bytes[i]) ? 0x20 : 0;
  }

  bool matches_at(const char* at) const {
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      if (static_cast<char>(at[j] | fold[j]) != bytes[j]) return false;
    }
    return true;
  }

  std::size_t find_scalar(std::string_view hay, std::size_t from) const {
    const std::size_t m = bytes.size();
    if (hay.size() < m) return npos;
    for (std::size_t i = from; i + m <= hay.size(); ++i) {
      if (matches_at(hay.data() + i)) return i;
    }
    return npos;
  }

#ifdef ZORVI_SEARCH_X86
  // Compares the needle's first and last bytes at 16 (or 32) positions at once and checks the
  // rest only where both agree.
  std::size_t find_sse2(std::string_view hay, std::size_t from) const {
    const std::size_t m = bytes.size();
    const __m128i first = _mm_set1_epi8(bytes.front());
    const __m128i last = _mm_set1_epi8(bytes.back());
    const __m128i first_fold = _mm_set1_epi8(fold.front());
    const __m128i last_fold = _mm_set1_epi8(fold.back());
    const char* data = hay.data();
    std::size_t i = from;
    for (; i + m - 1 + 16 <= hay.size(); i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + m - 1));
      const __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                       _mm_cmpeq_epi8(_mm_or_si128(b, last_fold), last));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(data + at)) return at;
        mask &= mask - 1;
      }
    }
    return find_scalar(hay, i);
  }

  __attribute__((target("avx2"))) std::size_t find_avx2(std::string_view hay,
                                                        std::size_t from) const {
    const std::size_t m = bytes.size();
    const __m256i first = _mm256_set1_epi8(bytes.front());
    const __m256i last = _mm256_set1_epi8(bytes.back());
    const __m256i first_fold = _mm256_set1_epi8(fold.front());
    const __m256i last_fold = _mm256_set1_epi8(fold.back());
    const char* data = hay.data();
    std::size_t i = from;
    for (; i + m - 1 + 32 <= hay.size(); i += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + m - 1));
      const __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_fold), first),
                                          _mm256_cmpeq_epi8(_mm256_or_si256(b, last_fold), last));
      auto mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(data + at)) return at;
        mask &= mask - 1;
      }
    }
    return find_sse2(hay, i);
  }
#endif

  // The first position at or after `from` where the needle matches, or npos.
  std::size_t find(std::string_view hay, std::size_t from) const {
#ifdef ZORVI_SEARCH_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? find_avx2(hay, from) : find_sse2(hay, from);
#else
    return find_scalar(hay, from);
#endif
  }
};

// The first byte at or after `from` that is not ASCII, or npos.
std::size_t find_non_ascii(std::string_view hay, std::size_t from) {
  std::size_t i = from;
#ifdef ZORVI_SEARCH_X86
  for (; i + 16 <= hay.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < hay.size(); ++i) {
    if (static_cast<unsigned char>(hay[i]) >= 0x80) return i;
  }
  return npos;
}

struct LineSpan {
  std::size_t begin;
  std::size_t end;  // the line feed's position, or the end of the text
  bool operator<(const LineSpan& o) const { return begin < o.begin; }
  bool operator==(const LineSpan& o) const { return begin == o.begin; }
};

LineSpan line_around(std::string_view text, std::size_t floor, std::size_t at) {
  std::size_t begin = floor;
  if (at > floor) {
    const void* lf = ::memrchr(text.data() + floor, '\n', at - floor);
    if (lf != nullptr)
      begin = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
  const std::size_t end =
      lf == nullptr ? text.size()
                    : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
  return {begin, end};
}

// The lower-cased needle and the fastest exact way to find the lines that contain it.
class LineMatcher {
 public:
  explicit LineMatcher(std::string lower) : lower_(std::move(lower)), ascii_(lower_) {
    is_ascii_ = find_non_ascii(lower_, 0) == npos;
    // Two non-ASCII characters lower-case into ASCII letters: KELVIN SIGN into "k", and CAPITAL
    // I WITH DOT ABOVE into "i" and a combining dot. Lines holding them need the full treatment.
    if (is_ascii_) {
      if (lower_.find('k') != npos) specials_.emplace_back("\xE2\x84\xAA");
      if (lower_.find('i') != npos) specials_.emplace_back("\xC4\xB0");
    }
    never_ = lower_.find('\n') != npos;  // a line holds no line feed
  }

  // The lines of `text` that contain the needle, in order, at most `limit`.
  void find_lines(std::string_view text, std::size_t limit, std::vector<LineSpan>& out) const {
    out.clear();
    if (never_ || limit == 0) return;
    if (is_ascii_) {
      find_ascii(text, limit, out);
    } else {
      find_non_ascii_lines(text, limit, out);
    }
  }

 private:
  bool line_matches_fully(std::string_view line) const {
    return base::text::to_lower(line).find(lower_) != npos;
  }

  void find_ascii(std::string_view text, std::size_t limit, std::vector<LineSpan>& out) const {
    std::size_t pos = 0;
    while (out.size() < limit && pos <= text.size()) {
      const std::size_t at = ascii_.find(text, pos);
      if (at == npos) break;
      const LineSpan line = line_around(text, pos, at);
      out.push_back(line);
      pos = line.end + 1;
    }
    if (specials_.empty()) return;
    bool added = false;
    for (const auto& special : specials_) {
      if (std::memchr(text.data(), special[0], text.size()) == nullptr) continue;
      std::size_t pos2 = 0;
      for (std::size_t at = text.find(special, 0); at != npos; at = text.find(special, pos2)) {
        const LineSpan line = line_around(text, 0, at);
        pos2 = line.end + 1;
        if (std::binary_search(out.begin(), out.end(), line)) continue;
        if (line_matches_fully(text.substr(line.begin, line.end - line.begin))) {
          out.insert(std::upper_bound(out.begin(), out.end(), line), line);
          added = true;
        }
        if (pos2 > text.size()) break;
      }
    }
    if (added && out.size() > limit) out.resize(limit);
  }

  // A needle with non-ASCII text can only be in lines that hold non-ASCII text.
  void find_non_ascii_lines(std::string_view text, std::size_t limit,
                            std::vector<LineSpan>& out) const {
    std::size_t pos = 0;
    while (out.size() < limit && pos < text.size()) {
      const std::size_t at = find_non_ascii(text, pos);
      if (at == npos) break;
      const LineSpan line = line_around(text, pos, at);
      if (line_matches_fully(text.substr(line.begin, line.end - line.begin))) out.push_back(line);
      pos = line.end + 1;
    }
  }

  std::string lower_;
  AsciiNeedle ascii_;
  bool is_ascii_ = true;
  bool never_ = false;
  std::vector<std::string> specials_;
};

struct Hit {
  std::uint64_t line;
  std::string text;
};

// Reads one regular file of at most `max_bytes` into `buffer`; false when it is anything else or
// cannot be read.
bool read_small_file(const std::string& path, std::size_t max_bytes, std::vector<char>& buffer,
                     std::size_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= max_bytes;
  size = 0;
  if (ok) {
    // One byte more than allowed tells a file that grew since the check.
    if (buffer.size() < max_bytes + 1) buffer.resize(max_bytes + 1);
    const auto expected = static_cast<std::size_t>(st.st_size);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data() + size, max_bytes + 1 - size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      size += static_cast<std::size_t>(n);
      if (size > max_bytes) {
        ok = false;
        break;
      }
      // A regular file reads short only at its end: no second call to learn that.
      if (n == 0 || size < expected + 1) break;
    }
  }
  ::close(fd);
  return ok;
}

std::vector<Hit> search_file(const std::string& path, const LineMatcher& matcher,
                             const SearchLimits& limits, std::vector<char>& buffer,
                             std::vector<LineSpan>& lines) {
  std::vector<Hit> hits;
  std::size_t size = 0;
  if (!read_small_file(path, limits.max_file_bytes, buffer, size)) return hits;
  const std::string_view text(buffer.data(), size);
  matcher.find_lines(text, limits.max_hits, lines);
  if (lines.empty() || !base::text::is_valid_utf8(text)) return hits;
  std::uint64_t line_number = 1;
  std::size_t counted = 0;
  for (const LineSpan& line : lines) {
    line_number += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                   text.begin() + static_cast<std::ptrdiff_t>(line.begin), '\n'));
    counted = line.begin;
    hits.push_back({line_number,
                    std::string(base::text::trim(text.substr(line.begin, line.end - line.begin)))});
  }
  return hits;
}

// Whether a file holds at least one hit; what the workers answer.
bool file_has_hit(const std::string& path, const LineMatcher& matcher, const SearchLimits& limits,
                  std::vector<char>& buffer, std::vector<LineSpan>& lines) {
  std::size_t size = 0;
  if (!read_small_file(path, limits.max_file_bytes, buffer, size)) return false;
  matcher.find_lines(std::string_view(buffer.data(), size), 1, lines);
  return !lines.empty();
}

// One search. The calling thread walks the folders ahead of the workers and takes the files in
// walk order; the workers only tell, file by file, whether a file holds a hit. A file that does
// is searched again whole by the taker, so the hits come from one consistent read and the slots
// hold a state each, whatever the files contain: memory stays small however far the workers run
// ahead of the taker.
class ParallelSearch {
 public:
  ParallelSearch(const LineMatcher& matcher, const SearchLimits& limits, unsigned threads)
      : matcher_(matcher), limits_(limits), states_(kWindow) {
    for (auto& state : states_) state.store(kPending, std::memory_order_relaxed);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  ~ParallelSearch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    workers_.clear();  // joins
  }

  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;

  // Hands every hit, in walk order, to `take` (with the file's path) until it answers false.
  template <class Take>
  void run(ProjectWalker& walker, Take take) {
    std::vector<WalkEntry> entries;
    std::vector<char> buffer;
    std::vector<LineSpan> lines;
    bool walked = false;
    std::size_t queued = 0;
    const std::stop_token stop = base::this_task::stop_token();
    for (std::size_t taken = 0;;) {
      if (stop.stop_requested()) throw base::Cancelled{};
      const bool ready =
          taken < queued && states_[taken % kWindow].load(std::memory_order_seq_cst) != kPending;
      // Keep a window of files queued for the workers, and walk on rather than wait.
      if (!walked && (queued < taken + kWindow || (!ready && queued < taken + 2 * kWindow))) {
        walked = !walker.next_folder(entries);
        std::lock_guard lock(mutex_);
        for (auto& entry : entries) {
          if (entry.type == WalkEntry::Type::File) paths_.push_back(std::move(entry.path));
        }
        queued = paths_.size();
        walk_done_ = walked;
        work_ready_.notify_all();
        continue;
      }
      if (taken == queued && walked) return;
      if (!ready) {
        std::unique_lock lock(mutex_);
        waiting_.store(true, std::memory_order_seq_cst);
        const bool done = result_ready_.wait(lock, stop, [&] {
          return states_[taken % kWindow].load(std::memory_order_seq_cst) != kPending;
        });
        waiting_.store(false, std::memory_order_seq_cst);
        if (!done) throw base::Cancelled{};
      }
      auto& state = states_[taken % kWindow];
      const bool hit = state.load(std::memory_order_acquire) == kHit;
      const std::string* path = nullptr;
      {
        std::lock_guard lock(mutex_);
        path = &paths_[taken];  // a deque keeps its elements in place while it grows
        state.store(kPending, std::memory_order_relaxed);
        ++taken;
        taken_ = taken;
        if (window_waiters_ > 0) work_ready_.notify_all();
      }
      if (!hit) continue;
      for (auto& found : search_file(*path, matcher_, limits_, buffer, lines)) {
        if (!take(*path, found)) return;
      }
    }
  }

 private:
  static constexpr std::size_t kWindow = 4096;
  static constexpr std::uint8_t kPending = 0;
  static constexpr std::uint8_t kNoHit = 1;
  static constexpr std::uint8_t kHit = 2;
  static constexpr std::size_t kBatch = 16;

  void work() {
    std::vector<char> buffer;
    std::vector<LineSpan> lines;
    std::array<const std::string*, kBatch> batch{};
    std::size_t first = 0;
    std::size_t count = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (stop_) return;
          const std::size_t limit = std::min(paths_.size(), taken_ + kWindow);
          if (next_ < limit) break;
          if (walk_done_ && next_ >= paths_.size()) return;
          const bool window_full = next_ < paths_.size();
          if (window_full) ++window_waiters_;
          work_ready_.wait(lock);
          if (window_full) --window_waiters_;
        }
        const std::size_t limit = std::min(paths_.size(), taken_ + kWindow);
        first = next_;
        count = std::min(kBatch, limit - next_);
        next_ += count;
        for (std::size_t i = 0; i < count; ++i) batch[i] = &paths_[first + i];
      }
      for (std::size_t i = 0; i < count; ++i) {
        bool hit = false;
        try {
          hit = file_has_hit(*batch[i], matcher_, limits_, buffer, lines);
        } catch (...) {
          // A file that cannot be searched (memory) is passed over like an unreadable one.
        }
        states_[(first + i) % kWindow].store(hit ? kHit : kNoHit, std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_seq_cst)) {
          std::lock_guard lock(mutex_);
          result_ready_.notify_one();
        }
      }
    }
  }

  const LineMatcher& matcher_;
  const SearchLimits& limits_;
  std::vector<std::atomic<std::uint8_t>> states_;  // by file index modulo the window

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable_any result_ready_;
  std::atomic<bool> waiting_{false};  // the taker waits for a result
  std::deque<std::string> paths_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  std::size_t window_waiters_ = 0;
  bool walk_done_ = false;
  bool stop_ = false;
  std::vector<std::jthread> workers_;
};

unsigned worker_count(const SearchLimits& limits) {
  if (limits.threads != 0) return limits.threads;
  return std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
}

}  // namespace

ToolboxResult search_project(const ToolboxContext& context, std::string_view text,
                             std::string_view path, const SearchLimits& limits) {
  if (text.empty()) return ToolboxResult::fail("search needs some text to look for");
  LineMatcher matcher(base::text::to_lower(text));
  auto folder = resolve_project_path(context.project_folder, path);
  if (!folder) return ToolboxResult::fail(folder.error());

  CappedText out;
  std::size_t count = 0;
  {
    ProjectWalker walker(folder->path.native(), limits.depth);
    ParallelSearch search(matcher, limits, worker_count(limits));
    search.run(walker, [&](const std::string& file, const Hit& hit) {
      if (count > 0) out.append("\n");
      out.append(fmt::format("{}:{}: ", relative_display(context.project_folder, file), hit.line));
      out.append(hit.text);
      return ++count < limits.max_hits;
    });
  }
  if (count == 0) return ToolboxResult::ok(fmt::format("no lines contain \"{}\"", text));
  return std::move(out).into_result(false);
}

}  // namespace zorvi::coding
