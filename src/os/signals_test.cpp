#include "os/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "os/ending_signals_posix.h"
#include "os/process.h"
#include "os/terminal.h"
#include "testkit/child.h"
#include "testkit/console_streams.h"
#include "testkit/process_groups.h"

namespace zorvi::os {
namespace {

using namespace std::chrono_literals;

// The program of an ending test is a run of this test program. Its threads tell each other where
// they are by a byte on a pipe; the hooks, plain functions, reach them here.
int deferred_beats[2] = {-1, -1};  // a handler left the ending to an open window
int backstop_beats[2] = {-1, -1};  // the backstop came
int taker_beats[2] = {-1, -1};     // the taker is ready, then a handler returned on it
pthread_t taker;

// Where an ending test's program leaves, for its test, when the ending signal was sent and which
// child it spawned: files named by the test's process.
std::filesystem::path record_of(int test_process, std::string_view what) {
  return std::filesystem::temp_directory_path() /
         ("zorvi-ending-" + std::to_string(test_process) + "-" + std::string(what));
}

std::chrono::nanoseconds monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // one clock for the program and its test
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// For the test, once its program has ended (`ended`): the program ended within 2 s of the ending
// signal it recorded. The record goes.
void expect_ended_within_2s_of_its_signal(std::chrono::nanoseconds ended) {
  const std::filesystem::path signal_file = record_of(::getpid(), "signal");
  std::int64_t signalled = 0;
  EXPECT_TRUE(std::ifstream(signal_file) >> signalled);
  std::filesystem::remove(signal_file);
  EXPECT_LT(ended - std::chrono::nanoseconds(signalled), std::chrono::seconds(2));
}

// For the test: the child its program recorded, if it recorded one. The record goes.
std::optional<int> recorded_child() {
  const std::filesystem::path child_file = record_of(::getpid(), "child");
  int child = 0;
  if (!(std::ifstream(child_file) >> child)) return std::nullopt;
  std::filesystem::remove(child_file);
  return child;
}

// Writes `number` and a line feed to `file`. Async-signal-safe.
void record(const std::filesystem::path& file, std::int64_t number) {
  std::array<char, 32> text{};
  char* end = std::to_chars(text.data(), text.data() + text.size() - 1, number).ptr;
  *end++ = '\n';
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::_Exit(9);
  [[maybe_unused]] const ssize_t n =
      ::write(fd, text.data(), static_cast<std::size_t>(end - text.data()));
  ::close(fd);
}

std::filesystem::path signal_record;  // the program's, set by prepare_ending
std::filesystem::path child_record;

// Sends SIGTERM to the taker, noting when.
void send_the_ending() {
  record(signal_record, monotonic_now().count());
  ::pthread_kill(taker, SIGTERM);
}

// Waits until thread `tid` of this process sleeps in the system call `number` (a conclusive sign:
// "running" while it runs).
void await_asleep_in(pid_t tid, long number) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    std::ifstream in(file);
    long now = -1;
    if (in >> now && now == number) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Sets up the program of an ending test: a watchdog, so that a program that does not end fails
// its test, and a thread of its own for the signals to land on. It takes the ending signal the test
// sends it and the backstop's SIGALRM (every other thread blocks that one), each only while it
// waits for them, so that it tells of every handler that returned on it.
void prepare_ending(std::chrono::milliseconds most_deferred) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the threads started from here on too
  testkit::end_if_hung(20s, 4);
  install_ending_signal_handlers();
  signal_record = record_of(::getppid(), "signal");
  child_record = record_of(::getppid(), "child");
  for (int* p : {deferred_beats, backstop_beats, taker_beats}) {
    if (::pipe(p) != 0) std::_Exit(5);
  }
  posix::ending_signal_hooks.most_deferred = most_deferred;
  posix::ending_signal_hooks.defers_ending = [] { testkit::send_byte(deferred_beats[1]); };
  posix::ending_signal_hooks.backstop = [] { testkit::send_byte(backstop_beats[1]); };
  std::thread taking([] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    testkit::send_byte(taker_beats[1]);
    sigset_t none;
    sigemptyset(&none);
    for (;;) {
      ::sigsuspend(&none);
      testkit::send_byte(taker_beats[1]);
    }
  });
  taker = taking.native_handle();
  taking.detach();
  testkit::await_byte(taker_beats[0]);
}

// Sends SIGTERM to the taker while a window is open, and waits until its handler has left the
// ending to the window and returned.
void end_during_a_window() {
  send_the_ending();
  testkit::await_byte(deferred_beats[0]);
  testkit::await_byte(taker_beats[0]);
}

// Waits until the backstop has come and gone back: it did not end the program.
void await_the_backstop() {
  testkit::await_byte(backstop_beats[0]);
  testkit::await_byte(taker_beats[0]);
}

constexpr std::string_view kModesOff = "\x1b[0m\x1b[?25h";

// As a holder: the terminal `fd` held and its settings changed, in a window, as a screen takes it.
std::unique_ptr<ConsoleHold> hold_changed(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) std::_Exit(6);
  ConsoleHold::Undo undo;
  undo.out_fd = fd;
  undo.leave = kModesOff;
  const EndingWindow switching;
  auto hold = std::make_unique<ConsoleHold>(ConsoleHolder::Screen, fd, saved, undo);
  termios changed = saved;
  changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  if (::tcsetattr(fd, TCSANOW, &changed) != 0) std::_Exit(7);
  return hold;
}

int open_console(const char* terminal) {
  const int fd = ::open(terminal, O_RDWR | O_NOCTTY);
  if (fd < 0) std::_Exit(8);
  return fd;
}

// --- The programs, each ending by SIGTERM in a pause of its own ----------------------------------

// The ending signal comes while the console is held: whatever the terminal's output does then.
void end_while_held(const char* terminal) {
  prepare_ending(1000ms);
  const auto hold = hold_changed(open_console(terminal));
  send_the_ending();
  for (;;) ::pause();
}

// The ending signal comes while another thread's write waits for the terminal's output, begun once
// the settings are back and before the ending writes its own bytes.
void end_while_another_write_waits(const char* terminal) {
  prepare_ending(1000ms);
  static int fd = -1;
  static int go[2] = {-1, -1};
  static int ready[2] = {-1, -1};
  static pid_t writer = 0;
  fd = open_console(terminal);
  if (::pipe(go) != 0 || ::pipe(ready) != 0) std::_Exit(5);
  std::thread([] {
    writer = static_cast<pid_t>(::gettid());
    testkit::send_byte(ready[1]);
    testkit::await_byte(go[0]);
    const std::string lots(1 << 20, 'x');
    [[maybe_unused]] const ssize_t n = ::write(fd, lots.data(), lots.size());
  }).detach();
  testkit::await_byte(ready[0]);
  const auto hold = hold_changed(fd);
  posix::ending_signal_hooks.leaving = [] {
    testkit::send_byte(go[1]);
    await_asleep_in(writer, SYS_write);
  };
  send_the_ending();
  for (;;) ::pause();
}

// The ending signal comes while the holder gives the console back, before the settings are back
// (and before the give-back waits for the terminal's output, if it does).
void end_during_the_give_back(const char* terminal) {
  prepare_ending(100ms);
  const int fd = open_console(terminal);
  auto hold = hold_changed(fd);
  posix::ending_signal_hooks.putting_back = [] { end_during_a_window(); };
  hold.reset();
  std::_Exit(3);  // not reached: the give-back ends the program as it closes
}

// The ending signal comes while the holder gives the console back, which then does not get its
// settings back before the backstop (a `tcsetattr` held up).
void end_during_a_give_back_past_the_backstop(const char* terminal) {
  prepare_ending(100ms);
  auto hold = hold_changed(open_console(terminal));
  posix::ending_signal_hooks.putting_back = [] {
    if (::pthread_equal(::pthread_self(), taker) != 0) return;
    end_during_a_window();
    for (;;) ::pause();
  };
  hold.reset();
  std::_Exit(3);  // not reached: the backstop ends the program
}

// The ending signal comes while the console is held and a child is being spawned, right after
// the child started (its group noted for the test), the spawn not returned yet; the spawn then goes
// on, or never returns.
template <bool kReturns>
void end_during_a_spawn(const char* terminal) {
  prepare_ending(1000ms);
  const auto hold = hold_changed(open_console(terminal));
  posix::ending_signal_hooks.spawned = [](int pid) {
    record(child_record, ::getpgid(pid));
    send_the_ending();
    if (!kReturns) {
      for (;;) ::pause();
    }
  };
  ProcessSpec spec;
  spec.argv = shell_argv("sleep 997");
  auto child = Process::spawn(spec);
  for (;;) ::pause();  // the ending may come after the spawn
}

// The ending signal comes before the spawn of a child, which never returns (an exec on a hung
// mount).
void end_before_a_spawn_that_does_not_return(const char* terminal) {
  prepare_ending(1000ms);
  const auto hold = hold_changed(open_console(terminal));
  posix::ending_signal_hooks.spawning = [] {
    send_the_ending();
    for (;;) ::pause();
  };
  ProcessSpec spec;
  spec.argv = shell_argv("sleep 997");
  auto child = Process::spawn(spec);
  std::_Exit(3);  // not reached
}

// The ending signal comes while a holder changes the console; the backstop then comes while the
// switch's own end of the program puts the console back.
void end_with_the_backstop_in_the_last_windows_ending(const char* terminal) {
  prepare_ending(100ms);
  const int fd = open_console(terminal);
  posix::ending_signal_hooks.in_switch = [] { end_during_a_window(); };
  posix::ending_signal_hooks.putting_back = [] {
    // Should the backstop come before the switch is done, it ends the program itself, here.
    if (::pthread_equal(::pthread_self(), taker) == 0) await_the_backstop();
  };
  const auto hold = hold_changed(fd);
  std::_Exit(3);  // not reached: the switch ends the program as it closes
}

struct ConsoleEnding {
  const char* name;
  bool (*stall)(const testkit::PseudoTerminal& pty);  // the terminal's output, before the program
  void (*program)(const char* terminal);
  friend void PrintTo(const ConsoleEnding& ending, std::ostream* out) { *out << ending.name; }
};

class AnEndingSignal : public ::testing::TestWithParam<ConsoleEnding> {};

// The program ends by the signal within 2 s, without waiting for the terminal, with the settings it
// found, and nothing it started runs on.
TEST_P(AnEndingSignal, EndsTheProgramWithTheConsolePutBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::remove(record_of(::getpid(), "child"));
  testkit::PseudoTerminal pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
  // The program is this test run again: it takes the console of the run that checks it.
  ::setenv("ZORVI_TEST_ENDING_CONSOLE", ::ttyname(pty.fd()), 0);
  if (GetParam().stall != nullptr) {
    ASSERT_TRUE(GetParam().stall(pty));
  }
  EXPECT_EXIT(GetParam().program(::getenv("ZORVI_TEST_ENDING_CONSOLE")),
              ::testing::KilledBySignal(SIGTERM), "");
  const auto ended = monotonic_now();
  ::unsetenv("ZORVI_TEST_ENDING_CONSOLE");
  expect_ended_within_2s_of_its_signal(ended);
  if (const std::optional<int> child = recorded_child()) {
    EXPECT_TRUE(testkit::wait_group_gone(*child)) << "the child outlived the program";
    ::kill(-*child, SIGKILL);
    ::kill(*child, SIGKILL);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

bool fill_output(const testkit::PseudoTerminal& pty) { return pty.stall_output(); }

bool stop_output(const testkit::PseudoTerminal& pty) {
  return ::tcflow(pty.fd(), TCOOFF) == 0;  // as Ctrl-S stops it under `ixon`
}

INSTANTIATE_TEST_SUITE_P(
    Ending, AnEndingSignal,
    ::testing::Values(
        ConsoleEnding{"WhileTheOutputIsFull", fill_output, end_while_held},
        ConsoleEnding{"WhileTheOutputIsStopped", stop_output, end_while_held},
        ConsoleEnding{"DuringTheGiveBack", nullptr, end_during_the_give_back},
        ConsoleEnding{"DuringAGiveBackThatWaitsForTheOutput", fill_output,
                      end_during_the_give_back},
        ConsoleEnding{"WithTheBackstopInTheLastWindowsEnding", nullptr,
                      end_with_the_backstop_in_the_last_windows_ending},
        ConsoleEnding{"WhileAnotherThreadsWriteWaits", nullptr, end_while_another_write_waits},
        ConsoleEnding{"DuringAGiveBackPastTheBackstop", nullptr,
                      end_during_a_give_back_past_the_backstop},
        ConsoleEnding{"DuringASpawn", nullptr, end_during_a_spawn<true>},
        ConsoleEnding{"DuringASpawnThatDoesNotReturn", nullptr, end_during_a_spawn<false>},
        ConsoleEnding{"BeforeASpawnThatDoesNotReturn", nullptr,
                      end_before_a_spawn_that_does_not_return}),
    [](const ::testing::TestParamInfo<ConsoleEnding>& info) { return info.param.name; });

// Whether the process `pid` blocks SIGINT, as /proc tells.
bool blocks_sigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) {
      return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
    }
  }
  return true;
}

// As a program that takes SIGINT on one thread: a thread it starts later blocks SIGINT, a child it
// spawns blocks none, a watch counts a SIGINT; without a watch a SIGINT ends it, the console held
// put back and the child's group killed.
void end_by_sigint_on_one_thread(const char* terminal) {
  ::signal(SIGINT, SIG_DFL);    // as at a shell's prompt, even when the tests run in the background
  take_sigint_on_one_thread();  // before any thread starts
  testkit::end_if_hung(20s, 4);
  signal_record = record_of(::getppid(), "signal");
  child_record = record_of(::getppid(), "child");
  std::thread([] {
    sigset_t now;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0 || ::sigismember(&now, SIGINT) != 1) {
      std::_Exit(10);
    }
  }).join();
  ProcessSpec spec;
  spec.argv = {"sleep", "997"};
  auto child = Process::spawn(spec);
  if (!child) std::_Exit(11);
  record(child_record, ::getpgid(child->pid()));
  if (blocks_sigint(child->pid())) std::_Exit(12);
  {
    InterruptWatch watch;
    ::kill(::getpid(), SIGINT);
    if (watch.wait_past(0) != 1) std::_Exit(13);
  }
  const auto hold = hold_changed(open_console(terminal));
  record(signal_record, monotonic_now().count());
  ::kill(::getpid(), SIGINT);
  for (;;) ::pause();
}

TEST(SigintOnOneThread, IsCountedByAWatchAndElseEndsTheProgramWithTheConsolePutBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::PseudoTerminal pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
  ::setenv("ZORVI_TEST_ENDING_CONSOLE", ::ttyname(pty.fd()), 0);
  EXPECT_EXIT(end_by_sigint_on_one_thread(::getenv("ZORVI_TEST_ENDING_CONSOLE")),
              ::testing::KilledBySignal(SIGINT), "");
  const auto ended = monotonic_now();
  ::unsetenv("ZORVI_TEST_ENDING_CONSOLE");
  expect_ended_within_2s_of_its_signal(ended);
  const std::optional<int> child = recorded_child();
  EXPECT_TRUE(child.has_value());
  if (child) {
    EXPECT_TRUE(testkit::wait_group_gone(*child)) << "the child outlived the program";
    ::kill(-*child, SIGKILL);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

pid_t switching = 0;             // the thread that switches the terminal to raw mode
int sigint_reads[2] = {-1, -1};  // the thread that takes SIGINT read one

// As a program on the terminal of `pty`: a Ctrl-C typed in the terminal's own mode, and a key after
// it once the thread that takes SIGINT has read the signal, which that thread counts only once the
// switch to raw mode waits for it. Ends with 0 when the switch counted it before it read any key.
void switch_while_a_sigint_is_read(const testkit::PseudoTerminal& pty) {
  ::signal(SIGINT, SIG_DFL);  // as at a shell's prompt, even when the tests run in the background
  ::setsid();
  if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) std::_Exit(90);
  switching = static_cast<pid_t>(::gettid());
  if (::pipe(sigint_reads) != 0) std::_Exit(95);
  posix::ending_signal_hooks.sigint_read = [] {
    if (::gettid() == switching) return;  // the switch read it itself
    testkit::send_byte(sigint_reads[1]);
    await_asleep_in(switching, SYS_futex);  // the switch waits for the count
  };
  take_sigint_on_one_thread();  // before any thread starts
  testkit::end_if_hung(20s, 4);
  InterruptWatch watch;
  pty.type("half typed\x03");
  testkit::await_byte(sigint_reads[0]);
  pty.type("x");
  auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
  if (!guard) std::_Exit(91);
  if (watch.count() != 1) std::_Exit(92);
  const TypedInOwnMode typed = (*guard)->take_typed_in_own_mode();
  if (!typed.lines.empty() || typed.unfinished != 1) std::_Exit(93);
  std::_Exit(0);
}

// The thread that takes SIGINT may read one and wait for a processor before it counts it (on a
// loaded machine) just as raw mode comes on: the switch waits for the count, so the SIGINT the
// terminal sent before raw mode is counted before the key typed after it is read.
TEST(SigintOnOneThread, ASigintReadButNotCountedIsCountedBeforeTheKeysAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::PseudoTerminal pty;
  EXPECT_EXIT(switch_while_a_sigint_is_read(pty), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvi::os
