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

// The first line of `text`: up to its first line feed (the whole text when it has none), without
// a carriage return that ends it, so that a one-line summary never carries a line end.
std::string_view first_line(std::string_view text);

}  // namespace zorvi::base::text
