// The account a failed wait gives of zorvi: the lines of /proc it reads, and what it says of a
// process that runs, one that has exited and one that is gone.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>


namespace zorvi::e2e {
namespace {

TEST(SchedulerReportTest, ReadsStatLines) {
  struct Row {
    std::string line;
    std::optional<StatLine> read;
  };
  const std::vector<Row> rows = {
      {"1234 (zorvi) S 1 1234 1234 0 -1 4194560 500 0 0 0 20 4 0 0 20 0 5 0 100 3133440 379\n",
       StatLine{.name = "zorvi", .state = 'S', .cpu_ticks = 24}},
      // A thread names itself: spaces, parentheses and what looks like the fields after it.
      {"77 (a) R (b) c) R 1 2 3 4 5 6 7 8 9 10 250 50 0 0\n",
       StatLine{.name = "a) R (b) c", .state = 'R', .cpu_ticks = 300}},
      {"77 () Z 1 2 3 -1 -1 6 7 8 9 10 0 0", StatLine{.name = "", .state = 'Z', .cpu_ticks = 0}},
      {"77 (zorvi) S 1 2 3 4 5 6 7 8 9 10 11\n", std::nullopt},  // ends before the system time
      {"77 zorvi S 1 2 3 4 5 6 7 8 9 10 11 12\n", std::nullopt},
      {"77 (zorvi S 1 2 3 4 5 6 7 8 9 10 11 12\n", std::nullopt},
      {"77 )zorvi( S 1 2 3 4 5 6 7 8 9 10 11 12\n", std::nullopt},
      {"77 (zorvi) S 1 2 3 4 5 6 7 8 9 10 x1 12\n", std::nullopt},
      {"77 (zorvi) S 1 2 3 4 5 6 7 8 9 10 -11 12\n", std::nullopt},
      {"77 (zorvi) SR 1 2 3 4 5 6 7 8 9 10 11 12\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_stat(row.line), row.read) << row.line;
}

TEST(SchedulerReportTest, ReadsSchedstatLines) {
  struct Row {
    std::string line;
    std::optional<SchedstatLine> read;
  };
  const std::vector<Row> rows = {
      {"5743291 3420094 5\n", SchedstatLine{.cpu_ns = 5743291, .run_delay_ns = 3420094}},
      {"0 0 0", SchedstatLine{}},
      {"18446744073709551615 1 2\n",
       SchedstatLine{.cpu_ns = 18446744073709551615ULL, .run_delay_ns = 1}},
      {"18446744073709551616 1 2\n", std::nullopt},
      {"5743291 3420094\n", std::nullopt},
      {"1 2 3 4\n", std::nullopt},
      {"1 -2 3\n", std::nullopt},
      {"1 2 x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_schedstat(row.line), row.read) << row.line;
}

// The seconds the report's summary line gives: runnable but not running, the wait, CPU used.
struct Summary {
  double runnable = -1;
  double wait = -1;
  double cpu = -1;
};
std::optional<Summary> summary_of(const std::string& report) {
  static const std::regex line(
      R"(was runnable but not running for ([0-9.]+) s of this ([0-9.]+) s wait( \(.*\))?; CPU used ([0-9.]+) s)");
  std::smatch match;
  if (!std::regex_search(report, match, line)) return std::nullopt;
  return Summary{std::stod(match[1]), std::stod(match[2]), std::stod(match[4])};
}

TEST(SchedulerReportTest, AccountsForTheTestProcessItself) {
  const pid_t self = ::getpid();
  const pid_t thread = ::gettid();
  // A name to be read from the last ')' on.
  char old_name[16] = {};
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), old_name, sizeof old_name), 0);
  ASSERT_EQ(::pthread_setname_np(::pthread_self(), "w) S (x 1 2"), 0);
  const SchedulerSample start = sample_scheduler(self);
  ASSERT_TRUE(start.process);
  // A wait that uses a tenth of a second of CPU (at 100 clock ticks a second), reading /proc.
  const auto ticks = [&] { return sample_scheduler(self).process.value_or(StatLine{}).cpu_ticks; };
  const long tenth = ::sysconf(_SC_CLK_TCK) / 10;
  while (ticks() < start.process->cpu_ticks + static_cast<std::uint64_t>(tenth)) {
  }
  const std::string report = scheduler_report(self, start);
  const SchedulerSample now = sample_scheduler(self);
  ::pthread_setname_np(::pthread_self(), old_name);

  const auto summary = summary_of(report);
  ASSERT_TRUE(summary) << report;
  const double threads = static_cast<double>(now.threads.size());
  EXPECT_GE(summary->cpu, 0.1) << report;
  // Rounded to a tenth of a second, hundredths for CPU.
  EXPECT_LE(summary->cpu, summary->wait * threads + 0.06) << report;
  EXPECT_GE(summary->runnable, 0) << report;
  EXPECT_LE(summary->runnable, summary->wait * threads + 0.06) << report;
  EXPECT_NE(report.find("thread " + std::to_string(thread) +
                        " \"w) S (x 1 2\": state R (running or runnable), CPU "),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("began in it"), std::string::npos) << report;
  const auto mine = std::find_if(now.threads.begin(), now.threads.end(),
                                 [&](const auto& t) { return t.id == thread; });
  ASSERT_NE(mine, now.threads.end());
  EXPECT_GE(mine->sched.cpu_ns, 100'000'000U);
}

TEST(SchedulerReportTest, SaysWhenTheProcessHasEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const SchedulerSample start = sample_scheduler(child);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const std::string exited = scheduler_report(child, start);
  EXPECT_NE(exited.find("zorvi has exited; these are its last figures"), std::string::npos)
      << exited;
  EXPECT_NE(exited.find("state Z (exited)"), std::string::npos) << exited;
  EXPECT_TRUE(summary_of(exited)) << exited;
  const std::string stacks = thread_stacks(child);
  EXPECT_NE(stacks.find("which has exited, from /proc"), std::string::npos) << stacks;

  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = scheduler_report(child, start);
  EXPECT_NE(gone.find("none: /proc holds no such process any more"), std::string::npos) << gone;
  EXPECT_NE(thread_stacks(child).find("/proc holds no such process"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::e2e
