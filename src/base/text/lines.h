// Splitting text into lines.
//
// A line ends at a line feed; a carriage return right before the line feed belongs to the line
// end, not to the line (a lone carriage return elsewhere stays). The text after the last line
// feed is a line only when it is not empty, so a final line feed starts no extra empty line and
// the empty text has no lines.
#pragma once

#include <string_view>
#include <vector>

namespace zorvi::base::text {

// The lines of `text`, as views into it.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace zorvi::base::text
