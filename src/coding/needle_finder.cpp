/*
 * Searches text for a needle by comparing the part right of a split point forwards, then the left
 * part backwards. The constructor works out the split, the shift and two probe bytes once; find
 * only reads them, so one finder serves many searches. While no earlier match is remembered, find
 * asks next_candidate for the next place worth comparing. That goes from the widest vector scan
 * available down to a byte loop for the tail.
 */
#include "coding/needle_finder.h"

#include <cstring>

#include "base/text/ascii.h"

namespace zorvi::coding {

NeedleFinder::NeedleFinder(std::string needle) : needle_(std::move(needle)) {
  const auto [suffix, period] = critical_factorization();
  suffix_ = suffix;
  const std::size_t m = needle_.size();
  // Equality means that the suffix's period holds for the whole needle. For "abab" the split is 1
  // and the period 2, and the byte "a" at 0 equals the one at 2, so the needle is periodic.
  if (std::memcmp(needle_.data(), needle_.data() + period, suffix) == 0) {
    period_ = period;
    periodic_ = true;
  } else {
    // Without a common period a failed left part allows a longer shift: "abc" splits at 2 and
    // shifts by max(2, 1) + 1 = 3.
    period_ = std::max(suffix, m - suffix) + 1;
  }
  // The byte where every comparison starts, and the first (or, when that is the same one, the
  // last) byte.
  second_at_ = suffix_;
  first_at_ = suffix_ == 0 ? m - 1 : 0;
  first_ = static_cast<Byte>(needle_[first_at_]);
  second_ = static_cast<Byte>(needle_[second_at_]);
  // 0x20 is the ASCII case bit, so or-ing it in turns "N" into "n". It has to stay 0 for other
  // bytes: "_" is 0x5F, and a text byte with that bit set could never equal it, so real matches
  // would be lost.
  first_fold_ = first_ >= 'a' && first_ <= 'z' ? 0x20 : 0;
  second_fold_ = second_ >= 'a' && second_ <= 'z' ? 0x20 : 0;
}

std::size_t NeedleFinder::find(std::string_view hay, std::size_t from, std::size_t to) const {
  const std::size_t m = needle_.size();
  if (hay.size() < m || to <= from) return std::string_view::npos;
  // The checks above keep both subtractions from wrapping. The bound also keeps the whole needle
  // inside `hay` for every start tried.
  const std::size_t last_start = std::min(to - 1, hay.size() - m);
  const auto* h = reinterpret_cast<const Byte*>(hay.data());
  const char* const text = hay.data();
  const char* const x = needle_.data();
  std::size_t j = from;
  std::size_t memory = 0;  // needle bytes known to match at j (periodic needles only)
  while (j <= last_start) {
    if (memory == 0) {
      j = next_candidate(h, hay.size(), j, last_start);
      if (j == std::string_view::npos) return std::string_view::npos;
    }
    std::size_t i = std::max(suffix_, memory);
    while (i < m && base::text::ascii_lower(text[j + i]) == x[i]) ++i;
    if (i < m) {
      // The critical split lets the shift pass every start the matched right part rules out. With
      // "abab", split at 1, a mismatch at index 3 moves on by 3.
      j += i - suffix_ + 1;
      memory = 0;
      continue;
    }
    i = suffix_;
    while (i > memory && base::text::ascii_lower(text[j + i - 1]) == x[i - 1]) --i;
    // `memory` can exceed the split, as with "abab" (2 against 1); the left part is then already
    // known to match, hence "<=" and not "==".
    if (i <= memory) return j;
    j += period_;
    // After a shift by one period the needle's first m - period_ bytes lie over text that already
    // matched: 4 - 2 = 2 for "abab". Forgetting them would cost the linear bound.
    memory = periodic_ ? m - period_ : 0;
  }
  return std::string_view::npos;
}

// The needle split at a critical position: the start of its larger maximal suffix under the
// two orders of bytes, and that suffix's period.
std::pair<std::size_t, std::size_t> NeedleFinder::critical_factorization() const {
  // `start` is one before the best suffix so far, `j` one before its rival, and `k` the offset
  // being compared. For "abab" the forward order gives split 1 and the reversed order split 0,
  // both with period 2, so the forward result is taken.
  auto maximal_suffix = [&](bool reversed) {
    const auto* x = reinterpret_cast<const Byte*>(needle_.data());
    const std::size_t m = needle_.size();
    // The unsigned wrap is intended: start + k is 0 when k is 1, and the final start + 1 gives 0.
    std::size_t start = static_cast<std::size_t>(-1);  // one before the first byte
    std::size_t j = 0;
    std::size_t k = 1;
    std::size_t period = 1;
    while (j + k < m) {
      const Byte a = x[j + k];
      const Byte b = x[start + k];
      if (reversed ? a > b : a < b) {
        // The rival loses, so everything up to here joins the current suffix as one longer period.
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
        // The rival is the larger suffix and takes over, and the period count starts again.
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

// Two fitting bytes only make a start worth trying; find still compares the needle.
bool NeedleFinder::candidate_at(const Byte* h, std::size_t j) const {
  return (h[j + first_at_] | first_fold_) == first_ &&
         (h[j + second_at_] | second_fold_) == second_;
}

// The first position in [j, last_start] where the two bytes fit the needle's, or
// std::string_view::npos.
std::size_t NeedleFinder::next_candidate(const Byte* h, std::size_t size, std::size_t j,
                                         std::size_t last_start) const {
#ifdef ZORVI_SEARCH_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // A hit passes the loop below at its first check, while npos is beyond `last_start` and skips
  // the loop.
  j = avx2 ? scan_avx2(h, size, j, last_start) : scan_sse2(h, size, j, last_start);
#endif
  for (; j <= last_start; ++j) {
    if (candidate_at(h, j)) return j;
  }
  return std::string_view::npos;
}

#ifdef ZORVI_SEARCH_X86
// Both scans answer a candidate's position, std::string_view::npos past `last_start`, or where the
// scalar check has to go on.
std::size_t NeedleFinder::scan_sse2(const Byte* h, std::size_t size, std::size_t j,
                                    std::size_t last_start) const {
  const std::size_t reach = std::max(first_at_, second_at_);
  const __m128i first = _mm_set1_epi8(static_cast<char>(first_));
  const __m128i second = _mm_set1_epi8(static_cast<char>(second_));
  const __m128i first_fold = _mm_set1_epi8(static_cast<char>(first_fold_));
  const __m128i second_fold = _mm_set1_epi8(static_cast<char>(second_fold_));
  // `reach` is the farther of the two probe offsets, so this bound keeps both 16-byte loads inside
  // the text.
  for (; j + reach + 16 <= size && j <= last_start; j += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j + first_at_));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j + second_at_));
    const __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                     _mm_cmpeq_epi8(_mm_or_si128(b, second_fold), second));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    if (mask != 0) {
      const std::size_t at = j + static_cast<std::size_t>(__builtin_ctz(mask));
      // The lowest set bit is the earliest start in the block; if that is past `last_start`, so
      // are all later ones.
      return at <= last_start ? at : std::string_view::npos;
    }
  }
  return j;
}

// The attribute allows AVX2 instructions in this function alone, so it may be called only after
// the processor check.
__attribute__((target("avx2"))) std::size_t NeedleFinder::scan_avx2(const Byte* h, std::size_t size,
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
    const __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_fold), first),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b, second_fold), second));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
    if (mask != 0) {
      const std::size_t at = j + static_cast<std::size_t>(__builtin_ctz(mask));
      return at <= last_start ? at : std::string_view::npos;
    }
  }
  // Fewer than 32 loadable bytes may still fill a 16-byte block.
  return scan_sse2(h, size, j, last_start);
}
#endif

}  // namespace zorvi::coding
