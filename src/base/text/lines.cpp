/*
 * Cuts text at line feeds into views that share the caller's storage, so the text must outlive
 * them.
 */
#include "base/text/lines.h"

#include <cstddef>

namespace zorvi::base::text {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a line feed the carriage return stays: "a\r" gives "a\r" here but "a" from
    // first_line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace zorvi::base::text
