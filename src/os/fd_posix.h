// File-descriptor helpers shared by the POSIX implementations of this folder (not an interface:
// nothing outside src/os includes it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

#include "base/regular_file.h"

namespace zorvi::os::posix {

std::error_code last_error();
std::error_code timed_out();

// A pipe (read end, write end) whose both ends are close-on-exec and numbered 3 or above.
std::expected<std::pair<base::UniqueFd, base::UniqueFd>, std::error_code> make_pipe();
std::error_code set_nonblocking(int fd);
// Moves `fd` above the standard streams (0, 1, 2) when it is one of them, close-on-exec: with one
// of them closed, a descriptor opened could land there and be overwritten while a child's streams
// are set up.
std::error_code keep_above_standard_streams(base::UniqueFd& fd);

// The terminal `fd` opened again for `access` (O_RDONLY, O_WRONLY), in a description of its own
// whose reads and writes never wait, and which shares no flag with the descriptions other
// processes hold; an error when `fd` is no terminal. By its name through the descriptor; a user
// who may not open it so (the terminal stays the first user's after `su`) still opens it as the
// controlling terminal, when it is that.
std::expected<base::UniqueFd, std::error_code> open_own_description(int fd, int access = O_RDONLY);

// Reads what comes next from `fd` into `out`, retrying a read a signal interrupted; 0 at the end.
// Never waits longer than the descriptor makes it: on a non-blocking one, "would block" is the
// error EAGAIN, never a reason to clear the flag and wait.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out);

// Waits until one of `fds` reports an event or `deadline` passes (false on time-out); the events
// are left in each entry's `revents`. Throws base::Cancelled when the current task is asked to
// stop, which wakes the wait at once (through a per-thread eventfd, not by polling).
std::expected<bool, std::error_code> wait_ready(std::span<pollfd> fds,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace zorvi::os::posix
