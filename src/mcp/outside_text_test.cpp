#include "mcp/outside_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "os/signals.h"

namespace zorvi::mcp {
namespace {

TEST(OutsideText, ByteExactOnAPipeAndAFailedWriteIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "title\x1b]0;x\x07 \xc2\x9b end\n";
  ASSERT_TRUE(write_outside_text(fds[1], text));
  ::close(fds[1]);
  std::string got(64, '\0');
  got.resize(static_cast<std::size_t>(::read(fds[0], got.data(), got.size())));
  EXPECT_EQ(got, text);
  // The reading end is gone: the write fails instead of passing for success (SIGPIPE is ignored
  // as the program does).
  os::ignore_sigpipe();
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(write_outside_text(fds[1], "x"));
  ::close(fds[1]);
  EXPECT_EQ(os::for_terminal(text, true), "titleU+001B]0;xU+0007 U+009B end\n");
}

}  // namespace
}  // namespace zorvi::mcp
