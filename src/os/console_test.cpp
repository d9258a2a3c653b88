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

namespace zorvi::os {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_write();
    ::close(read);
  }
  void put(std::string_view text) const {
    ASSERT_EQ(::write(write, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// A pseudo-terminal: the test types into `master`; the code under test reads `slave`.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("pty");
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  void type(std::string_view text) const {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  bool echo_on() const {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until the terminal's echo is `on`; false after a generous while.
  bool wait_echo(bool on) const {
    for (int i = 0; i < 2000; ++i) {
      if (echo_on() == on) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // What the terminal showed so far (the master side's pending output).
  std::string shown() const {
    std::string out;
    char buffer[256];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

TEST(ReadLine, TakesOneLineAndLeavesTheRestInTheDescriptor) {
  Pipe pipe;
  pipe.put("first line\r\nsecond");
  EXPECT_EQ(read_line(pipe.read).value(), "first line\r\n");
  pipe.close_write();
  // A later reader of the same descriptor still finds what followed the line.
  EXPECT_EQ(read_to_end(pipe.read).value(), "second");
}

TEST(ReadLine, EndOfInputGivesWhatWasThereThenEmpty) {
  Pipe pipe;
  pipe.put("no line feed");
  pipe.close_write();
  EXPECT_EQ(read_line(pipe.read).value(), "no line feed");
  EXPECT_EQ(read_line(pipe.read).value(), "");
}

TEST(ReadLine, ReadFailureIsReported) {
  EXPECT_FALSE(read_line(-1).has_value());
  EXPECT_FALSE(read_to_end(-1).has_value());
}

TEST(ReadLine, StopBeforeTheFirstByteTakesNothing) {
  Pipe pipe;
  std::promise<bool> cancelled;
  {
    base::Task reader("reader", [&] {
      try {
        (void)read_line(pipe.read);
        cancelled.set_value(false);
      } catch (const base::Cancelled&) {
        cancelled.set_value(true);
      }
    });
    std::this_thread::sleep_for(20ms);
  }  // dropping the task stops it
  EXPECT_TRUE(cancelled.get_future().get());
  pipe.put("typed later\n");
  EXPECT_EQ(read_line(pipe.read).value(), "typed later\n");
}

TEST(ReadToEnd, ReadsEverythingUntilTheWriterCloses) {
  Pipe pipe;
  std::string big(200'000, 'x');
  std::thread writer([&] {
    pipe.put(big);
    pipe.close_write();
  });
  auto all = read_to_end(pipe.read);
  writer.join();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), big.size());
}

TEST(IsTerminal, PseudoTerminalYesPipeNo) {
  Pty pty;
  Pipe pipe;
  EXPECT_TRUE(is_terminal(pty.slave));
  EXPECT_FALSE(is_terminal(pipe.read));
  EXPECT_FALSE(is_terminal(-1));
}

TEST(ReadLineWithoutEcho, TerminalDoesNotShowTheAnswerAndGetsItsEchoBack) {
  Pty pty;
  ASSERT_TRUE(pty.echo_on());
  auto answer = std::async(std::launch::async, [&] { return read_line_without_echo(pty.slave); });
  ASSERT_TRUE(pty.wait_echo(false));
  pty.type("s3cret pass\n");
  EXPECT_EQ(answer.get().value(), "s3cret pass\n");
  EXPECT_TRUE(pty.echo_on());
  const std::string shown = pty.shown();
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_NE(shown.find('\n'), std::string::npos) << "the line end is still shown";
}

TEST(ReadLineWithoutEcho, NotATerminalReadsAPlainLine) {
  Pipe pipe;
  pipe.put("from a pipe\nrest");
  EXPECT_EQ(read_line_without_echo(pipe.read).value(), "from a pipe\n");
  pipe.close_write();
  EXPECT_EQ(read_to_end(pipe.read).value(), "rest");
}

// Ctrl-C typed at the hidden prompt ends the process by SIGINT as usual, but only after the
// terminal has its echo back. The prompt runs in a child whose controlling terminal is the
// pseudo-terminal, so that the terminal itself turns Ctrl-C into SIGINT for it.
TEST(ReadLineWithoutEcho, CtrlCRestoresTheEchoBeforeTheProcessEnds) {
  Pty pty;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    if (::ioctl(pty.slave, TIOCSCTTY, 0) != 0) ::_exit(90);
    signal(SIGINT, SIG_DFL);
    (void)read_line_without_echo(pty.slave);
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
  Pty pty;
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &previous);
  auto answer = std::async(std::launch::async, [&] { return read_line_without_echo(pty.slave); });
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
