#include "os/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync/task.h"
#include "os/line_settings_posix.h"
#include "os/signals.h"
#include "testkit/child.h"
#include "testkit/console_streams.h"
#include "testkit/temp_home.h"
#include "testkit/unprivileged.h"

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

// A process that survives the signal (a SIGINT that an interrupt watch takes) gets the echo back
// and an interrupted read, instead of a prompt that goes on showing what is typed. Whichever
// thread the signal lands on, the read ends, and the interrupt is counted.
TEST(ReadLineWithoutEcho, SurvivedSignalEndsTheReadAsInterrupted) {
  InterruptWatch watch;
  testkit::PseudoTerminal pty;
  auto answer = std::async(std::launch::async, [&] { return read_line_without_echo(pty.fd()); });
  ASSERT_TRUE(pty.wait_echo(false));
  std::thread([] { ::kill(::getpid(), SIGINT); }).join();
  const bool ended = answer.wait_for(10s) == std::future_status::ready;
  if (!ended) pty.type("\n");  // let the read end so that the test can report
  auto result = answer.get();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::interrupted));
  EXPECT_TRUE(pty.echo_on());
  EXPECT_EQ(watch.count(), 1u);
}

using End = TypedLine::End;

}  // namespace

// How a failed check shows a line.
void PrintTo(const TypedLine& line, std::ostream* out) {
  static constexpr const char* kEnds[] = {"Enter", "Ctrl-C", "end of input"};
  *out << kEnds[static_cast<int>(line.end)] << " \"" << line.text << '"'
       << (line.at_limit ? " (at the limit)" : "");
}

namespace {

// The lines that `keys` keeps, taken out of it.
std::vector<TypedLine> take_all(LineKeys& keys) {
  std::vector<TypedLine> lines;
  while (std::optional<TypedLine> line = keys.take_kept()) lines.push_back(std::move(*line));
  return lines;
}

// Sets whether the terminal `fd` keeps its input at an interrupt (`stty noflsh`).
bool keep_input_at_interrupt(int fd, bool keeps) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return false;
  if (keeps) {
    settings.c_lflag |= NOFLSH;
  } else {
    settings.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
  }
  return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Each line comes in a read of its own, ended by Enter or by Ctrl-C, in the order typed, even when
// all of it waits at once: Ctrl-C takes nothing away that was typed before it, whatever the
// terminal's settings. The settings come back as they were.
TEST(LineKeys, EnterAndCtrlCEndLinesInTheOrderTyped) {
  for (const bool keeps_input : {false, true}) {
    SCOPED_TRACE(keeps_input ? "noflsh" : "flush at an interrupt");
    testkit::PseudoTerminal pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
    if (keeps_input) {
      before.c_lflag |= NOFLSH;
      ASSERT_EQ(::tcsetattr(pty.fd(), TCSANOW, &before), 0);
    }
    {
      auto keys = LineKeys::take(pty.fd());
      ASSERT_TRUE(keys) << keys.error().message();
      pty.type("fix it\n\x03half\x03\n\x04");
      const std::vector<TypedLine> want = {
          {End::Enter, "fix it"}, {End::CtrlC, ""},      {End::CtrlC, "half"},
          {End::Enter, ""},       {End::EndOfInput, ""},
      };
      for (const TypedLine& line : want) EXPECT_EQ((*keys)->read(), line);
      termios during{};
      ::tcgetattr(pty.fd(), &during);
      EXPECT_EQ(during.c_cc[VINTR], _POSIX_VDISABLE);
      EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-Z and Ctrl-\\ still make signals";
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
    EXPECT_EQ(after.c_cc[VEOL], before.c_cc[VEOL]);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
}

// Handing Ctrl-C back to signals takes the lines typed after the last one read: those ended by
// Ctrl-C are counted, the others kept in order, an end of input last. Each Ctrl-C discards the
// lines kept before it, as the terminal drops its input at an interrupt, unless the terminal keeps
// its input then (`noflsh`). A line still being typed stays in the terminal, its keys to be edited
// on; Ctrl-C is an interrupt again.
TEST(LineKeys, HandingCtrlCBackCountsTheOnesTypedAfterTheLastLineAndKeepsTheRest) {
  for (const bool keeps_input : {false, true}) {
    SCOPED_TRACE(keeps_input ? "noflsh" : "flush at an interrupt");
    testkit::PseudoTerminal pty;
    ASSERT_TRUE(keep_input_at_interrupt(pty.fd(), keeps_input));
    auto keys = LineKeys::take(pty.fd());
    ASSERT_TRUE(keys) << keys.error().message();
    pty.type("first\n\x03next\nhalf\x03then\n\x04still typ");
    ASSERT_EQ((*keys)->read(), (TypedLine{End::Enter, "first"}));
    ASSERT_TRUE(pty.wait_holding(std::string_view("\x03next\nhalf\x03then\n").size()));
    EXPECT_EQ((*keys)->hand_ctrl_c_to_signals(), 2u);
    std::vector<TypedLine> want = {{End::Enter, "then"}, {End::EndOfInput, ""}};
    if (keeps_input) want.insert(want.begin(), {End::Enter, "next"});
    EXPECT_EQ(take_all(**keys), want);
    termios now{};
    ::tcgetattr(pty.fd(), &now);
    EXPECT_EQ(now.c_cc[VINTR], '\x03');
    EXPECT_FALSE((*keys)->read()) << "no more lines once Ctrl-C is a signal again";
    keys->reset();
    pty.type("ped\n");
    EXPECT_EQ(pty.next_line(), "still typped\n");
  }
}

// A case of lines kept, then a signal of the terminal's (SIGINT or SIGTSTP): whether the terminal
// keeps its input at an interrupt (`noflsh`) when the lines are taken and when the signal comes,
// whether the terminal sends it (Ctrl-C, Ctrl-Z) or a program does, and whether the lines are then
// discarded.
struct DiscardCase {
  std::string name;
  int signal_number;
  bool keeps_at_taking;
  bool keeps_at_signal;
  bool from_terminal;
  bool discarded;
};

// Waits until the terminal `fd` shows `text` and then holds no line ended: a reader has taken them
// out; false when that does not happen within a generous while.
bool wait_lines_taken(const testkit::PseudoTerminal& pty, std::string_view text) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  std::string shown;
  for (;;) {
    shown += pty.shown();
    int waiting = 0;
    ::ioctl(pty.fd(), FIONREAD, &waiting);
    if (shown.find(text) != std::string::npos && waiting == 0) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Who keeps the lines taken out of the terminal.
enum class Keeper { LineKeys, TakenAsTheyEnd };

// Runs `c` in this process, which must be a child of the test's own: it ends it, with 0 when the
// lines were left as the case says.
[[noreturn]] void discard_case(const DiscardCase& c, Keeper keeper) {
  testkit::PseudoTerminal pty;
  ::setsid();
  if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) ::_exit(90);
  signal(SIGINT, SIG_DFL);  // as at a shell's prompt, even when the tests run in the background
  // Ctrl-Z is handled where this thread waits for it, and only there. This process leads a group
  // with no shell to continue it, so the stop that follows does nothing.
  sigset_t stop_only;
  sigemptyset(&stop_only);
  sigaddset(&stop_only, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &stop_only, nullptr);
  InterruptWatch watch;
  if (!keep_input_at_interrupt(pty.fd(), c.keeps_at_taking)) ::_exit(91);
  std::unique_ptr<LineKeys> keys;
  std::unique_ptr<LinesTypedAhead> ahead;
  if (keeper == Keeper::LineKeys) {
    auto taken = LineKeys::take(pty.fd());
    if (!taken) ::_exit(92);
    keys = std::move(*taken);
    pty.type("first\nsecond\n");
    if (keys->read() != TypedLine{End::Enter, "first"}) ::_exit(93);
    if (!pty.wait_holding(7)) ::_exit(94);
    (void)keys->hand_ctrl_c_to_signals();
  } else {
    auto taking = LinesTypedAhead::start(pty.fd());
    if (!taking) ::_exit(92);
    ahead = std::move(*taking);
    pty.type("second\n");
    if (!wait_lines_taken(pty, "second")) ::_exit(94);
  }
  if (!keep_input_at_interrupt(pty.fd(), c.keeps_at_signal)) ::_exit(95);
  if (c.from_terminal) {
    pty.type(c.signal_number == SIGINT ? "\x03" : "\x1a");
  } else {
    ::kill(::getpid(), c.signal_number);
  }
  if (c.signal_number == SIGINT) {
    (void)watch.wait_past(0);
  } else {
    sigset_t all_but_stop;
    pthread_sigmask(SIG_BLOCK, nullptr, &all_but_stop);
    sigdelset(&all_but_stop, SIGTSTP);
    sigsuspend(&all_but_stop);
  }
  std::vector<std::string> left;
  if (keys) {
    for (const TypedLine& line : take_all(*keys)) left.push_back(line.text + "\n");
  } else {
    left = ahead->take().lines;
  }
  const std::vector<std::string> want = {"second\n"};
  ::_exit(left == (c.discarded ? std::vector<std::string>{} : want) ? 0 : 96);
}

// Lines taken out of the terminal follow its rule while they wait: a Ctrl-C or Ctrl-Z that it
// turns into a signal discards them, as it drops its own input, unless it keeps its input
// (`noflsh`) as that key comes, whatever it did when the lines were taken; a signal that a program
// sends drops nothing. So it is for the lines a line mode took as it ended, and for those taken
// as they ended while nothing read the terminal. Each case runs in a child whose controlling
// terminal is the pseudo-terminal, so that the terminal itself sends the signal.
TEST(TypedAheadLines, ACtrlCThatTheTerminalSendsDiscardsThemUnlessItKeepsItsInput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<DiscardCase> cases = {
      {"flush", SIGINT, false, false, true, true},
      {"noflsh", SIGINT, true, true, true, false},
      {"noflsh turned off before the Ctrl-C", SIGINT, true, false, true, true},
      {"noflsh turned on before the Ctrl-C", SIGINT, false, true, true, false},
      {"a SIGINT from a program", SIGINT, false, false, false, false},
      {"Ctrl-Z", SIGTSTP, false, false, true, true},
      {"Ctrl-Z under noflsh", SIGTSTP, true, true, true, false},
      {"a SIGTSTP from a program", SIGTSTP, false, false, false, false},
  };
  for (const Keeper keeper : {Keeper::LineKeys, Keeper::TakenAsTheyEnd}) {
    for (const DiscardCase& c : cases) {
      SCOPED_TRACE(c.name + (keeper == Keeper::LineKeys ? ", a line mode's" : ", as they end"));
      EXPECT_EXIT(discard_case(c, keeper), ::testing::ExitedWithCode(0), "");
    }
  }
}

// Whether a thread of this process has the name `name`.
bool thread_runs(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string named;
    if (std::getline(comm, named) && named == name) return true;
  }
  return false;
}

// A terminal that hangs up (its other side closed) reads as an end for ever: the taking of lines
// ends by itself at once, with one end of input, never a stream of empty lines that takes a core
// and grows without bound.
TEST(TypedAheadLines, AHangUpEndsTheTakingWithOneEndOfInput) {
  int main_side = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&main_side, &terminal, nullptr, nullptr, nullptr), 0);
  auto ahead = LinesTypedAhead::start(terminal);
  ASSERT_TRUE(ahead) << ahead.error().message();
  bool runs = false;
  for (int i = 0; i < 1000 && !runs; ++i) {
    runs = thread_runs("zorvi-lines");
    if (!runs) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(runs);
  ::close(main_side);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = !thread_runs("zorvi-lines");
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the taking goes on after the hang-up";
  EXPECT_EQ((*ahead)->take().lines, std::vector<std::string>{""});
  ::close(terminal);
}

// A person's own line ends (`stty eol`, `stty eol2`) keep ending lines while Ctrl-C is a key, as
// Enter does, and are no part of the line: Ctrl-C takes the slot they left free. With both taken,
// Ctrl-C takes eol's, as it must end lines, and eol2 goes on ending them. So it is for lines read
// and for lines taken out of the terminal as Ctrl-C is handed back. Their settings come back as
// they were.
TEST(LineKeys, ThePersonsOwnLineEndsKeepEndingLines) {
  struct Case {
    std::string name;
    cc_t eol;
    cc_t eol2;
    std::string typed;
    std::vector<TypedLine> want;
  };
  const std::vector<Case> cases = {
      {"none",
       _POSIX_VDISABLE,
       _POSIX_VDISABLE,
       "one\x03two\n",
       {{End::CtrlC, "one"}, {End::Enter, "two"}}},
      {"eol",
       '\x18',
       _POSIX_VDISABLE,
       "one\x18two\x03three\n",
       {{End::Enter, "one"}, {End::CtrlC, "two"}, {End::Enter, "three"}}},
      {"eol2",
       _POSIX_VDISABLE,
       '@',
       "one@two\x03three\n",
       {{End::Enter, "one"}, {End::CtrlC, "two"}, {End::Enter, "three"}}},
      {"both",
       '@',
       '#',
       "one#two\x03three@four\n",
       {{End::Enter, "one"}, {End::CtrlC, "two"}, {End::Enter, "three@four"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::PseudoTerminal pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
    before.c_cc[VEOL] = c.eol;
    before.c_cc[VEOL2] = c.eol2;
    ASSERT_EQ(::tcsetattr(pty.fd(), TCSANOW, &before), 0);
    {
      auto keys = LineKeys::take(pty.fd());
      ASSERT_TRUE(keys) << keys.error().message();
      // A last line that every way of reading ends, so that fewer lines than wanted show.
      pty.type(c.typed + "end\n");
      std::vector<TypedLine> lines;
      for (std::size_t i = 0; i <= c.want.size(); ++i) {
        auto line = (*keys)->read();
        ASSERT_TRUE(line);
        if (line->text == "end") break;
        lines.push_back(std::move(*line));
      }
      EXPECT_EQ(lines, c.want);
      // The last line the person's own ends, waiting as Ctrl-C is handed back.
      std::string last = c.typed.substr(c.typed.rfind('\x03') + 1);
      last.back() = static_cast<char>(c.eol2 != _POSIX_VDISABLE  ? c.eol2
                                      : c.eol != _POSIX_VDISABLE ? c.eol
                                                                 : '\n');
      pty.type(last);
      ASSERT_TRUE(pty.wait_holding(last.size()));
      EXPECT_EQ((*keys)->hand_ctrl_c_to_signals(), 0u);
      EXPECT_EQ(take_all(**keys), std::vector<TypedLine>{c.want.back()});
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
    EXPECT_EQ(after.c_cc[VEOL], c.eol);
    EXPECT_EQ(after.c_cc[VEOL2], c.eol2);
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
  }
}

// A line longer than the terminal holds arrives cut at its limit and says so; the cut never
// leaves a part of a character.
TEST(LineKeys, ALineCutAtTheTerminalsLimitSaysSo) {
  struct Case {
    std::string name;
    std::string typed;
    std::string text;
  };
  const std::string full(kTerminalLineLimit, 'x');
  const std::string before_last(kTerminalLineLimit - 1, 'x');
  const std::vector<Case> cases = {
      {"ASCII", std::string(5000, 'x'), full},
      {"a two-byte character cut", before_last + "\u00e9" + std::string(900, 'y'), before_last},
      {"a four-byte character cut", std::string(kTerminalLineLimit - 2, 'x') + "\U0001F600",
       std::string(kTerminalLineLimit - 2, 'x')},
      {"a character ending at the limit", before_last.substr(1) + "\u00e9zz",
       before_last.substr(1) + "\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::PseudoTerminal pty;
    auto keys = LineKeys::take(pty.fd());
    ASSERT_TRUE(keys) << keys.error().message();
    // Typed in pieces, as the terminal takes no more than it has room for at once.
    for (std::size_t at = 0; at < c.typed.size(); at += 1000) pty.type(c.typed.substr(at, 1000));
    pty.type("\n");
    auto line = (*keys)->read();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->end, End::Enter);
    EXPECT_TRUE(line->at_limit);
    EXPECT_EQ(line->text, c.text);
  }
  testkit::PseudoTerminal pty;
  auto keys = LineKeys::take(pty.fd());
  ASSERT_TRUE(keys);
  pty.type(std::string(kTerminalLineLimit - 1, 'x') + "\n");
  EXPECT_FALSE((*keys)->read()->at_limit);
  EXPECT_EQ(line_cut_note(4095),
            "Line cut to its first 4095 bytes: the terminal keeps at most 4095 bytes of a line.");
}

// A SIGINT that an interrupt watch takes (one sent to the program, as Ctrl-C no longer makes one)
// is counted and leaves Ctrl-C a key; the lines read on.
TEST(LineKeys, ASigintTheWatchTakesLeavesCtrlCAKey) {
  InterruptWatch watch;
  testkit::PseudoTerminal pty;
  auto keys = LineKeys::take(pty.fd());
  ASSERT_TRUE(keys);
  ::raise(SIGINT);
  EXPECT_EQ(watch.count(), 1u);
  termios now{};
  ::tcgetattr(pty.fd(), &now);
  EXPECT_EQ(now.c_cc[VINTR], _POSIX_VDISABLE);
  pty.type("on\x03");
  EXPECT_EQ((*keys)->read(), (TypedLine{End::CtrlC, "on"}));
}

// A shell that stops the program at Ctrl-Z puts its own settings in place, Ctrl-C an interrupt
// among them; continued, the program has Ctrl-C as a key of its lines again as it waits for the
// next one. Once the lines are over, a continue changes nothing.
TEST(LineKeys, ContinuedAfterAStopCtrlCIsAKeyAgain) {
  testkit::PseudoTerminal pty;
  termios shells{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &shells), 0);
  {
    auto keys = LineKeys::take(pty.fd());
    ASSERT_TRUE(keys);
    ASSERT_EQ(::tcsetattr(pty.fd(), TCSANOW, &shells), 0);  // the shell's, while stopped
    auto line = std::async(std::launch::async, [&] { return (*keys)->read(); });
    ::raise(SIGCONT);
    const bool key_again = pty.wait_interrupt_key(false);
    pty.type("go on\x03");
    if (!key_again) pty.type("\n");  // a line the read ends with either way
    EXPECT_TRUE(key_again);
    EXPECT_EQ(line.get(), (TypedLine{End::CtrlC, "go on"}));
  }
  ::raise(SIGCONT);
  termios after{};
  ::tcgetattr(pty.fd(), &after);
  EXPECT_EQ(after.c_cc[VINTR], shells.c_cc[VINTR]);
}

// A continue that comes, on another thread, as the lines end: the saved settings come last, or
// the terminal would be left with Ctrl-C no interrupt, and the next read would take that for the
// person's settings. Only the reader puts the read's settings back, and never once they are over.
TEST(LineKeys, AContinueAsTheLinesEndLeavesTheSavedSettingsLast) {
  testkit::PseudoTerminal pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
  auto keys = LineKeys::take(pty.fd());
  ASSERT_TRUE(keys);
  std::thread continued([] { ::raise(SIGCONT); });  // handled on that thread
  continued.join();
  (void)(*keys)->hand_ctrl_c_to_signals();
  EXPECT_FALSE((*keys)->read());
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
  EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
  EXPECT_EQ(after.c_cc[VEOL], before.c_cc[VEOL]);
}

// Makes this process, a child of the test's own, a program on the terminal `pty` as at a shell's
// prompt: the terminal sends it its signals. Ends it with 90 when that cannot be.
void own_terminal(const testkit::PseudoTerminal& pty) {
  ::setsid();
  if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) ::_exit(90);
  signal(SIGINT, SIG_DFL);
}

// A Ctrl-C typed just before the lines' mode comes on, the line after it typed with it: the
// terminal sends SIGINT, which here no thread takes until the mode is on (every thread blocks it:
// a handler that runs late). It is counted as the mode comes on, before any line is read, so the
// line after it is never taken for one typed before it.
TEST(LineKeys, ASigintTheTerminalSentBeforeTheModeCountsBeforeTheFirstLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::PseudoTerminal pty;
  EXPECT_EXIT(
      {
        own_terminal(pty);
        sigset_t interrupt_only;
        sigemptyset(&interrupt_only);
        sigaddset(&interrupt_only, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt_only, nullptr);  // the watch's thread too
        InterruptWatch watch;
        // The terminal has dropped what came before the Ctrl-C: it has sent the signal.
        if (!pty.type_until_pending("half typed\x03", SIGINT)) ::_exit(95);
        pty.type("say hello\n");
        auto keys = LineKeys::take(pty.fd());
        if (!keys) ::_exit(91);
        if (watch.count() != 1) ::_exit(92);
        if ((*keys)->read() != TypedLine{End::Enter, "say hello"}) ::_exit(93);
        ::_exit(watch.count() == 1 ? 0 : 94);
      },
      ::testing::ExitedWithCode(0), "");
}

testkit::PseudoTerminal* typing_terminal = nullptr;
std::atomic<bool> ctrl_c_typed{false};

// Handing Ctrl-C back, a Ctrl-C lands between finding a line that waits and reading it: the
// terminal sends SIGINT and drops that line. The hand-back ends without waiting for a key the
// person did not press for it, and keeps nothing (the line was dropped).
TEST(LineKeys, HandingCtrlCBackNeverWaitsForAKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::PseudoTerminal pty;
  EXPECT_EXIT(
      {
        own_terminal(pty);
        InterruptWatch watch;
        auto keys = LineKeys::take(pty.fd());
        if (!keys) ::_exit(91);
        pty.type("first\nsecond\n");
        if ((*keys)->read() != TypedLine{End::Enter, "first"}) ::_exit(92);
        if (!pty.wait_holding(7)) ::_exit(93);
        typing_terminal = &pty;
        posix::before_taking_a_waiting_line.store(+[] {
          if (ctrl_c_typed.exchange(true)) return;
          typing_terminal->type("\x03");
          int waiting = 1;
          while (::ioctl(typing_terminal->fd(), FIONREAD, &waiting) == 0 && waiting > 0) {
            std::this_thread::sleep_for(1ms);
          }
        });
        auto handed =
            std::async(std::launch::async, [&] { return (*keys)->hand_ctrl_c_to_signals(); });
        const bool returned = handed.wait_for(30s) == std::future_status::ready;
        if (!returned) pty.type("third\n");  // the key it waits for
        const std::uint64_t counted = handed.get();
        posix::before_taking_a_waiting_line.store(nullptr);
        if (!returned) ::_exit(94);
        if (counted != 0 || (*keys)->take_kept()) ::_exit(95);
        (void)watch.wait_past(0);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A key that makes the terminal send a signal (Ctrl-C or Ctrl-Z), typed as Ctrl-C is handed back
// once a line waiting has been taken out: whether the terminal keeps its input then (`noflsh`),
// and whether the program runs as a user who cannot open the terminal by its name.
struct HandBackCase {
  std::string name;
  char key;
  bool keeps_input;
  bool other_user;
};

struct HandBackPause {
  testkit::PseudoTerminal* pty = nullptr;
  char key = 0;
  InterruptWatch* watch = nullptr;
  int pauses = 0;
  int flags_seen = -1;  // those of the description shared with the test, as the key came
};
HandBackPause hand_back_pause;

// Before the hand-back's second read: the key comes once its first line is out. At Ctrl-Z the
// shared description's flags are cleared, as a shell does with its own while the program is
// stopped. Returns once the program has taken the signal.
void type_during_hand_back() {
  HandBackPause& p = hand_back_pause;
  if (++p.pauses != 2) return;
  p.flags_seen = ::fcntl(p.pty->fd(), F_GETFL);
  p.pty->type(std::string(1, p.key));
  if (p.key == '\x03') {
    (void)p.watch->wait_past(0);
  } else {
    // Every other thread blocks SIGTSTP: it is taken here.
    sigset_t all_but_stop;
    pthread_sigmask(SIG_BLOCK, nullptr, &all_but_stop);
    sigdelset(&all_but_stop, SIGTSTP);
    sigsuspend(&all_but_stop);
    ::fcntl(p.pty->fd(), F_SETFL, p.flags_seen & ~O_NONBLOCK);
  }
}

// Runs `c` in this process, a child of the test's own, with the terminal `pty` as its controlling
// terminal; "" when it went as it should, else what went wrong.
std::string hand_back_case(testkit::PseudoTerminal& pty, const HandBackCase& c) {
  ::setsid();
  if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) return "the terminal is not the controlling one";
  signal(SIGINT, SIG_DFL);
  // This process leads a group with no shell to continue it, so the stop after Ctrl-Z does
  // nothing.
  sigset_t stop_only;
  sigemptyset(&stop_only);
  sigaddset(&stop_only, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &stop_only, nullptr);
  InterruptWatch watch;
  if (!keep_input_at_interrupt(pty.fd(), c.keeps_input)) return "noflsh not set";
  const int shared_flags = ::fcntl(pty.fd(), F_GETFL);
  auto keys = LineKeys::take(pty.fd());
  if (!keys) return "not taken: " + keys.error().message();
  pty.type("first\nsecond\nthird\n");
  if ((*keys)->read() != TypedLine{End::Enter, "first"}) return "the first line is not read";
  if (!pty.wait_holding(std::string_view("second\nthird\n").size())) return "no lines wait";
  hand_back_pause = HandBackPause{};
  hand_back_pause.pty = &pty;
  hand_back_pause.key = c.key;
  hand_back_pause.watch = &watch;
  posix::before_taking_a_waiting_line.store(type_during_hand_back);
  auto handed = std::async(std::launch::async, [&] { return (*keys)->hand_ctrl_c_to_signals(); });
  const bool returned = handed.wait_for(30s) == std::future_status::ready;
  if (!returned) pty.type("\x04");  // an end of input ends the hand-back, if it waits
  const std::uint64_t counted = handed.get();
  posix::before_taking_a_waiting_line.store(nullptr);
  std::string wrong;
  if (!returned) wrong += "the hand-back waited for a key; ";
  if (hand_back_pause.flags_seen != shared_flags)
    wrong += "the shared description's flags changed; ";
  std::vector<TypedLine> kept = take_all(**keys);
  if (!returned && !kept.empty() && kept.back().end == End::EndOfInput) kept.pop_back();
  const std::vector<TypedLine> want =
      c.keeps_input ? std::vector<TypedLine>{{End::Enter, "second"}, {End::Enter, "third"}}
                    : std::vector<TypedLine>{};
  if (kept != want) wrong += "kept " + ::testing::PrintToString(kept) + "; ";
  if (counted != 0 || watch.count() != (c.key == '\x03' ? 1u : 0u)) wrong += "miscounted; ";
  return wrong;
}

// A Ctrl-C or Ctrl-Z typed as Ctrl-C is handed back, after a line was taken out of the terminal:
// the terminal drops what still waits and the line taken goes too, unless the terminal keeps its
// input (`noflsh`); the hand-back waits for no key, whatever a shell does to the description it
// shares with the program meanwhile, and sets no flag of that description. As the terminal's owner
// and as a user who cannot open it by its name (as after `su`), who reaches it as the controlling
// terminal. Each case runs in a child whose controlling terminal is the pseudo-terminal, so that
// the terminal itself sends the signal.
TEST(LineKeys, ACtrlCOrCtrlZDuringTheHandBackDropsTheLinesAsTheTerminalDoes) {
  const std::vector<HandBackCase> cases = {
      {"Ctrl-C", '\x03', false, false},
      {"Ctrl-C under noflsh", '\x03', true, false},
      {"Ctrl-Z", '\x1a', false, false},
      {"Ctrl-Z under noflsh", '\x1a', true, false},
      {"Ctrl-C as another user", '\x03', false, true},
      {"Ctrl-Z under noflsh as another user", '\x1a', true, true},
  };
  for (const HandBackCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::PseudoTerminal pty;
    testkit::TempDir tree;
    std::string outcome;
    if (c.other_user) {
      // The terminal stays root's alone; as another user than root the case runs as is.
      if (::geteuid() == 0) {
        ASSERT_EQ(::fchmod(pty.fd(), 0600), 0);
      }
      outcome = testkit::run_unprivileged(tree.path(), [&] { return hand_back_case(pty, c); });
    } else {
      outcome = testkit::run_in_child([&] { return hand_back_case(pty, c); });
    }
    EXPECT_EQ(outcome, "");
  }
}

// A terminal that the program cannot open again (not by its name, as it is another user's, nor as
// its controlling terminal) is not taken: no line mode whose hand-back could wait. Its settings
// stay as they were.
TEST(LineKeys, ATerminalThatCannotBeOpenedAgainIsNotTaken) {
  testkit::PseudoTerminal pty;
  testkit::TempDir tree;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
  // Root's alone for nobody; closed to its owner too when the test runs as another user.
  ASSERT_EQ(::fchmod(pty.fd(), ::geteuid() == 0 ? 0600 : 0), 0);
  const std::string outcome = testkit::run_unprivileged(tree.path(), [&]() -> std::string {
    auto keys = LineKeys::take(pty.fd());
    if (keys) return "taken";
    return keys.error() == std::errc::permission_denied ? "" : keys.error().message();
  });
  EXPECT_EQ(outcome, "");
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
  EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
}

// Ctrl-\\ still ends the program by SIGQUIT, and the terminal has its interrupt key back first.
// The reader runs in a child whose controlling terminal is the pseudo-terminal, so that the
// terminal itself sends the signal; it tells on a pipe that it read the line Ctrl-C ended.
TEST(LineKeys, AnEndingSignalPutsTheSettingsBackBeforeTheProgramEnds) {
  testkit::PseudoTerminal pty;
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(told[0]);
    ::setsid();
    if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) ::_exit(90);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGQUIT, SIG_DFL);
    auto keys = LineKeys::take(pty.fd());
    if (!keys) ::_exit(91);
    if ((*keys)->read() != TypedLine{End::CtrlC, "half"}) ::_exit(92);
    if (::write(told[1], "r", 1) != 1) ::_exit(93);
    (void)(*keys)->read();
    ::_exit(94);  // the read must not come back
  }
  ::close(told[1]);
  const bool taken = pty.wait_interrupt_key(false);
  pty.type("half\x03");
  char got = 0;
  const bool read = ::read(told[0], &got, 1) == 1;
  ::close(told[0]);
  pty.type("\x1c");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_TRUE(read);
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  termios now{};
  ::tcgetattr(pty.fd(), &now);
  EXPECT_EQ(now.c_cc[VINTR], '\x03');
}

}  // namespace
}  // namespace zorvi::os
