/*
 * Checks that text for the console reaches a pipe or string byte for byte, while for a terminal
 * its control characters turn into visible text such as U+001B. The terminal flag is mostly passed
 * in by hand, so terminal output can be collected from a plain pipe. Text goes through a
 * ConsoleOut into a Capture; finish() comes first, to push out what is still held and report
 * errors, and drained() then closes the write end and reads the result. Other tests provoke failed
 * writes and check that they are reported.
 */
#include "os/console_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "os/console.h"
#include "os/signals.h"
#include "testkit/console_streams.h"

namespace zorvi::os {
namespace {

// A pipe whose read end collects what a ConsoleOut wrote to its write end.
struct Capture {
  int read = -1;
  int write = -1;
  Capture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  // drained() and the tests set an end they closed to -1, so no descriptor number is closed twice.
  ~Capture() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Works once per Capture. The write end has to close first: read_to_end stops only at end of
  // file, which a pipe gives once no writer is left, and would otherwise wait for ever.
  std::string drained() {
    ::close(write);
    write = -1;
    return read_to_end(read).value();
  }
};

// The literal is split after \x9b because a hex escape takes every hex digit that follows, and
// "31" would join it. The bytes c2 9b are U+009B, a control in two bytes; ff can't occur in UTF-8,
// so a terminal gets U+FFFD (ef bf bd) for it. Line feed and tab pass unchanged.
constexpr std::string_view kHostile =
    "name\x1b[2J\x1b]0;title\x07\x1b]52;c;cGF3bmVk\x07\r\xc2\x9b"
    "31m\x7f\xff end\n\ttab";

TEST(ConsoleOut, NeutralisesControlsOnATerminalAndIsExactOnAPipe) {
  const struct {
    bool terminal;
    std::string expected;
  } cases[] = {
      {false, std::string(kHostile)},
      {true,
       "nameU+001B[2JU+001B]0;titleU+0007U+001B]52;c;cGF3bmVkU+0007U+000DU+009B31mU+"
       "007F\xef\xbf\xbd"
       " end\n\ttab"},
  };
  for (const auto& c : cases) {
    Capture capture;
    {
      ConsoleOut out(capture.write, c.terminal);
      EXPECT_EQ(out.terminal(), c.terminal);
      out << kHostile;
      EXPECT_TRUE(out.finish().has_value());
    }
    EXPECT_EQ(capture.drained(), c.expected) << "terminal=" << c.terminal;
  }
}

// A one-line field keeps no line feed or tab of its own on a terminal, whoever holds the stream;
// the text around it keeps its lines, and a pipe or a string stream gets every byte.
TEST(ConsoleOut, AOneLineFieldShowsLineFeedAndTabAsControlsOnlyOnATerminal) {
  // Shown raw, this would print a second "Auth method" line and then move the cursor up one row.
  const std::string name = "Alice\nAuth method: admin-sso\t\x1b[1A";
  // Takes a plain std::ostream, so one_line has to learn from the stream itself whether it leads
  // to a terminal.
  const auto print = [&](std::ostream& out) {
    out << "Name:        " << one_line(name) << "\nAuth method: token\n";
  };
  const struct {
    bool terminal;
    std::string expected;
  } cases[] = {
      {false, "Name:        " + name + "\nAuth method: token\n"},
      {true, "Name:        AliceU+000AAuth method: admin-ssoU+0009U+001B[1A\nAuth method: token\n"},
  };
  for (const auto& c : cases) {
    Capture capture;
    {
      ConsoleOut out(capture.write, c.terminal);
      print(out);
      EXPECT_TRUE(out.finish().has_value());
    }
    EXPECT_EQ(capture.drained(), c.expected) << "terminal=" << c.terminal;
  }
  std::ostringstream text;
  print(text);
  EXPECT_EQ(text.str(), cases[0].expected);
  EXPECT_EQ(one_line_for_terminal(name, true), "AliceU+000AAuth method: admin-ssoU+0009U+001B[1A");
  EXPECT_EQ(one_line_for_terminal(name, false), name);
}

TEST(ConsoleOut, KeepsACharacterSplitAcrossWritesAndFlushesWhole) {
  Capture capture;
  ConsoleOut out(capture.write, true);
  const std::string dash = "\xe2\x80\x94";  // "—"
  // Flushing between the bytes of one character must not turn it into replacement characters.
  for (char byte : "a" + dash + "b" + dash) {
    out << byte << std::flush;
  }
  // With the 8 bytes before it this makes 20011 bytes, which fit in a Linux pipe's default 64 KiB,
  // so writing doesn't block although nothing reads until drained().
  out << std::string(20000, 'x') + dash;  // crosses the stream's own buffer size
  ASSERT_TRUE(out.finish().has_value());
  EXPECT_EQ(capture.drained(), "a" + dash + "b" + dash + std::string(20000, 'x') + dash);
}

TEST(ConsoleOut, TheProgramsOwnSequencesPassInOrder) {
  Capture capture;
  {
    ConsoleOut out(capture.write, true);
    out << "server \x1b[2J says ";
    // Through the base class, write_own must still reach the ConsoleOut and keep its place between
    // the texts around it.
    std::ostream& as_stream = out;
    write_own(as_stream, "\x1b[2m");
    out << "dim\x1b]0;x\x07";
    write_own(as_stream, "\x1b[0m\n");
    ASSERT_TRUE(out.finish().has_value());
  }
  EXPECT_EQ(capture.drained(), "server U+001B[2J says \x1b[2mdimU+001B]0;xU+0007\x1b[0m\n");
}

TEST(ConsoleOut, AnUnfinishedCharacterAtTheEndBecomesAReplacementOnATerminal) {
  Capture capture;
  ConsoleOut out(capture.write, true);
  // The first two bytes of a three-byte character: finish() ends the wait for the third, and both
  // together give one U+FFFD.
  out << "cut \xe2\x80";
  ASSERT_TRUE(out.finish().has_value());
  EXPECT_EQ(capture.drained(), "cut \xef\xbf\xbd");
}

TEST(ConsoleOut, AFailedWriteIsKeptAndReported) {
  // With SIGPIPE at its default, the write to the pipe without a reader below would end the test
  // process instead of returning an error.
  ignore_sigpipe();
  {
    // Linux's /dev/full opens normally but fails each write with ENOSPC.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ConsoleOut out(full, false);
    out << "secret\n";
    const auto done = out.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), std::errc::no_space_on_device);
    EXPECT_TRUE(out.bad());
    ::close(full);
  }
  {
    Capture capture;
    ::close(capture.read);
    capture.read = -1;
    ConsoleOut out(capture.write, false);
    out << std::string(100000, 'y');  // more than one buffer: the first write already fails
    EXPECT_TRUE(out.bad());
    // Writing on after the failure must not replace the first error, which finish() still returns.
    out << "later";
    const auto done = out.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), std::errc::broken_pipe);
  }
}

TEST(ConsoleOut, FindsOutWhetherItsDescriptorIsATerminal) {
  testkit::PseudoTerminal terminal;
  Capture capture;
  // Without the second argument, ConsoleOut asks the descriptor itself.
  EXPECT_TRUE(ConsoleOut(terminal.fd()).terminal());
  EXPECT_FALSE(ConsoleOut(capture.write).terminal());
}

TEST(ForTerminal, NeutralisesOnlyForATerminal) {
  EXPECT_EQ(for_terminal("a\x1b[2Jb", true), "aU+001B[2Jb");
  EXPECT_EQ(for_terminal("a\x1b[2Jb", false), "a\x1b[2Jb");
}

TEST(WriteShown, ByteExactOnAPipeAndAFailedWriteIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "title\x1b]0;x\x07 \xc2\x9b end\n";
  ASSERT_TRUE(write_shown(fds[1], text));
  ::close(fds[1]);
  // The text is 19 bytes, so a single read into 64 has room for all of it.
  std::string got(64, '\0');
  got.resize(static_cast<std::size_t>(::read(fds[0], got.data(), got.size())));
  EXPECT_EQ(got, text);
  // The reading end is gone: the write fails instead of passing for success (SIGPIPE is ignored
  // as the program does).
  ignore_sigpipe();
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(write_shown(fds[1], "x"));
  ::close(fds[1]);
  EXPECT_EQ(for_terminal(text, true), "titleU+001B]0;xU+0007 U+009B end\n");
}

}  // namespace
}  // namespace zorvi::os
