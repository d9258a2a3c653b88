#include "os/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/sync/task.h"
#include "os/process.h"
#include "os/signals.h"
#include "testkit/process_groups.h"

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

TEST(ChildGroups, KillingTheRegistryEndsEveryOwnedGroupButNotADetachedOne) {
  ignore_sigpipe();
  Process owned = start_shell("sleep 1000 & echo $!; sleep 1000");
  std::string line;
  ASSERT_TRUE(owned.stdout_pipe()->read_line(line, 100).has_value());
  const int grandchild_group = owned.pid();

  Process detached = start_shell("echo $$; exec sleep 1000");
  std::string detached_line;
  ASSERT_TRUE(detached.stdout_pipe()->read_line(detached_line, 100).has_value());
  const int detached_group = std::stoi(detached_line);
  detached.detach();

  kill_child_groups();
  EXPECT_TRUE(testkit::wait_group_gone(grandchild_group)) << "the grandchild stayed";
  EXPECT_EQ(owned.wait().signal, SIGKILL);
  EXPECT_TRUE(testkit::group_running(detached_group));
  ::kill(-detached_group, SIGKILL);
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
  std::ofstream(group_file) << child.pid() << "\n";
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

TEST(InterruptWatch, AnInterruptWakesTheWatchInsteadOfEndingTheProgram) {
  InterruptWatch watch;
  ::raise(SIGINT);
  watch.wait();  // returns: the interrupt was seen, and this process is still here

  // A stopped wait ends with its task.
  base::Task waiting("watch", [&watch] { watch.wait(); });
  waiting.cancel();
  EXPECT_FALSE(waiting.running());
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

}  // namespace
}  // namespace zorvi::os
