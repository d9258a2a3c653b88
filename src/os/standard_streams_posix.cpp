#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/fd_posix.h"
#include "os/standard_streams.h"

namespace zorvi::os {

std::error_code open_closed_standard_streams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so the null device normally gets number `fd` at once.
    base::UniqueFd null(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (!null.valid()) return posix::last_error();
    if (null.get() == fd) {
      (void)null.release();
    } else if (::dup2(null.get(), fd) < 0) {
      return posix::last_error();
    }
  }
  return {};
}

}  // namespace zorvi::os
