#include "os/child_groups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/task.h"
#include "os/process.h"
#include "os/signals.h"
#include "testkit/process_groups.h"
#include "testkit/temp_home.h"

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
