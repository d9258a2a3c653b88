// Unsigned sums that stop at the largest value instead of wrapping (token counts, totals), and
// differences that stop at zero.
#pragma once

#include <cstdint>
#include <limits>

namespace zorvi::base {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

}  // namespace zorvi::base
