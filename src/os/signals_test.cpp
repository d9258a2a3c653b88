#include "os/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "os/ending_signals_posix.h"
#include "os/process.h"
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
  ::pthread_kill(taker, SIGTERM);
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
  ::pthread_kill(taker, SIGTERM);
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

// The program ends by the signal, without waiting for the terminal, with the settings it found.
TEST_P(AnEndingSignal, EndsTheProgramWithTheConsolePutBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
  ::unsetenv("ZORVI_TEST_ENDING_CONSOLE");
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
    ::testing::Values(ConsoleEnding{"WhileTheOutputIsFull", fill_output, end_while_held},
                      ConsoleEnding{"WhileTheOutputIsStopped", stop_output, end_while_held},
                      ConsoleEnding{"DuringTheGiveBack", nullptr, end_during_the_give_back},
                      ConsoleEnding{"DuringAGiveBackThatWaitsForTheOutput", fill_output,
                                    end_during_the_give_back},
                      ConsoleEnding{"WithTheBackstopInTheLastWindowsEnding", nullptr,
                                    end_with_the_backstop_in_the_last_windows_ending}),
    [](const ::testing::TestParamInfo<ConsoleEnding>& info) { return info.param.name; });

// --- A spawn -------------------------------------------------------------------------------------

std::filesystem::path spawned_file_of(int test_process) {
  return std::filesystem::temp_directory_path() / ("zorvi-spawned-" + std::to_string(test_process));
}

bool past_the_backstop = false;

// As a program: gets SIGTERM after it spawned a child and before the child's group is registered,
// and holds the spawn there past the backstop when `past_backstop`; the child's pid goes to
// `child_file`.
void end_during_a_spawn(const std::filesystem::path& child_file, bool past_backstop) {
  prepare_ending(past_backstop ? 20ms : 1000ms);
  static std::filesystem::path file;
  file = child_file;
  past_the_backstop = past_backstop;
  posix::ending_signal_hooks.spawned = [](int pid) {
    std::ofstream(file) << pid << "\n";
    end_during_a_window();
    if (past_the_backstop) await_the_backstop();
  };
  ProcessSpec spec;
  spec.argv = shell_argv("sleep 997");
  auto child = Process::spawn(spec);
  std::_Exit(child ? 3 : 11);  // not reached: the spawn ends the program as it closes
}

class AnEndingSignalDuringASpawn : public ::testing::TestWithParam<bool> {};

// An ending signal that comes after a child was spawned and before its group is registered: the
// program ends by it all the same, and the child with it, however long the spawn takes.
TEST_P(AnEndingSignalDuringASpawn, TakesTheChildAlong) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a fresh run of this test program, which names the file by its parent.
  EXPECT_EXIT(end_during_a_spawn(spawned_file_of(::getppid()), GetParam()),
              ::testing::KilledBySignal(SIGTERM), "");
  const std::filesystem::path child_file = spawned_file_of(::getpid());
  std::ifstream in(child_file);
  int child = 0;
  ASSERT_TRUE(in >> child);
  std::filesystem::remove(child_file);
  EXPECT_TRUE(testkit::wait_group_gone(child)) << "the child outlived the program";
  ::kill(-child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Ending, AnEndingSignalDuringASpawn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PastTheBackstop" : "BeforeTheBackstop";
                         });

}  // namespace
}  // namespace zorvi::os
