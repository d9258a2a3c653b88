#include "os/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "base/sync/task.h"
#include "os/signals.h"
#include "testkit/console_streams.h"

namespace zorvi::os {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleInput, IsAFileAPipeOrATerminalWhoseSettingsRead) {
  testkit::InputPipe pipe;
  EXPECT_TRUE(check_console_input(pipe.fd()));
  int main_side = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&main_side, &terminal, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(check_console_input(terminal));
  // The other side gone, the terminal hangs up: its settings no longer read.
  ::close(main_side);
  auto hung_up = check_console_input(terminal);
  ASSERT_FALSE(hung_up);
  EXPECT_EQ(hung_up.error(), std::errc::io_error);
  ::close(terminal);
  auto closed = check_console_input(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

TEST(ReadLine, TakesOneLineAndLeavesTheRestInTheDescriptor) {
  testkit::InputPipe pipe;
  pipe.put("first line\r\nsecond");
  EXPECT_EQ(read_line(pipe.fd()).value(), "first line\r\n");
  pipe.close_write();
  // A later reader of the same descriptor still finds what followed the line.
  EXPECT_EQ(read_to_end(pipe.fd()).value(), "second");
}

TEST(ReadLine, EndOfInputGivesWhatWasThereThenEmpty) {
  testkit::InputPipe pipe;
  pipe.put("no line feed");
  pipe.close_write();
  EXPECT_EQ(read_line(pipe.fd()).value(), "no line feed");
  EXPECT_EQ(read_line(pipe.fd()).value(), "");
}

TEST(ReadLine, ReadFailureIsReported) {
  EXPECT_FALSE(read_line(-1).has_value());
  EXPECT_FALSE(read_to_end(-1).has_value());
}

TEST(ReadLine, StopBeforeTheFirstByteTakesNothing) {
  testkit::InputPipe pipe;
  std::promise<bool> cancelled;
  {
    base::Task reader("reader", [&] {
      try {
        (void)read_line(pipe.fd());
        cancelled.set_value(false);
      } catch (const base::Cancelled&) {
        cancelled.set_value(true);
      }
    });
    std::this_thread::sleep_for(20ms);
  }  // dropping the task stops it
  EXPECT_TRUE(cancelled.get_future().get());
  pipe.put("typed later\n");
  EXPECT_EQ(read_line(pipe.fd()).value(), "typed later\n");
}

TEST(ReadToEnd, ReadsEverythingUntilTheWriterCloses) {
  testkit::InputPipe pipe;
  std::string big(200'000, 'x');
  std::thread writer([&] {
    pipe.put(big);
    pipe.close_write();
  });
  auto all = read_to_end(pipe.fd());
  writer.join();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), big.size());
}

TEST(IsTerminal, PseudoTerminalYesPipeNo) {
  testkit::PseudoTerminal pty;
  testkit::InputPipe pipe;
  EXPECT_TRUE(is_terminal(pty.fd()));
  EXPECT_FALSE(is_terminal(pipe.fd()));
  EXPECT_FALSE(is_terminal(-1));
}

TEST(ReadLineWithoutEcho, TerminalDoesNotShowTheAnswerAndGetsItsEchoBack) {
  testkit::PseudoTerminal pty;
  ASSERT_TRUE(pty.echo_on());
  auto answer = std::async(std::launch::async, [&] { return read_line_without_echo(pty.fd()); });
  ASSERT_TRUE(pty.wait_echo(false));
  pty.type("s3cret pass\n");
  EXPECT_EQ(answer.get().value(), "s3cret pass\n");
  EXPECT_TRUE(pty.echo_on());
  const std::string shown = pty.shown();
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_NE(shown.find('\n'), std::string::npos) << "the line end is still shown";
}

TEST(ReadLineWithoutEcho, NotATerminalReadsAPlainLine) {
  testkit::InputPipe pipe;
  pipe.put("from a pipe\nrest");
  EXPECT_EQ(read_line_without_echo(pipe.fd()).value(), "from a pipe\n");
  pipe.close_write();
  EXPECT_EQ(read_to_end(pipe.fd()).value(), "rest");
}

// Ctrl-C typed at the hidden prompt ends the process by SIGINT as usual, but only after the
// terminal has its echo back. The prompt runs in a child whose controlling terminal is the
// pseudo-terminal, so that the terminal itself turns Ctrl-C into SIGINT for it.
TEST(ReadLineWithoutEcho, CtrlCRestoresTheEchoBeforeTheProcessEnds) {
  testkit::PseudoTerminal pty;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) ::_exit(90);
    signal(SIGINT, SIG_DFL);
    (void)read_line_without_echo(pty.fd());
    ::_exit(91);  // the read must not come back
  }
  const bool echo_went_off = pty.wait_echo(false);
  pty.type("half a passw\x03");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(echo_went_off);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(pty.echo_on());
}

// A process that survives the signal (here it ignores SIGTERM) gets the echo back and an
// interrupted read, instead of a prompt that goes on showing what is typed. Whichever thread the
// signal lands on, the read ends.
TEST(ReadLineWithoutEcho, SurvivedSignalEndsTheReadAsInterrupted) {
  testkit::PseudoTerminal pty;
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &previous);
  auto answer = std::async(std::launch::async, [&] { return read_line_without_echo(pty.fd()); });
  ASSERT_TRUE(pty.wait_echo(false));
  ::kill(::getpid(), SIGTERM);
  const bool ended = answer.wait_for(10s) == std::future_status::ready;
  if (!ended) pty.type("\n");  // let the read end so that the test can report
  auto result = answer.get();
  struct sigaction now {};
  sigaction(SIGTERM, &previous, &now);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::interrupted));
  EXPECT_TRUE(pty.echo_on());
  EXPECT_EQ(now.sa_handler, SIG_IGN) << "the disposition before the read is back";
}

}  // namespace
}  // namespace zorvi::os
