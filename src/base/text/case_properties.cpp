#include "base/text/case_properties.h"

#include <cstddef>

namespace zorvi::base::text {
namespace {

// A closed range of code points, first <= last.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "base/text/case_properties_ranges.inc"

// Binary search for the last range starting at or before `c`; the ranges are sorted and disjoint.
// Written out rather than with std::upper_bound, which costs many times more in unoptimised
// (sanitizer) builds, where tests lower-case every code point.
template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  std::size_t after = 0;  // the ranges before `after` start at or before `c`
  for (std::size_t end = N; after < end;) {
    const std::size_t mid = after + (end - after) / 2;
    if (ranges[mid].first <= c) {
      after = mid + 1;
    } else {
      end = mid;
    }
  }
  return after > 0 && c <= ranges[after - 1].last;
}

}  // namespace

bool is_cased(char32_t c) { return in_ranges(kCased, c); }

bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

}  // namespace zorvi::base::text
