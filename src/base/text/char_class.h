// Unicode character classes beyond white space (white_space.h).
#pragma once

#include <cstddef>

namespace zorvi::base::text {

// Letters and digits of any script: the general categories L* (letters), Nd, Nl and No
// (numbers). Combining marks are not counted, even those Unicode lists as alphabetic.
bool is_alphanumeric(char32_t c);

// The most characters a row of `columns` terminal columns holds (one column counted for no
// columns): a column shows one character with the zero-width ones drawn over it, and text has
// seldom more than three of those to a column. A row, or a window on a line, ends at this many
// characters as well as at its columns, so that a run of zero-width characters cannot make one
// row, and the work of finding and drawing it, as long as the whole text.
inline constexpr std::size_t most_chars_in_columns(std::size_t columns) {
  return (columns == 0 ? 1 : columns) * 4;
}

}  // namespace zorvi::base::text
