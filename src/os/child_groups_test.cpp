#include "os/child_groups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/task.h"
#include "os/ending_signals_posix.h"
#include "os/process.h"
#include "os/signals.h"
#include "testkit/child.h"
#include "testkit/process_groups.h"
#include "testkit/temp_home.h"
#include "testkit/unprivileged.h"

namespace zorvi::os {
namespace {

using namespace std::chrono_literals;

Process start_shell(const std::string& line) {
  ProcessSpec spec;
  spec.argv = shell_argv(line);
  auto p = Process::spawn(spec);
  if (!p) throw std::runtime_error("spawn failed: " + p.error().message());
  return std::move(*p);
}

// As a program: kills the registry as the program's end does; each check that fails ends it with
// a code of its own.
void kill_the_registry(const std::filesystem::path& folder) {
  ignore_sigpipe();
  Process owned = start_shell("sleep 1000 & echo $!; sleep 1000");
  std::string line;
  if (!owned.stdout_pipe()->read_line(line, 100).has_value()) std::_Exit(3);
  const int grandchild_group = ::getpgid(owned.pid());

  Process detached = start_shell("echo $$; exec sleep 1000");
  std::string detached_line;
  if (!detached.stdout_pipe()->read_line(detached_line, 100).has_value()) std::_Exit(4);
  const int detached_group = ::getpgid(std::stoi(detached_line));
  detached.detach();

  kill_children();
  if (!testkit::wait_group_gone(grandchild_group)) std::_Exit(5);  // the grandchild stayed
  if (owned.wait().signal != SIGKILL) std::_Exit(6);
  const bool detached_ran_on = testkit::group_running(detached_group);
  ::kill(-detached_group, SIGKILL);
  if (!detached_ran_on) std::_Exit(7);

  // The program is ending: a child spawned now never runs its program.
  ProcessSpec late;
  late.argv = {"/bin/sh", "-c", "echo ran > " + (folder / "late").string()};
  const auto refused = Process::spawn(late);
  if (refused || refused.error() != std::errc::operation_canceled) std::_Exit(8);
  if (std::filesystem::exists(folder / "late")) std::_Exit(9);
  std::_Exit(0);
}

// Killing the registry is the program's end, after which no child starts: it runs in a run of its
// own.
TEST(ChildGroups, KillingTheRegistryEndsEveryOwnedGroupButNotADetachedOneAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir folder;
  EXPECT_EXIT(kill_the_registry(folder.path()), ::testing::ExitedWithCode(0), "");
}

std::filesystem::path group_file_of(int test_process, int signal_number) {
  return std::filesystem::temp_directory_path() /
         ("zorvi-group-" + std::to_string(test_process) + "-" + std::to_string(signal_number));
}

// As a program: starts a child, writes its group to `group_file`, then gets `signal_number`.
void run_child_then_end_by(int signal_number, const std::filesystem::path& group_file) {
  rlimit no_core{};
  ::setrlimit(RLIMIT_CORE, &no_core);
  install_ending_signal_handlers();
  Process child = start_shell("sleep 997");
  std::ofstream(group_file) << ::getpgid(child.pid()) << "\n";
  ::raise(signal_number);
  std::_Exit(3);  // not reached when the signal ended the program
}

// The program's end by a signal takes its children along, and still ends by that signal. One
// test per signal: a death test runs again in a fresh run of this program, which must not see the
// checks of other signals.
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, KillsTheGroupsThenEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signal_number = GetParam();
  // The statement runs in a fresh run of this test program, which names the file by its parent.
  EXPECT_EXIT(run_child_then_end_by(signal_number, group_file_of(::getppid(), signal_number)),
              ::testing::KilledBySignal(signal_number), "");
  const std::filesystem::path group_file = group_file_of(::getpid(), signal_number);
  std::ifstream in(group_file);
  int group = 0;
  ASSERT_TRUE(in >> group);
  std::filesystem::remove(group_file);
  EXPECT_TRUE(testkit::wait_group_gone(group)) << "the child outlived the program";
}

INSTANTIATE_TEST_SUITE_P(ChildGroups, EndingSignal,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM));

// --- Programs that end while their children start or move ---------------------------------------
//
// Each trial's program is this test program forked again, from an overseer forked from the test
// process: the overseer is a child subreaper, so whatever a program started is adopted by it once
// the program is gone. A trial holds when all of that has ended.

// This process's children: adopted or started, running or ended and not reaped yet.
std::vector<int> children_of_this_process() {
  std::ifstream listed("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::vector<int> pids;
  for (int pid; listed >> pid;) pids.push_back(pid);
  return pids;
}

// Waits until every process this one has adopted or started has ended, then reaps them; when
// something still runs after `limit` it kills that and answers false. None is reaped before all
// have ended: a process of a group whose leader has ended can still join that group while the
// leader is not reaped, as it could had the program's own parent not reaped it yet.
bool adopted_all_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = std::ranges::none_of(children_of_this_process(), [](int pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const std::size_t close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    });
    if (!ended) std::this_thread::sleep_for(1ms);
  }
  if (!ended) {
    for (const int left : children_of_this_process()) {
      ::kill(-left, SIGKILL);
      ::kill(left, SIGKILL);
    }
  }
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  return ended;
}

// How long the processes a program started may take to die once it is gone: only a process that
// outlives the program for good takes it all.
constexpr auto kDyingTime = 10s;
// How long a trial's program may live: one that the ending does not end fails its trial.
constexpr auto kMostProgramTime = 20s;

struct Trials {
  int count = 1;
  // The program of a trial: it writes a byte to `ready` when it is about to spawn, and never
  // returns.
  void (*program)(int ready) = nullptr;
  // What the overseer does once the program is ready (nothing: the program ends itself).
  void (*after_ready)(pid_t program, std::minstd_rand& random) = nullptr;
  int ended_by = SIGTERM;  // how the program must end: a signal, or the exit code 0 when 0
};

// Runs the trials in an overseer; answers the first that failed, or "".
std::string run_trials(const Trials& trials) {
  const unsigned seed = std::random_device()();
  return testkit::run_in_child([&]() -> std::string {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "no subreaper";
    std::minstd_rand random(seed);
    for (int trial = 0; trial < trials.count; ++trial) {
      int ready[2];
      if (::pipe(ready) != 0) return "no pipe";
      const pid_t program = ::fork();
      if (program == 0) {
        ::close(ready[0]);
        testkit::end_if_hung(kMostProgramTime, 4);
        trials.program(ready[1]);
      }
      ::close(ready[1]);
      testkit::await_byte(ready[0]);
      ::close(ready[0]);
      if (trials.after_ready != nullptr) trials.after_ready(program, random);
      int status = 0;
      ::waitpid(program, &status, 0);
      const bool as_meant = trials.ended_by == 0
                                ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                : WIFSIGNALED(status) && WTERMSIG(status) == trials.ended_by;
      const std::string which =
          "trial " + std::to_string(trial) + " (seed " + std::to_string(seed) + ")";
      if (!as_meant)
        return which + ": the program ended otherwise, status " + std::to_string(status);
      if (!adopted_all_end(kDyingTime)) return which + ": a child outlived the program";
    }
    return "";
  });
}

// As a program: spawns a shell that starts a grandchild; its overseer sends SIGTERM at some moment
// of the spawn.
void spawn_and_wait(int ready) {
  install_ending_signal_handlers();
  // As in the program, another thread may take the signal while the spawning one blocks it.
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  testkit::send_byte(ready);
  ProcessSpec spec;
  spec.argv = shell_argv("sleep 997 & exec sleep 998");
  spec.stdout_mode = OutputMode::Null;
  auto child = Process::spawn(spec);
  for (;;) ::pause();
}

void terminate_within_5ms(pid_t program, std::minstd_rand& random) {
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
  ::kill(program, SIGTERM);
}

// An ending signal at any moment of a spawn, before, during or after it: nothing started runs on.
TEST(ChildGroups, AnEndingSignalAtAnyMomentOfASpawnLeavesNoChild) {
  EXPECT_EQ(
      run_trials({.count = 500, .program = spawn_and_wait, .after_ready = terminate_within_5ms}),
      "");
}

int spawners_read[2] = {-1, -1};
int spawned[2] = {-1, -1};

// As a program: the ending comes after a spawner's check for it and reads the spawner before its
// clone; the spawner goes on only then, and its spawn never returns (an exec on a hung mount).
void end_between_the_check_and_the_clone(int ready) {
  install_ending_signal_handlers();
  if (::pipe(spawners_read) != 0 || ::pipe(spawned) != 0) std::_Exit(3);
  posix::ending_signal_hooks.spawning = [] {
    ::kill(::getpid(), SIGTERM);  // taken by another thread: this one blocks every signal
    testkit::await_byte(spawners_read[0]);
  };
  posix::ending_signal_hooks.spawners_read = [] {
    static bool first = true;
    if (!std::exchange(first, false)) return;
    testkit::send_byte(spawners_read[1]);
    testkit::await_byte(spawned[0]);
  };
  posix::ending_signal_hooks.spawned = [](int) {
    testkit::send_byte(spawned[1]);
    for (;;) ::pause();
  };
  testkit::send_byte(ready);
  ProcessSpec spec;
  spec.argv = shell_argv("sleep 997 & exec sleep 998");
  auto child = Process::spawn(spec);
  for (;;) ::pause();
}

// The ending found the spawner with no child yet: it looks again, and kills the child it then has.
TEST(ChildGroups, AnEndingLooksAgainAtASpawnerThatHadNoChildYet) {
  EXPECT_EQ(run_trials({.program = end_between_the_check_and_the_clone}), "");
}

// As a program: the ending comes while a spawn is under way (its child made, the spawn not
// returned) and no descriptor is free.
void end_with_no_descriptor_free_during_a_spawn(int ready) {
  install_ending_signal_handlers();
  posix::ending_signal_hooks.spawned = [](int) {
    if (!testkit::allow_descriptors(0)) std::_Exit(3);
    ::kill(::getpid(), SIGTERM);  // taken by another thread: this one blocks every signal
    for (;;) ::pause();
  };
  testkit::send_byte(ready);
  ProcessSpec spec;
  spec.argv = shell_argv("sleep 997 & exec sleep 998");
  auto child = Process::spawn(spec);
  for (;;) ::pause();
}

// The ending needs no descriptor to find the child of a spawn under way.
TEST(ChildGroups, AnEndingWithNoDescriptorFreeEndsTheChildOfASpawnUnderWay) {
  EXPECT_EQ(run_trials({.program = end_with_no_descriptor_free_during_a_spawn}), "");
}

// As a program: starts a child that tries to leave its group (`kLeave`, a line of perl), waits
// until it has, then ends by SIGTERM or by exit.
template <const char* kLeave, bool kBySignal>
void start_a_leaver_then_end(int ready) {
  install_ending_signal_handlers();
  testkit::send_byte(ready);
  ProcessSpec spec;
  spec.argv = {"perl", "-MPOSIX", "-e",
               std::string(kLeave) + "; $| = 1; print qq(moved\n); sleep 997"};
  auto child = Process::spawn(spec);
  std::string line;
  if (!child || !child->stdout_pipe()->read_line(line, 100) || line != "moved\n") std::_Exit(3);
  if (kBySignal) ::raise(SIGTERM);
  std::exit(0);
}

// A session of its own (which a group leader cannot have), or the group of its parent.
constexpr char kSetsid[] = "POSIX::setsid()";
constexpr char kJoinParentsGroup[] = "setpgrp(0, getpgrp(getppid())) or die";

// A child that leaves its group, or tries to, still ends with the program, whether an ending signal
// or exit ends it.
TEST(ChildGroups, AChildThatLeavesItsGroupEndsWithTheProgram) {
  const struct {
    const char* name;
    void (*program)(int ready);
    int ended_by;
  } cases[] = {
      {"setsid, SIGTERM", start_a_leaver_then_end<kSetsid, true>, SIGTERM},
      {"setsid, exit", start_a_leaver_then_end<kSetsid, false>, 0},
      {"another group, SIGTERM", start_a_leaver_then_end<kJoinParentsGroup, true>, SIGTERM},
      {"another group, exit", start_a_leaver_then_end<kJoinParentsGroup, false>, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_trials({.program = c.program, .ended_by = c.ended_by}), "") << c.name;
  }
}

TEST(InterruptWatch, InterruptsAreCountedAndWakeEveryWaiterInsteadOfEndingTheProgram) {
  InterruptWatch watch;
  EXPECT_EQ(watch.count(), 0u);
  // Two waiters at once, as a request's stop and the turn's stop wait side by side: each sees
  // the one interrupt.
  auto [tx, rx] = base::make_channel<std::uint64_t>();
  std::vector<base::Task> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back("waiter",
                         [&watch, tx]() mutable { (void)tx.try_send(watch.wait_past(0)); });
  }
  ::raise(SIGINT);
  EXPECT_EQ(rx.recv(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(rx.recv(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(watch.count(), 1u);
  EXPECT_EQ(watch.wait_past(0), 1u);  // already past: no wait

  // A burst from another thread: the process is still here, and counted what reached it (the
  // kernel merges a signal that is already pending).
  std::thread burst([] {
    for (int i = 0; i < 200; ++i) ::kill(::getpid(), SIGINT);
  });
  burst.join();
  EXPECT_GT(watch.wait_past(1), 1u);
  EXPECT_LE(watch.count(), 201u);

  // A stopped wait ends with its task.
  base::Task waiting("watch", [&watch] { (void)watch.wait_past(1000); });
  waiting.cancel();
  EXPECT_FALSE(waiting.running());
}

// A Ctrl-C that came as a key is counted where a SIGINT is: waiters see it, after what came before.
TEST(InterruptWatch, CtrlCTypedAsKeysCountsAsInterrupts) {
  InterruptWatch watch;
  ::raise(SIGINT);
  auto [tx, rx] = base::make_channel<std::uint64_t>();
  base::Task waiting("waiter", [&watch, tx]() mutable { (void)tx.try_send(watch.wait_past(2)); });
  watch.count_typed([] { return 2u; });
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(30)), 3u);
  EXPECT_EQ(watch.count(), 3u);
  watch.count_typed([] { return 0u; });
  EXPECT_EQ(watch.count(), 3u);
}

TEST(InterruptWatch, CountsOnlyWhatCameInItsOwnLife) {
  {
    InterruptWatch earlier;
    ::raise(SIGINT);
    ::raise(SIGINT);
    EXPECT_EQ(earlier.count(), 2u);
  }
  InterruptWatch later;
  EXPECT_EQ(later.count(), 0u);
  ::raise(SIGINT);
  EXPECT_EQ(later.count(), 1u);
}

// A second watch would leave a gap when either ended first: it is refused, and the first one
// goes on taking every interrupt.
TEST(InterruptWatch, OneWatchAtATime) {
  InterruptWatch watch;
  EXPECT_THROW(InterruptWatch second, std::logic_error);
  ::raise(SIGINT);
  EXPECT_EQ(watch.count(), 1u);
}

TEST(InterruptWatch, WithoutAWatchAnInterruptEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { InterruptWatch ended; }
        ::raise(SIGINT);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// With every descriptor in use but the two of its pipe (the limit reached as the console opens),
// the watch's relay has none to wait on: the watch takes nothing, so SIGINT ends the program as
// without one, and no thread of it is left running.
TEST(InterruptWatch, WithoutADescriptorToWaitOnItTakesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A sanitizer's checks need descriptors of their own the first time they meet a type:
        // one watch made and ended first lets them meet every type the watch uses.
        { InterruptWatch first; }
        const std::size_t threads = testkit::threads_of_this_process();
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::min<rlim_t>(64, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        if (fillers.size() < 3) {
          std::fputs("too few descriptors to free\n", stderr);
          std::_Exit(4);
        }
        for (int i = 0; i < 2; ++i) {
          ::close(fillers.back());
          fillers.pop_back();
        }
        InterruptWatch watch;
        ::close(fillers.back());  // one to count the threads with
        if (testkit::threads_of_this_process() != threads) {
          std::fputs("the watch left a thread running\n", stderr);
          std::_Exit(5);
        }
        ::raise(SIGINT);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace zorvi::os
