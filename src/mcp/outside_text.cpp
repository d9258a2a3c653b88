/*
 * Filters server text for the kind of descriptor it goes to, then writes until nothing is left,
 * since one `write` may take only a part.
 */
#include "mcp/outside_text.h"

#include <unistd.h>

#include <cerrno>

#include "os/console_out.h"
#include "os/console.h"

namespace zorvi::mcp {

std::expected<void, std::error_code> write_outside_text(int fd, std::string_view text) {
  const std::string shown = os::for_terminal(text, os::is_terminal(fd));
  std::string_view rest = shown;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // No progress and no `errno`: going on could loop forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zorvi::mcp
