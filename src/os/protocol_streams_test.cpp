#include "os/protocol_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zorvi::os {
namespace {

std::string drain(int fd) {
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// In a child process (the streams of the test binary stay as they are): after take(), a stray
// write to descriptor 1 lands on standard error, standard input reads nothing, and only the
// private descriptors reach the peer.
TEST(ProtocolStreams, OnlyThePrivateDescriptorsReachThePeer) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ASSERT_EQ(::write(in[1], "message\n", 8), 8);
  ::close(in[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
    auto streams = ProtocolStreams::take();
    if (!streams) ::_exit(2);
    char line[8];
    if (::read(streams->input(), line, sizeof line) != 8) ::_exit(3);
    if (::read(0, line, 1) != 0) ::_exit(4);  // standard input is the null device now
    if (::write(1, "stray", 5) != 5) ::_exit(5);
    if (::write(streams->output(), line, 8) != 8) ::_exit(6);
    const bool private_fds = (::fcntl(streams->input(), F_GETFD) & FD_CLOEXEC) != 0 &&
                             (::fcntl(streams->output(), F_GETFD) & FD_CLOEXEC) != 0;
    ::_exit(private_fds ? 0 : 7);
  }
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  const std::string peer = drain(out[0]);
  const std::string errors = drain(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(peer, "message\n");
  EXPECT_EQ(errors, "stray");
  ::close(out[0]);
  ::close(err[0]);
}

}  // namespace
}  // namespace zorvi::os
