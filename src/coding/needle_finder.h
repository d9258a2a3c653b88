// Finding byte strings in text fast: the search's innermost loops.
//
// `NeedleFinder` finds a lower-cased needle in text whose ASCII letters may have any case (other
// bytes must match exactly), in time linear in the text whatever the needle. `EndingScan` finds
// where any of a few byte strings end. Both jump over text that cannot match with vector scans
// where the processor has them (SSE2, AVX2 when the processor has it), and check byte by byte
// elsewhere; the results are the same either way.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVI_SEARCH_X86 1
#endif

namespace zorvi::coding {

// Finds a lower-cased needle in text whose ASCII letters may have any case, with the two-way
// algorithm: at most two comparisons per text byte, however repetitive text and needle are. Where
// the algorithm holds nothing from earlier comparisons, a vector scan for two of the needle's
// bytes (the one its comparisons start at and another) jumps over text that cannot start a match.
class NeedleFinder {
 public:
  // `needle` is lower-cased (at least its ASCII letters) and not empty.
  explicit NeedleFinder(std::string needle);

  std::size_t size() const { return needle_.size(); }

  // The first position in [from, to) where the needle starts in `hay`, or npos. The match itself
  // may reach beyond `to`.
  std::size_t find(std::string_view hay, std::size_t from, std::size_t to) const;

 private:
  using Byte = unsigned char;

  std::pair<std::size_t, std::size_t> critical_factorization() const;
  bool candidate_at(const Byte* h, std::size_t j) const;
  std::size_t next_candidate(const Byte* h, std::size_t size, std::size_t j,
                             std::size_t last_start) const;
#ifdef ZORVI_SEARCH_X86
  std::size_t scan_sse2(const Byte* h, std::size_t size, std::size_t j,
                        std::size_t last_start) const;
  __attribute__((target("avx2"))) std::size_t scan_avx2(const Byte* h, std::size_t size,
                                                        std::size_t j,
                                                        std::size_t last_start) const;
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
  // Each of `strings` holds at least two bytes.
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
    Found found{std::string_view::npos, std::string_view::npos};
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
      if (found.begin != std::string_view::npos) return found;
    }
#endif
    for (; q < to; ++q) {
      if (pair_at(h, q) && take(q)) return found;
    }
    return found;
  }

 private:
  using Byte = unsigned char;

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

}  // namespace zorvi::coding
