/*
 * Tests the run tool against real shell commands in a temporary project, and its two formatting
 * helpers on made-up values. The process tests have the command write a pid into a file of the
 * project, which the test reads back to see whether that process is gone after a time limit or a
 * cancelled task. The output test goes through the whole toolbox, because the final cut and its
 * note are part of what it checks.
 */
#include "coding/run_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "base/sync/task.h"
#include "coding/test_project.h"
#include "coding/toolbox.h"

namespace zorvi::coding {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::TestProject;

ToolboxResult run(const ToolboxContext& context, std::string command, RunLimits limits = {}) {
  return run_command(context, call("run", {{"command", std::move(command)}}), limits);
}

TEST(RunCommand, ReportsTheExitCodeAndOutput) {
  TestProject p;
  // The only file in the project, so the `ls` case passes only if the command runs in the project
  // folder.
  p.write("marker.txt", "");
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"exit 3", "exit code 3\n"},
      {"echo out; echo warn >&2", "exit code 0\nout\n\nwarn\n"},
      {"echo warn >&2", "exit code 0\nwarn\n"},
      {"printf out; printf '  \\n\\t' >&2", "exit code 0\nout"},
      {"ls", "exit code 0\nmarker.txt\n"},
      {"cat; echo done", "exit code 0\ndone\n"},  // standard input is empty at once
      {"printf '\\377ok'", "exit code 0\n\uFFFDok"},
      {"kill -9 $$", "exit code stopped by a signal\n"},
      {"  exit 1  ", "exit code 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(p.context(), c.command), ToolboxResult::ok(c.expected)) << c.command;
  }
}

TEST(RunCommand, RefusesBlankCommandsAndConfinedSessions) {
  TestProject p;
  // Arguments with no usable "command" (an empty object, an array, a bare string) end up as a
  // blank command and get the same message.
  for (const auto& args :
       {nlohmann::json{{"command", "   "}}, nlohmann::json{{"command", ""}},
        nlohmann::json::object(), nlohmann::json::array({"ls"}), nlohmann::json("ls")}) {
    EXPECT_EQ(run_command(p.context(), call("run", args)),
              ToolboxResult::fail("run needs a command"))
        << args.dump();
  }
  p.context().confined = true;
  // A blank command is reported as blank even in a confined session, which pins the order of the
  // two checks.
  EXPECT_EQ(run(p.context(), " "), ToolboxResult::fail("run needs a command"));
  EXPECT_EQ(run(p.context(), "touch made"),
            ToolboxResult::fail("this zorvi was built without the sandbox, so it runs no command "
                                "for a placed session"));
  // The refusal must come before anything runs, or the file would be there.
  EXPECT_FALSE(std::filesystem::exists(p.project() / "made"));
}

TEST(RunCommand, StartFailureIsReported) {
  TestProject p;
  // The command itself is valid; the missing working folder is what makes the start fail.
  p.context().project_folder = p.project() / "missing";
  EXPECT_EQ(run(p.context(), "true"),
            ToolboxResult::fail("the command could not start: No such file or directory"));
}

// Running or stopped, not a zombie waiting to be reaped by whoever adopted it.
bool process_alive(pid_t pid) {
  const std::string stat = TestProject::read_at("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold a ')', so the last one is searched
  // for. The state letter comes two characters after it. Text without a ')' counts as not alive.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits for a killed process to be gone (SIGKILL is delivered asynchronously); false when it
// still runs after a bound far beyond any delivery delay.
bool process_ends(pid_t pid) {
  // At most 2000 waits of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && process_alive(pid); ++i) std::this_thread::sleep_for(5ms);
  return !process_alive(pid);
}

// The command starts a backgrounded grandchild that would outlive its shell; the time limit ends
// the whole group.
TEST(RunCommand, TimeLimitKillsTheWholeGroup) {
  TestProject p;
  // `$!` is the pid of the backgrounded sleep, and `wait` keeps the shell running until the limit.
  // The 1000 ms limit is a whole number of seconds, so the message says "1".
  auto result = run(p.context(), "sleep 30 & echo $! > grandchild.pid; wait", {.timeout = 1000ms});
  EXPECT_EQ(result, ToolboxResult::fail("the command was stopped after 1 seconds"));
  const std::string pid = p.read("grandchild.pid");
  // Stops the test here, since std::stoi throws on an empty text.
  ASSERT_FALSE(pid.empty()) << "the shell did not get to start its child within the limit";
  EXPECT_TRUE(process_ends(std::stoi(pid)));
}

TEST(RunCommand, StoppingTheTaskKillsTheCommand) {
  TestProject p;
  // Atomic because the task sets it while the test's own thread reads it.
  std::atomic<bool> cancelled{false};
  base::Task turn("turn", [&] {
    try {
      run(p.context(), "echo $$ > shell.pid; sleep 30");
    } catch (const base::Cancelled&) {
      cancelled = true;
      // Passed on so that the task still unwinds as cancelled; the catch only records that the
      // exception came through run_command.
      throw;
    }
  });
  // The shell creates the file before `echo` writes to it, so existing is not enough: the pid must
  // be there too.
  while (!std::filesystem::exists(p.project() / "shell.pid") || p.read("shell.pid").empty()) {
    std::this_thread::sleep_for(2ms);
  }
  const pid_t shell = std::stoi(p.read("shell.pid"));
  turn.cancel();
  // Needs the task's catch block to have run by the time cancel() returns.
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(process_ends(shell));
}

// The process's peak resident memory, which Linux gives in KiB. A peak never falls, so a
// difference of two readings shows how far the work between them raised it.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 200 MB of output: a bounded part is kept, the rest drained and counted.
TEST(RunCommand, HugeOutputKeepsBoundedMemoryAndCountsWhatIsLeftOut) {
  TestProject p;
  const long before = max_rss_kib();
  auto result = run_toolbox_tool(
      p.context(), call("run", {{"command", "head -c 200000000 /dev/zero | tr '\\0' a"}}));
  const long grown_kib = max_rss_kib() - before;
  ASSERT_FALSE(result.failed);
  const std::string head = "exit code 0\n";
  // The status line counts towards the 6000 characters kept: it takes 12, which leaves 5988 of the
  // letters and 199,994,012 reported as not shown.
  const std::string kept = head + std::string(6000 - head.size(), 'a');
  EXPECT_EQ(result.text, kept + "\n… " + std::to_string(200'000'000 - (6000 - head.size())) +
                             " more characters not shown");
  // 100 MiB is about half of the output, so holding all of it would fail here.
  EXPECT_LT(grown_kib, 100 * 1024);
}

TEST(FormatCommandResult, CountsDroppedCharactersOfBothStreams) {
  os::ProcessOutput output;
  output.status.code = -2;
  // Dropped bytes and dropped characters differ here (10 and 4), so the expected total of 4 + 6 =
  // 10 shows that characters are added up; bytes would give 16.
  output.out = {"out", 10, 4};
  output.err = {"err", 6, 6};
  auto result = format_command_result(output);
  EXPECT_EQ(result.text, "exit code -2\nout\nerr");
  EXPECT_EQ(result.omitted_chars, 10U);
}

TEST(SecondsText, WritesWholeSecondsPlainAndFractionsTrimmed) {
  EXPECT_EQ(seconds_text(120s), "120");
  EXPECT_EQ(seconds_text(250ms), "0.25");
  // 1500 ms is first written as "1.500", then loses its two trailing zeros.
  EXPECT_EQ(seconds_text(1500ms), "1.5");
}

}  // namespace
}  // namespace zorvi::coding
