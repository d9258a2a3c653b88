#include "coding/search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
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
#include "os/host.h"
#include "os/outside_file.h"

namespace zorvi::coding {
namespace {

constexpr std::size_t npos = std::string_view::npos;

using Byte = unsigned char;

constexpr std::array<Byte, 256> kAsciiLower = [] {
  std::array<Byte, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<Byte>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return table;
}();

// Finds a lower-cased needle in text whose ASCII letters may have any case, with the two-way
// algorithm: at most two comparisons per text byte, however repetitive text and needle are. Where
// the algorithm holds nothing from earlier comparisons, a vector scan for two of the needle's
// bytes (the one its comparisons start at and another) jumps over text that cannot start a match.
class NeedleFinder {
 public:
  explicit NeedleFinder(std::string needle) : needle_(std::move(needle)) {
    const auto [suffix, period] = critical_factorization();
    suffix_ = suffix;
    const std::size_t m = needle_.size();
    if (std::memcmp(needle_.data(), needle_.data() + period, suffix) == 0) {
      period_ = period;
      periodic_ = true;
    } else {
      period_ = std::max(suffix, m - suffix) + 1;
    }
    // The byte where every comparison starts, and the first (or, when that is the same one, the
    // last) byte.
    second_at_ = suffix_;
    first_at_ = suffix_ == 0 ? m - 1 : 0;
    first_ = static_cast<Byte>(needle_[first_at_]);
    second_ = static_cast<Byte>(needle_[second_at_]);
    first_fold_ = first_ >= 'a' && first_ <= 'z' ? 0x20 : 0;
    second_fold_ = second_ >= 'a' && second_ <= 'z' ? 0x20 : 0;
  }

  std::size_t size() const { return needle_.size(); }

  // The first position in [from, to) where the needle starts in `hay`, or npos. The match itself
  // may reach beyond `to`.
  std::size_t find(std::string_view hay, std::size_t from, std::size_t to) const {
    const std::size_t m = needle_.size();
    if (hay.size() < m || to <= from) return npos;
    const std::size_t last_start = std::min(to - 1, hay.size() - m);
    const auto* h = reinterpret_cast<const Byte*>(hay.data());
    const auto* x = reinterpret_cast<const Byte*>(needle_.data());
    std::size_t j = from;
    std::size_t memory = 0;  // needle bytes known to match at j (periodic needles only)
    while (j <= last_start) {
      if (memory == 0) {
        j = next_candidate(h, hay.size(), j, last_start);
        if (j == npos) return npos;
      }
      std::size_t i = std::max(suffix_, memory);
      while (i < m && kAsciiLower[h[j + i]] == x[i]) ++i;
      if (i < m) {
        j += i - suffix_ + 1;
        memory = 0;
        continue;
      }
      i = suffix_;
      while (i > memory && kAsciiLower[h[j + i - 1]] == x[i - 1]) --i;
      if (i <= memory) return j;
      j += period_;
      memory = periodic_ ? m - period_ : 0;
    }
    return npos;
  }

 private:
  // The needle split at a critical position: the start of its larger maximal suffix under the
  // two orders of bytes, and that suffix's period.
  std::pair<std::size_t, std::size_t> critical_factorization() const {
    auto maximal_suffix = [&](bool reversed) {
      const auto* x = reinterpret_cast<const Byte*>(needle_.data());
      const std::size_t m = needle_.size();
      std::size_t start = static_cast<std::size_t>(-1);  // one before the first byte
      std::size_t j = 0;
      std::size_t k = 1;
      std::size_t period = 1;
      while (j + k < m) {
        const Byte a = x[j + k];
        const Byte b = x[start + k];
        if (reversed ? a > b : a < b) {
          j += k;
          k = 1;
          period = j - start;
        } else if (a == b) {
          if (k != period) {
            ++k;
          } else {
            j += period;
            k = 1;
          }
        } else {
          start = j++;
          k = period = 1;
        }
      }
      return std::pair{start + 1, period};
    };
    const auto forward = maximal_suffix(false);
    const auto backward = maximal_suffix(true);
    return forward.first >= backward.first ? forward : backward;
  }

  bool candidate_at(const Byte* h, std::size_t j) const {
    return (h[j + first_at_] | first_fold_) == first_ &&
           (h[j + second_at_] | second_fold_) == second_;
  }

  // The first position in [j, last_start] where the two bytes fit the needle's, or npos.
  std::size_t next_candidate(const Byte* h, std::size_t size, std::size_t j,
                             std::size_t last_start) const {
#ifdef ZORVI_SEARCH_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    j = avx2 ? scan_avx2(h, size, j, last_start) : scan_sse2(h, size, j, last_start);
#endif
    for (; j <= last_start; ++j) {
      if (candidate_at(h, j)) return j;
    }
    return npos;
  }

#ifdef ZORVI_SEARCH_X86
  // Both scans answer a candidate's position, npos past `last_start`, or where the scalar check
  // has to go on.
  std::size_t scan_sse2(const Byte* h, std::size_t size, std::size_t j,
                        std::size_t last_start) const {
    const std::size_t reach = std::max(first_at_, second_at_);
    const __m128i first = _mm_set1_epi8(static_cast<char>(first_));
    const __m128i second = _mm_set1_epi8(static_cast<char>(second_));
    const __m128i first_fold = _mm_set1_epi8(static_cast<char>(first_fold_));
    const __m128i second_fold = _mm_set1_epi8(static_cast<char>(second_fold_));
    for (; j + reach + 16 <= size && j <= last_start; j += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j + first_at_));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j + second_at_));
      const __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                       _mm_cmpeq_epi8(_mm_or_si128(b, second_fold), second));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
      if (mask != 0) {
        const std::size_t at = j + static_cast<std::size_t>(__builtin_ctz(mask));
        return at <= last_start ? at : npos;
      }
    }
    return j;
  }

  __attribute__((target("avx2"))) std::size_t scan_avx2(const Byte* h, std::size_t size,
                                                        std::size_t j,
                                                        std::size_t last_start) const {
    const std::size_t reach = std::max(first_at_, second_at_);
    const __m256i first = _mm256_set1_epi8(static_cast<char>(first_));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(second_));
    const __m256i first_fold = _mm256_set1_epi8(static_cast<char>(first_fold_));
    const __m256i second_fold = _mm256_set1_epi8(static_cast<char>(second_fold_));
    for (; j + reach + 32 <= size && j <= last_start; j += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + j + first_at_));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + j + second_at_));
      const __m256i eq =
          _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_fold), first),
                           _mm256_cmpeq_epi8(_mm256_or_si256(b, second_fold), second));
      const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
      if (mask != 0) {
        const std::size_t at = j + static_cast<std::size_t>(__builtin_ctz(mask));
        return at <= last_start ? at : npos;
      }
    }
    return scan_sse2(h, size, j, last_start);
  }
#endif

  std::string needle_;
  std::size_t suffix_ = 0;
  std::size_t period_ = 1;
  bool periodic_ = false;
  std::size_t first_at_ = 0;
  std::size_t second_at_ = 0;
  Byte first_ = 0;
  Byte second_ = 0;
  Byte first_fold_ = 0;
  Byte second_fold_ = 0;
};

// Finds the places where any of a few byte strings of at least two bytes end (the UTF-8 forms of
// the characters that lower-case into one), by scanning for their last two bytes side by side.
class EndingScan {
 public:
  explicit EndingScan(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (const auto& s : strings_) {
      const std::array<Byte, 2> pair = {static_cast<Byte>(s[s.size() - 2]),
                                        static_cast<Byte>(s.back())};
      if (std::find(pairs_.begin(), pairs_.end(), pair) == pairs_.end()) pairs_.push_back(pair);
    }
  }

  struct Found {
    std::size_t begin;
    std::size_t end;
  };

  // The first of the strings that ends in [from, to), starts at or after `floor` and is taken by
  // `accept(begin, end)`; its begin is npos when there is none.
  template <class Accept>
  Found find(std::string_view hay, std::size_t floor, std::size_t from, std::size_t to,
             const Accept& accept) const {
    const auto* h = reinterpret_cast<const Byte*>(hay.data());
    Found found{npos, npos};
    // Whether a string ends at q (its last two bytes do) that `accept` takes.
    auto take = [&](std::size_t q) {
      for (const auto& s : strings_) {
        if (q + 1 < floor + s.size()) continue;
        const std::size_t begin = q + 1 - s.size();
        if (s.size() > 2 && std::string_view(hay.data() + begin, s.size() - 2) !=
                                std::string_view(s).substr(0, s.size() - 2)) {
          continue;
        }
        if (h[q - 1] != static_cast<Byte>(s[s.size() - 2]) || h[q] != static_cast<Byte>(s.back())) {
          continue;
        }
        if (!accept(begin, q + 1)) return false;
        found = {begin, q + 1};
        return true;
      }
      return false;
    };
    std::size_t q = std::max(from, floor + 1);
#ifdef ZORVI_SEARCH_X86
    if (pairs_.size() <= 4) {
      static const bool avx2 = __builtin_cpu_supports("avx2");
      q = avx2 ? scan_avx2(h, q, to, take) : scan_sse2(h, q, to, take);
      if (found.begin != npos) return found;
    }
#endif
    for (; q < to; ++q) {
      if (pair_at(h, q) && take(q)) return found;
    }
    return found;
  }

 private:
  bool pair_at(const Byte* h, std::size_t q) const {
    for (const auto& pair : pairs_) {
      if (h[q - 1] == pair[0] && h[q] == pair[1]) return true;
    }
    return false;
  }

#ifdef ZORVI_SEARCH_X86
  // Both scans hand every q in [q, to) (q >= 1) where some string's last two bytes end to
  // `take`, until it answers true; they answer where the scalar check has to go on.
  template <class Take>
  std::size_t scan_sse2(const Byte* h, std::size_t q, std::size_t to, const Take& take) const {
    __m128i before[4];
    __m128i last[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const auto& pair = pairs_[std::min(k, pairs_.size() - 1)];
      before[k] = _mm_set1_epi8(static_cast<char>(pair[0]));
      last[k] = _mm_set1_epi8(static_cast<char>(pair[1]));
    }
    for (; q + 16 <= to; q += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + q - 1));
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + q));
      __m128i eq = _mm_setzero_si128();
      for (std::size_t k = 0; k < 4; ++k) {
        eq = _mm_or_si128(eq,
                          _mm_and_si128(_mm_cmpeq_epi8(b, before[k]), _mm_cmpeq_epi8(l, last[k])));
      }
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq)); mask != 0; mask &= mask - 1) {
        if (take(q + static_cast<std::size_t>(__builtin_ctz(mask)))) return to;
      }
    }
    return q;
  }

  template <class Take>
  __attribute__((target("avx2"))) std::size_t scan_avx2(const Byte* h, std::size_t q,
                                                        std::size_t to, const Take& take) const {
    __m256i before[4];
    __m256i last[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const auto& pair = pairs_[std::min(k, pairs_.size() - 1)];
      before[k] = _mm256_set1_epi8(static_cast<char>(pair[0]));
      last[k] = _mm256_set1_epi8(static_cast<char>(pair[1]));
    }
    for (; q + 32 <= to; q += 32) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + q - 1));
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + q));
      __m256i eq = _mm256_setzero_si256();
      for (std::size_t k = 0; k < 4; ++k) {
        eq = _mm256_or_si256(
            eq, _mm256_and_si256(_mm256_cmpeq_epi8(b, before[k]), _mm256_cmpeq_epi8(l, last[k])));
      }
      for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(eq)); mask != 0;
           mask &= mask - 1) {
        if (take(q + static_cast<std::size_t>(__builtin_ctz(mask)))) return to;
      }
    }
    return scan_sse2(h, q, to, take);
  }
#endif

  std::vector<std::string> strings_;
  std::vector<std::array<Byte, 2>> pairs_;
};

// Whether `text` holds `want` (lower-case ASCII) at `at`, in any case.
bool ascii_fits(std::string_view text, std::size_t at, std::string_view want) {
  if (text.size() - std::min(text.size(), at) < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (kAsciiLower[static_cast<Byte>(text[at + i])] != static_cast<Byte>(want[i])) return false;
  }
  return true;
}

// One line of a text: its content (without the line feed and a carriage return before it) and
// where the next line starts.
struct LineSpan {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
  bool operator<(const LineSpan& o) const { return begin < o.begin; }
  bool operator==(const LineSpan& o) const { return begin == o.begin; }
};

// The line around byte `at`, knowing that a line starts at `floor` <= `at`.
LineSpan line_around(std::string_view text, std::size_t floor, std::size_t at) {
  std::size_t begin = floor;
  if (at > floor) {
    const void* lf = ::memrchr(text.data() + floor, '\n', at - floor);
    if (lf != nullptr)
      begin = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
  if (lf == nullptr) return {begin, text.size(), text.size() + 1};
  const auto feed = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
  const std::size_t end = feed > begin && text[feed - 1] == '\r' ? feed - 1 : feed;
  return {begin, end, feed + 1};
}

// The search's stop: the calling task's, or the search being over.
struct StopCheck {
  std::stop_token token;
  const std::atomic<bool>* over;
  bool operator()() const {
    return token.stop_requested() || over->load(std::memory_order_relaxed);
  }
};

// Reused by one thread from file to file, so searching a file allocates nothing new.
struct Scratch {
  // Left uninitialised: the pages of it that a small file never reaches cost nothing.
  std::unique_ptr<char[]> buffer;
  std::size_t buffer_size = 0;
  std::vector<LineSpan> lines;
  std::string lowered;
  std::vector<WalkEntry> entries;
};

// The lower-cased needle and the way to find the lines that contain it.
class LineMatcher {
 public:
  explicit LineMatcher(std::string lower) : lower_(lower), finder_(std::move(lower)) {
    never_ = lower_.find('\n') != npos;  // a line holds no line feed
    if (base::text::ascii_prefix(lower_) == lower_.size()) {
      // Two non-ASCII characters lower-case into ASCII letters: KELVIN SIGN into "k", and CAPITAL
      // I WITH DOT ABOVE into "i" and a combining dot. Lines holding them are lower-cased whole.
      if (lower_.find('k') != npos) specials_.emplace_back("\xE2\x84\xAA");
      if (lower_.find('i') != npos) specials_.emplace_back("\xC4\xB0");
      return;
    }
    // Any line whose lower-cased form holds the needle holds a character that lower-cases into
    // the needle's first non-ASCII character: only such lines are lower-cased and searched.
    const std::size_t at = base::text::ascii_prefix(lower_);
    const auto anchor = base::text::decode_char(lower_, at);
    std::vector<std::string> sources;
    for (char32_t c : base::text::chars_lowering_to(anchor.value)) {
      base::text::append_utf8(sources.emplace_back(), c);
    }
    anchor_.emplace(std::move(sources));
    // The ASCII text right before the anchor in the needle must stand before it in the text too,
    // up to a "k" or "i" (which KELVIN SIGN and CAPITAL I WITH DOT ABOVE lower-case into); and
    // the text after it must lower-case into what follows the anchor in the needle, character by
    // character. A few bytes of each sort out most places (near misses too) before a line is
    // lower-cased; few enough that checking a place costs a bounded time.
    constexpr std::size_t kBefore = 8;
    constexpr std::size_t kAfter = 24;
    auto special = [](char c) { return c == 'k' || c == 'i'; };
    std::size_t begin = at;
    while (begin > 0 && at - begin < kBefore && !special(lower_[begin - 1])) --begin;
    before_anchor_ = lower_.substr(begin, at - begin);
    after_anchor_ = lower_.substr(at + anchor.length, kAfter);
  }

  // The lines of `text` that contain the needle, in order, at most `limit`. False when `stopped`
  // answered true, checked between blocks of `block` bytes.
  bool find_lines(std::string_view text, std::size_t limit, std::size_t block,
                  const StopCheck& stopped, Scratch& scratch) const {
    scratch.lines.clear();
    if (never_ || limit == 0) return true;
    // Restarting the finder costs up to a needle's length, so a block is never shorter.
    block = std::max({block, finder_.size(), std::size_t{1}});
    if (anchor_) return find_anchored(text, limit, block, stopped, scratch);
    if (!find_ascii(text, limit, block, stopped, scratch.lines)) return false;
    add_special_lines(text, limit, scratch);
    return true;
  }

 private:
  bool line_holds_needle(std::string_view line, std::string& lowered) const {
    base::text::to_lower(line, lowered);
    return finder_.find(lowered, 0, lowered.size()) != npos;
  }

  bool find_ascii(std::string_view text, std::size_t limit, std::size_t block,
                  const StopCheck& stopped, std::vector<LineSpan>& out) const {
    const std::size_t m = finder_.size();
    std::size_t floor = 0;  // where the line after the last one found starts
    std::size_t pos = 0;
    for (std::size_t start = 0; start < text.size(); start += block) {
      if (stopped()) return false;
      const std::size_t end = std::min(text.size(), start + block);
      pos = std::max(pos, start);
      while (pos < end) {
        const std::size_t at = finder_.find(text, pos, end);
        if (at == npos) break;
        const LineSpan line = line_around(text, floor, at);
        if (at + m > line.end) {  // takes in the carriage return that ends the line
          pos = at + 1;
          continue;
        }
        out.push_back(line);
        if (out.size() == limit) return true;
        pos = floor = line.next;
      }
    }
    return true;
  }

  void add_special_lines(std::string_view text, std::size_t limit, Scratch& scratch) const {
    auto& out = scratch.lines;
    bool added = false;
    for (const auto& special : specials_) {
      std::size_t floor = 0;
      for (std::size_t at = text.find(special); at != npos; at = text.find(special, floor)) {
        const LineSpan line = line_around(text, floor, at);
        floor = line.next;
        if (!std::binary_search(out.begin(), out.end(), line) &&
            line_holds_needle(text.substr(line.begin, line.end - line.begin), scratch.lowered)) {
          out.insert(std::upper_bound(out.begin(), out.end(), line), line);
          added = true;
        }
        if (floor >= text.size()) break;
      }
    }
    if (added && out.size() > limit) out.resize(limit);
  }

  bool find_anchored(std::string_view text, std::size_t limit, std::size_t block,
                     const StopCheck& stopped, Scratch& scratch) const {
    std::size_t floor = 0;
    std::size_t pos = 0;
    for (std::size_t start = 0; start < text.size(); start += block) {
      if (stopped()) return false;
      const std::size_t end = std::min(text.size(), start + block);
      pos = std::max(pos, start);
      while (pos < end) {
        const auto found = anchor_->find(text, floor, pos, end, [&](std::size_t b, std::size_t e) {
          return b >= before_anchor_.size() &&
                 ascii_fits(text, b - before_anchor_.size(), before_anchor_) &&
                 base::text::lower_case_may_start_with(text.substr(e), after_anchor_);
        });
        if (found.begin == npos) break;
        const LineSpan line = line_around(text, floor, found.begin);
        if (line_holds_needle(text.substr(line.begin, line.end - line.begin), scratch.lowered)) {
          scratch.lines.push_back(line);
          if (scratch.lines.size() == limit) return true;
        }
        pos = floor = line.next;
      }
    }
    return true;
  }

  std::string lower_;
  NeedleFinder finder_;
  bool never_ = false;
  std::vector<std::string> specials_;
  std::optional<EndingScan> anchor_;
  std::string before_anchor_;
  std::string after_anchor_;
};

struct Hit {
  std::uint64_t line;
  std::string text;
};

// Reads one regular file of at most `max_bytes` into `buffer`; false when it is anything else or
// cannot be read.
bool read_small_file(const std::string& path, std::size_t max_bytes, Scratch& scratch,
                     std::size_t& size) {
  size = 0;
  auto file = os::OutsideFile::open_unlinked(path);
  if (!file || file->size() > max_bytes) return false;
  // One byte more than allowed tells a file that grew since it was opened.
  if (scratch.buffer_size < max_bytes + 1) {
    scratch.buffer = std::make_unique_for_overwrite<char[]>(max_bytes + 1);
    scratch.buffer_size = max_bytes + 1;
  }
  char* const buffer = scratch.buffer.get();
  const std::uint64_t expected = file->size();
  for (;;) {
    auto n = file->read(std::span<char>(buffer + size, max_bytes + 1 - size));
    if (!n) return false;
    size += *n;
    if (size > max_bytes) return false;
    // A regular file reads short only at its end: no second call to learn that.
    if (*n == 0 || size < expected + 1) return true;
  }
}

// The hits of one file, at most `limits.max_hits`; none when it cannot be searched or the search
// was stopped.
std::vector<Hit> search_file(const std::string& path, const LineMatcher& matcher,
                             const SearchLimits& limits, const StopCheck& stopped,
                             Scratch& scratch) {
  std::vector<Hit> hits;
  std::size_t size = 0;
  if (!read_small_file(path, limits.max_file_bytes, scratch, size)) return hits;
  const std::string_view text(scratch.buffer.get(), size);
  if (!matcher.find_lines(text, limits.max_hits, limits.block_bytes, stopped, scratch)) return hits;
  if (scratch.lines.empty() || !base::text::is_valid_utf8(text)) return hits;
  std::uint64_t line_number = 1;
  std::size_t counted = 0;
  for (const LineSpan& line : scratch.lines) {
    line_number += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                   text.begin() + static_cast<std::ptrdiff_t>(line.begin), '\n'));
    counted = line.begin;
    hits.push_back({line_number,
                    std::string(base::text::trim(text.substr(line.begin, line.end - line.begin)))});
  }
  return hits;
}

// The files of a walk, searched by a few threads at once and handed on in walk order.
//
// The files met by the walk queue up in walk order. A thread with nothing to do claims a run of
// the oldest files nobody has taken (a few at once, so one turn of the lock serves them all) or,
// when few files are left to claim, reads the walk's next folder. The caller takes finished files
// from the front of the queue, and lends a hand itself rather than wait. A thread sleeps only when
// there is nothing it could do, and is woken only for what it waits on: the caller when the file
// at the front is done, the walk is over or a folder's files arrive, the others when files to
// claim appear. The threads run at most a window of files, and of bytes of hits, ahead of the
// caller, which bounds the results held.
class OrderedSearch {
 public:
  struct FileResult {
    std::string path;
    std::vector<Hit> hits;
    bool done = false;
  };

  // `threads` counts the caller, which takes part in the search.
  OrderedSearch(ProjectWalker& walker, const LineMatcher& matcher, const SearchLimits& limits,
                unsigned threads, std::stop_token stop)
      : walker_(walker),
        matcher_(matcher),
        limits_(limits),
        threads_count_(std::max(threads, 1U)),
        window_(std::max<std::size_t>(limits.ahead_files, 1)),
        stopped_{std::move(stop), &over_} {
    for (unsigned i = 1; i < threads_count_; ++i) threads_.emplace_back([this] { work(); });
  }

  ~OrderedSearch() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    work_ready_.notify_all();
    threads_.clear();  // joins
  }

  OrderedSearch(const OrderedSearch&) = delete;
  OrderedSearch& operator=(const OrderedSearch&) = delete;

  // The next file's result in walk order; false when the walk is over. Throws Cancelled on a stop.
  bool next(FileResult& out) {
    if (taken_ == ready_.size()) {
      ready_.clear();
      taken_ = 0;
      if (!refill()) return false;
    }
    out = std::move(ready_[taken_++]);
    return true;
  }

 private:
  // Files claimed at once, at most; fewer when there are few to share among the threads.
  static constexpr std::size_t kMaxClaim = 16;

  // Moves the finished files at the front of the queue to `ready_`, working or waiting until
  // there is one; false when the walk is over and every file handed on.
  bool refill() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_.token.stop_requested()) throw base::Cancelled{};
      if (!queue_.empty() && queue_.front().done) break;
      if (queue_.empty() && walked_) return false;
      if (step(lock, caller_scratch_)) continue;
      caller_waits_ = true;
      front_ready_.wait(lock, stopped_.token, [&] {
        return (queue_.empty() ? walked_ : queue_.front().done) || can_claim() || can_walk();
      });
      caller_waits_ = false;
    }
    // A file whose search the stop cut short is done too, but its result must not count.
    if (stopped_.token.stop_requested()) throw base::Cancelled{};
    std::size_t bytes = 0;
    while (!queue_.empty() && queue_.front().done) {
      for (const Hit& hit : queue_.front().hits) bytes += hit.text.size();
      ready_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      --claimed_;
    }
    held_bytes_ -= bytes;
    if (idle_ > 0 && can_claim()) work_ready_.notify_all();
    return true;
  }

  void work() {
    Scratch scratch;
    std::unique_lock lock(mutex_);
    while (!stopped_()) {
      if (step(lock, scratch)) continue;
      if (walked_ && claimed_ == queue_.size()) return;  // nothing left to claim, ever
      ++idle_;
      work_ready_.wait(lock, stopped_.token, [&] {
        return over_ || can_claim() || can_walk() || (walked_ && claimed_ == queue_.size());
      });
      --idle_;
    }
  }

  bool can_claim() const {
    return claimed_ < queue_.size() && claimed_ < window_ && held_bytes_ <= limits_.ahead_bytes;
  }
  // The walk keeps a few files per thread ready to claim.
  bool can_walk() const {
    return !walked_ && !walking_ && queue_.size() - claimed_ < kMaxClaim * threads_count_;
  }

  // Reads the walk's next folder, or searches a run of files; false when there is neither to do.
  // Called and returns with the lock held.
  bool step(std::unique_lock<std::mutex>& lock, Scratch& scratch) {
    if (can_walk()) {
      walk(lock, scratch);
      return true;
    }
    if (!can_claim()) return false;
    const std::size_t unclaimed = std::min(queue_.size(), window_) - claimed_;
    const std::size_t count = std::clamp<std::size_t>(unclaimed / threads_count_, 1, kMaxClaim);
    std::array<FileResult*, kMaxClaim> claim{};
    // A deque keeps its elements in place while the ends change, and a claimed file stays in the
    // queue until it is done.
    for (std::size_t i = 0; i < count; ++i) claim[i] = &queue_[claimed_ + i];
    claimed_ += count;
    lock.unlock();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count && !stopped_(); ++i) {
      try {
        claim[i]->hits = search_file(claim[i]->path, matcher_, limits_, stopped_, scratch);
      } catch (...) {
        // A file that cannot be searched (memory) is passed over like an unreadable one.
        claim[i]->hits.clear();
      }
      for (const Hit& hit : claim[i]->hits) bytes += hit.text.size();
    }
    lock.lock();
    for (std::size_t i = 0; i < count; ++i) claim[i]->done = true;
    held_bytes_ += bytes;
    if (caller_waits_ && queue_.front().done) front_ready_.notify_one();
    return true;
  }

  void walk(std::unique_lock<std::mutex>& lock, Scratch& scratch) {
    walking_ = true;
    lock.unlock();
    bool more = false;
    try {
      more = walker_.next_folder(scratch.entries);
    } catch (...) {
      // A walk that cannot go on (memory) ends there.
    }
    lock.lock();
    walking_ = false;
    walked_ = !more;
    const std::size_t before = queue_.size();
    try {
      for (auto& entry : scratch.entries) {
        if (entry.type == WalkEntry::Type::File) queue_.push_back({std::move(entry.path), {}});
      }
    } catch (...) {
      walked_ = true;  // no memory for more files: the walk ends with those queued
    }
    // The caller waits for the walk when the queue is empty, and lends a hand with new files.
    if (caller_waits_ && (walked_ || queue_.size() > before)) front_ready_.notify_one();
    if (idle_ > 0 && (walked_ || queue_.size() > before)) work_ready_.notify_all();
  }

  ProjectWalker& walker_;
  const LineMatcher& matcher_;
  const SearchLimits& limits_;
  const unsigned threads_count_;
  const std::size_t window_;
  std::atomic<bool> over_{false};
  const StopCheck stopped_;

  std::mutex mutex_;
  std::condition_variable_any front_ready_;  // the caller's
  std::condition_variable_any work_ready_;   // the other threads'
  std::deque<FileResult> queue_;  // from the oldest file not handed on; the first claimed_ taken
  std::size_t claimed_ = 0;
  std::size_t held_bytes_ = 0;  // of the hits of the finished files in the queue
  unsigned idle_ = 0;
  bool caller_waits_ = false;
  bool walking_ = false;
  bool walked_ = false;

  // The caller's own: the files taken from the queue and not yet handed on, and its scratch.
  std::vector<FileResult> ready_;
  std::size_t taken_ = 0;
  Scratch caller_scratch_;

  std::vector<std::jthread> threads_;
};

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
  OrderedSearch search(walker, matcher, limits, thread_count(limits),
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
