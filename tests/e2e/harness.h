// Runs the built zorvi binary for the end-to-end tests: a fresh home for every test, the fake
// platform on loopback, standard input from a string, standard output and error captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_platform.h"
#include "testkit/temp_home.h"

namespace zorvi::e2e {

// ---- Time limits ----
// Every wait of these tests has a limit: how long zorvi may take, in the sanitizer build on a
// loaded two-core machine, to do what the test waits for. A limit ends only a wait that failed,
// so it costs nothing while zorvi works. A runner slower still sets ZORVI_E2E_TIME_SCALE, a
// positive number by which every limit is multiplied (1 when unset or not such a number).
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

// ZORVI_E2E_TIME_SCALE, read once.
double time_scale();
// `limit` times time_scale().
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);
// kWaitLimit scaled: the limit of a wait outside the helpers here (a fake route's held call, a
// condition the test's own threads raise).
inline std::chrono::milliseconds wait_limit() { return scaled(kWaitLimit); }
// The end of a wait of `limit` (scaled) that starts now.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit);

// ---- Where zorvi stood when a wait failed ----
// A failed wait tells a stuck zorvi from a starved one: the scheduler's account of the wait
// (scheduler_report) and, beside it, where its threads stood (thread_stacks).

// The fields read here of a line of /proc/PID/stat or /proc/PID/task/TID/stat.
struct StatLine {
  std::string name{};  // the command name, which may hold spaces and parentheses
  char state = '?';    // R running or runnable, S sleeping, D in an uninterruptible wait, Z ended…
  std::uint64_t cpu_ticks = 0;  // user and system time, in clock ticks (sysconf(_SC_CLK_TCK))
  friend bool operator==(const StatLine&, const StatLine&) = default;
};
// nullopt when `line` is not such a line. The name is what lies between the first '(' and the
// last ')'.
std::optional<StatLine> parse_stat(std::string_view line);

// A line of /proc/PID/task/TID/schedstat: the time the thread ran on a CPU and its run-queue
// delay (the time it was runnable but waited for a CPU), in nanoseconds.
struct SchedstatLine {
  std::uint64_t cpu_ns = 0;
  std::uint64_t run_delay_ns = 0;
  friend bool operator==(const SchedstatLine&, const SchedstatLine&) = default;
};
std::optional<SchedstatLine> parse_schedstat(std::string_view line);

// The scheduler's account of a process at one moment, as /proc gives it.
struct SchedulerSample {
  struct Thread {
    pid_t id = -1;
    StatLine stat{};
    SchedstatLine sched{};
  };
  std::chrono::steady_clock::time_point at{};
  // The process as a whole (threads that ended included); nullopt when /proc holds no process
  // `pid` (it has ended and was reaped, or never was).
  std::optional<StatLine> process{};
  std::vector<Thread> threads{};
};
SchedulerSample sample_scheduler(pid_t pid);

// For the output of a wait on `pid` that began at `start` (sample_scheduler then) and failed:
// for each thread its state, CPU time and run-queue delay, and how long of the wait zorvi was
// runnable but not running and how much CPU it used. Says so when the process has ended.
std::string scheduler_report(pid_t pid, const SchedulerSample& start);

// Where the process `pid` stands, for the output of a test whose wait on it failed: its threads'
// stacks, from gdb when it is on PATH, else their names, wait channels and kernel stacks from
// /proc; none when it has ended.
std::string thread_stacks(pid_t pid);

// scheduler_report, then thread_stacks.
std::string stall_report(pid_t pid, const SchedulerSample& start);

struct Result {
  int code = -1;
  std::string out{};
  std::string err{};
};

// One expected run: the command line, what is typed on standard input, and the exit code and
// streams. In the arguments and the expected texts "{config}" stands for the configuration
// file's path and "{server}" for the fake platform's address.
struct Case {
  std::vector<std::string> args{};
  std::string input{};
  int code = 0;
  std::string out{};
  std::string err{};
};

class ZorviTest : public ::testing::Test {
 protected:
  // Runs `zorvi args…` in the home folder with `input` on standard input (then end of input).
  // The browser is `browser_` ("true" unless a test sets another program).
  Result zorvi(const std::vector<std::string>& args, const std::string& input = "") const;

  // Runs `zorvi args…` like `zorvi`, with nothing on standard input and standard output written
  // to `out_fd` as it is (a full device, a pipe nobody reads); standard error is captured.
  Result zorvi_writing_to(const std::vector<std::string>& args, int out_fd) const;

  // Runs `zorvi args…` with standard output and standard error on a pseudo-terminal (output
  // processing off, so the bytes arrive as written); `out` holds what the terminal received.
  Result zorvi_on_terminal(const std::vector<std::string>& args) const;

  // Runs each case and checks its exit code and both streams exactly.
  void expect_cases(const std::vector<Case>& cases) const;

  // "{config}" and "{server}" replaced.
  std::string expand(std::string text) const;

  std::filesystem::path config_file() const { return home_.config() / "zorvi" / "config.toml"; }
  // Writes the configuration file.
  void write_config(const std::string& text) const;
  std::string read_config() const;
  // A configuration that points at the fake platform, with `token` stored when given.
  void sign_in_config(const std::string& token) const;

  testkit::TempHome home_;
  testkit::FakePlatform platform_;
  std::string browser_ = "true";
};

}  // namespace zorvi::e2e
