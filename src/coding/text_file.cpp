#include "coding/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text/utf8.h"

namespace zorvi::coding {

std::expected<ReadableFile, std::string> ReadableFile::open(const std::filesystem::path& path) {
  // Non-blocking for the open only, so a FIFO cannot hold the call; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::generic_category().message(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::generic_category().message(EISDIR));
    return std::unexpected(std::string("not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ReadableFile(fd, st.st_mode & 07777);
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> ReadableFile::read(std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<TextFile, std::string> read_text_file(const std::filesystem::path& path) {
  auto file = ReadableFile::open(path);
  if (!file) return std::unexpected(file.error());
  TextFile out;
  out.mode = file->mode();
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(n.error().message());
    if (*n == 0) break;
    out.text.append(buffer, *n);
  }
  if (!base::text::is_valid_utf8(out.text)) return std::unexpected(std::string(kNotUtf8));
  return out;
}

}  // namespace zorvi::coding
