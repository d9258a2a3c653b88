/*
 * Copies descriptors 0 and 1 to private ones, then points the originals elsewhere; the copies come
 * first because dup2 closes what it replaces.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/fd_posix.h"
#include "os/protocol_streams.h"

namespace zorvi::os {

using posix::last_error;

std::expected<ProtocolStreams, std::error_code> ProtocolStreams::take() {
  // The minimum of 3 keeps the copy off 0 to 2, even when 2 is closed.
  const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return std::unexpected(last_error());
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    const auto error = last_error();
    ::close(in);
    return std::unexpected(error);
  }
  // Owns both copies from here, so the error returns below close them.
  ProtocolStreams streams(in, out);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return std::unexpected(last_error());
  const bool moved = ::dup2(null, STDIN_FILENO) >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
  // Taken before close, which may overwrite errno.
  const auto error = last_error();
  ::close(null);
  if (!moved) return std::unexpected(error);
  return streams;
}

// Leaves -1 behind, so the source's destructor closes nothing.
ProtocolStreams::ProtocolStreams(ProtocolStreams&& other) noexcept
    : in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, -1)) {}

ProtocolStreams::~ProtocolStreams() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

}  // namespace zorvi::os
