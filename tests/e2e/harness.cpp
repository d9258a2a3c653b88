/*
 * Starts the zorvi binary as a child process, feeds it, collects its exit code and output, and
 * explains where it stood when it does not end in time. Two of the runners share one spawn path
 * that hands the child ready-made descriptors and drains the other end; the third goes through
 * os::Process, which also supplies standard input. A wait takes a scheduler sample at its start,
 * and a failed wait subtracts that sample from a new one to tell a starved process from a stuck
 * one. The descriptor order matters throughout: the parent closes its own copy of a write end
 * after the spawn and before reading, or the end of output would not arrive.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "os/process.h"

namespace zorvi::e2e {

namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted text, so a replacement that itself holds `from` is not
// expanded again. `from` must not be empty: it would match at each position and the loop would not
// end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Only for failure messages: nothing is quoted, so the single argument "a b" reads like two.
std::string joined(const std::vector<std::string>& args) {
  std::string line = "zorvi";
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

// Everything `fd` gives until its end (or EIO: a terminal's other side closed). When it has not
// ended within the wait limit, zorvi (`pid`) is stalled: where it stood is printed and it is
// killed, so that the test fails at once with what held it.
std::string drain(int fd, pid_t pid) {
  // Taken before the first wait, so that stall_report can count only what happened during it.
  const SchedulerSample start = sample_scheduler(pid);
  // One deadline for the whole output: a process that keeps trickling bytes does not extend it.
  const auto deadline = deadline_after(kWaitLimit);
  std::string bytes;
  char chunk[4096];
  for (;;) {
    // Rounded up, so that the last 0.4 ms poll for 1 ms instead of passing for a spent limit.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // A spent limit gives 0, just like a poll that timed out, and both take the branch below. A
    // negative timeout must not reach poll, which would then wait without end.
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      // The report comes before the kill because it reads the live threads. ADD_FAILURE does not
      // leave the function, so the caller still gets the partial output and goes on to reap the
      // killed process.
      ADD_FAILURE() << "zorvi did not end its output; it wrote:\n"
                    << bytes << "\n"
                    << stall_report(pid, start);
      ::kill(pid, SIGKILL);
      return bytes;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of a pipe; an error other than an interruption ends the output in the same
    // way, without a failure being recorded.
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// Starts zorvi with standard input from /dev/null, standard output on `out_fd` and standard
// error on `err_fd`, in `folder`, and answers its exit code once `read_output` (run meanwhile)
// has returned and the process has ended.
int run_redirected(const std::vector<std::string>& args, const fs::path& folder, int out_fd,
                   int err_fd, const std::string& browser,
                   const std::function<void(pid_t)>& read_output,
                   const std::function<void()>& after_spawn) {
  // `raw` points into these strings, so `argv` must be complete before the pointers are taken and
  // must live until the spawn. The same holds for `env_text` and `env` below.
  std::vector<std::string> argv = {ZORVI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  std::vector<std::string> env_text = {"BROWSER=" + browser, "LC_ALL=C.UTF-8"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The '=' belongs to the prefix: an inherited BROWSER is dropped in favour of the one set
    // above, while a variable such as BROWSER_PATH passes through.
    if (!entry.starts_with("BROWSER=") && !entry.starts_with("LC_ALL="))
      env_text.emplace_back(entry);
  }
  std::vector<char*> env;
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  // The child carries these out in the order they are added. Descriptors made by dup2 do not
  // inherit close-on-exec, so 1 and 2 stay open in zorvi while originals that carry the flag are
  // closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The folder changes before the program is executed, so a relative ZORVI_BINARY would be looked
  // up from `folder`.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Every signal at its default and none blocked, whatever the test process ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The signal sets above take effect only with their flags. A session of its own leaves zorvi
  // without the controlling terminal of the test run.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn answers the error number itself, with 0 for success, so errno is not consulted.
  const int spawned = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) throw std::runtime_error("spawn zorvi failed");
  // Here the caller closes its copy of the write end. It has to happen before the reading starts,
  // since an open copy in this process would keep the reader waiting after zorvi has ended.
  after_spawn();
  // Output is read before the exit is awaited: with the order reversed, a zorvi that fills the
  // pipe would block in its write and not exit.
  read_output(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A process ended by a signal, such as the SIGKILL from drain, gives -1, which no real exit code
  // (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

double time_scale() {
  // Worked out at the first call and kept, so a later change of the variable has no effect in this
  // process.
  static const double scale = [] {
    const char* text = std::getenv("ZORVI_E2E_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Text without a number leaves `end` at its first character, so "abc" fails the same test as
    // "2.5s". The finite check refuses "nan" and "1e999", which strtod turns into infinity.
    if (*end != '\0' || !std::isfinite(value) || value <= 0) return 1.0;
    return value;
  }();
  return scale;
}

// Rounds up, so a positive limit does not shrink to nothing: 1 ms at a scale of 0.1 stays 1 ms. At
// 2.5, the 60 s of kWaitLimit become 150 s.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(limit.count() * time_scale())));
}

// Takes the unscaled limit; passing wait_limit() would apply the scale twice.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + scaled(limit);
}

namespace {

// The fields of `text` separated by spaces or line ends, at most `most` of them.
std::vector<std::string_view> fields(std::string_view text, std::size_t most) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (found.size() < most) {
    at = text.find_first_not_of(" \n", at);
    if (at == std::string_view::npos) break;
    // The last field may have no separator behind it; min turns the "not found" position into the
    // end of the text.
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    found.push_back(text.substr(at, end - at));
    at = end;
  }
  return found;
}

// Accepts plain decimal digits filling the whole field. An empty field, a sign as in "-11",
// trailing text as in "12x" and a value beyond 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view field) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::string seconds(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Dividing by a floating-point number keeps the fraction: 250000000 ns with two digits gives
// "0.25".
std::string seconds_of_ns(std::uint64_t ns, int digits) { return seconds(ns / 1e9, digits); }

std::string state_named(char state) {
  std::string named(1, state);
  switch (state) {
    case 'R': return named + " (running or runnable)";
    case 'S': return named + " (sleeping)";
    case 'D': return named + " (in an uninterruptible wait)";
    case 'Z': return named + " (exited)";
    case 'T': return named + " (stopped)";
    case 't': return named + " (stopped by a tracer)";
    // A letter without a case here is shown bare, so an unfamiliar state still reaches the report.
    default: return named;
  }
}

// A thread's name as the kernel holds it, any byte outside printable ASCII as '?'.
std::string printable(std::string name) {
  for (char& c : name) {
    // Works whether char is signed or not: a byte from 0x80 up is either negative, and so below
    // 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return name;
}

// Text that parse_stat refuses gives nullopt, which callers take to mean that there is no such
// process or thread.
std::optional<StatLine> read_stat(const fs::path& file) {
  return parse_stat(testkit::read_file(file));
}

}  // namespace

std::optional<StatLine> parse_stat(std::string_view line) {
  const std::size_t open = line.find('(');
  // Searched from the back because a name may hold ')' itself: in "77 (a) R (b) c) R 1 …" the name
  // is "a) R (b) c" and the state is the R after it.
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime …
  const auto after = fields(line.substr(close + 1), 13);
  // Index 0 is the state, 11 the user time and 12 the system time, so a line with 250 and 50 there
  // yields 300 ticks. Fewer than 13 fields means that the line stops before the system time.
  if (after.size() < 13 || after[0].size() != 1) return std::nullopt;
  const auto user = number(after[11]);
  const auto system = number(after[12]);
  if (!user || !system) return std::nullopt;
  return StatLine{.name = std::string(line.substr(open + 1, close - open - 1)),
                  .state = after[0][0],
                  .cpu_ticks = *user + *system};
}

std::optional<SchedstatLine> parse_schedstat(std::string_view line) {
  // On a CPU, waiting for one (both in nanoseconds), time slices.
  const auto parts = fields(line, 4);
  // Four fields were asked for so that a surplus one shows: "1 2 3 4" gives four parts and is
  // refused. The slice count must be a number but is not kept.
  if (parts.size() != 3 || !number(parts[2])) return std::nullopt;
  const auto cpu = number(parts[0]);
  const auto delay = number(parts[1]);
  if (!cpu || !delay) return std::nullopt;
  return SchedstatLine{.cpu_ns = *cpu, .run_delay_ns = *delay};
}

SchedulerSample sample_scheduler(pid_t pid) {
  SchedulerSample sample;
  // Set before the early return, so the length of a wait can be worked out even when there is no
  // process.
  sample.at = std::chrono::steady_clock::now();
  const fs::path proc = "/proc/" + std::to_string(pid);
  if (pid <= 0 || !(sample.process = read_stat(proc / "stat"))) return sample;
  std::error_code error;
  // With the error_code forms, a process that vanishes during the walk ends the loop instead of
  // throwing, and the threads read so far stay in the sample.
  for (fs::directory_iterator task(proc / "task", error), end; !error && task != end;
       task.increment(error)) {
    const auto id = number(task->path().filename().string());
    const auto stat = read_stat(task->path() / "stat");
    const auto sched = parse_schedstat(testkit::read_file(task->path() / "schedstat"));
    // A thread that ended while it was read is left out.
    if (id && stat && sched) {
      sample.threads.push_back({.id = static_cast<pid_t>(*id), .stat = *stat, .sched = *sched});
    }
  }
  // By thread id, so that the report lists threads in a steady order whatever order /proc gives.
  std::sort(sample.threads.begin(), sample.threads.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return sample;
}

std::string scheduler_report(pid_t pid, const SchedulerSample& start) {
  const SchedulerSample now = sample_scheduler(pid);
  const std::string wait =
      seconds(std::chrono::duration<double>(now.at - start.at).count(), 1) + " s wait";
  std::string report = "The scheduler's account of zorvi (" + std::to_string(pid) + "):\n";
  // Without a current process there is nothing to subtract from, so the report ends here. An
  // exited process that has not been reaped is still in /proc and goes on below.
  if (!now.process) {
    return report + "none: /proc holds no such process any more (it has ended)\n";
  }
  if (now.process->state == 'Z') report += "zorvi has exited; these are its last figures\n";
  std::uint64_t runnable_ns = 0;
  const SchedulerSample::Thread* longest = nullptr;
  std::uint64_t longest_ns = 0;
  std::size_t delayed = 0;  // threads runnable but not running for a while of the wait
  std::string lines;
  for (const auto& thread : now.threads) {
    const auto before =
        std::find_if(start.threads.begin(), start.threads.end(),
                     [&](const auto& earlier) { return earlier.id == thread.id; });
    const std::uint64_t total_ns = thread.sched.run_delay_ns;
    // A counter lower than before means that the id now belongs to a new thread, whose whole delay
    // falls into this wait. With 3.0 s at the start, 3.4 s now counts as 0.4 s, but 0.5 s now
    // counts as 0.5 s.
    const bool since_start = before != start.threads.end() && before->sched.run_delay_ns <= total_ns;
    const std::uint64_t in_wait_ns = since_start ? total_ns - before->sched.run_delay_ns : total_ns;
    runnable_ns += in_wait_ns;
    if (in_wait_ns > 0) ++delayed;
    // The null check lets the first thread in even with no delay at all. The pointer stays valid
    // because `now.threads` does not change any more.
    if (longest == nullptr || in_wait_ns > longest_ns) {
      longest = &thread;
      longest_ns = in_wait_ns;
    }
    // Gathered apart because the summary, which needs the totals of this loop, is printed first.
    lines += "  thread " + std::to_string(thread.id) + " \"" + printable(thread.stat.name) +
             "\": state " + state_named(thread.stat.state) + ", CPU " +
             seconds_of_ns(thread.sched.cpu_ns, 2) + " s, run-queue delay " +
             seconds_of_ns(total_ns, 2) + " s";
    if (start.process) {
      lines += " (" + seconds_of_ns(in_wait_ns, 2) + " s " +
               (since_start ? "in this wait" : "all in this wait: the thread began in it") + ")";
    }
    lines += "\n";
  }
  if (start.process) {
    static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Clamped at 0, as the difference of unsigned counters would otherwise wrap to a huge number.
    const std::uint64_t cpu_ticks = now.process->cpu_ticks >= start.process->cpu_ticks
                                        ? now.process->cpu_ticks - start.process->cpu_ticks
                                        : 0;
    report += "zorvi was runnable but not running for " + seconds_of_ns(runnable_ns, 1) +
              " s of this " + wait;
    // The sum can exceed the wait: two threads delayed 4 s each in a 5 s wait give 8.0 s. The
    // longest single delay puts that into proportion.
    if (delayed > 1) {
      report += " (its threads' run-queue delays added up; the longest, thread " +
                std::to_string(longest->id) + "'s, " + seconds_of_ns(longest_ns, 1) + " s)";
    }
    report += "; CPU used " + seconds(cpu_ticks / ticks_per_second, 2) + " s\n";
    // Threads sampled at the start whose id is gone now. Their last counters are unknown, so the
    // report states how many there are instead of guessing.
    const auto ended = std::count_if(start.threads.begin(), start.threads.end(), [&](auto& t) {
      return std::none_of(now.threads.begin(), now.threads.end(),
                          [&](const auto& later) { return later.id == t.id; });
    });
    if (ended > 0) {
      report += std::to_string(ended) +
                " thread(s) ended during the wait: their run-queue delay in it is not counted\n";
    }
  } else {
    report += "/proc held no such process as the wait began: the figures below are since its "
              "start\n";
  }
  return report + lines;
}

// Tries gdb first and falls back to /proc when it is absent, cannot be started, does not finish in
// time or prints no stack.
std::string thread_stacks(pid_t pid) {
  const std::string id = std::to_string(pid);
  const auto process = read_stat("/proc/" + id + "/stat");
  if (!process) return "No stacks of zorvi (" + id + "): /proc holds no such process.\n";
  // gdb cannot attach to a process that has exited; threads still on their way out show in /proc.
  if (process->state != 'Z' && os::find_program("gdb")) {
    auto gdb = os::Process::spawn(
        {.argv = {"gdb", "-nx", "-batch", "-p", id, "-ex", "thread apply all bt"},
         .folder = {},
         .env = {}});
    if (gdb) {
      // A limit of its own, scaled like the others, because the one of the failed wait is already
      // spent.
      auto output = gdb->collect(1 << 22, deadline_after(std::chrono::seconds(60)));
      // gdb can run to its end without having attached; its output then has no "Thread " heading
      // and /proc is read instead.
      if (output && output->out.bytes.find("Thread ") != std::string::npos) {
        // A frame of a template names every argument type: its first columns say enough.
        std::string stacks = "The threads of zorvi (" + id + "), from gdb:\n";
        std::istringstream lines(output->out.bytes);
        for (std::string line; std::getline(lines, line);) stacks += line.substr(0, 240) + "\n";
        return stacks;
      }
    }
  }
  std::string stacks = "The threads of zorvi (" + id + ")" +
                       (process->state == 'Z' ? ", which has exited," : "") + " from /proc:\n";
  std::error_code error;
  for (fs::directory_iterator task("/proc/" + id + "/task", error), end; !error && task != end;
       task.increment(error)) {
    // The kernel ends `comm` with a line break but not `wchan`, so only the latter gets one added.
    stacks += "thread " + task->path().filename().string() + " " +
              testkit::read_file(task->path() / "comm");
    stacks += "  waits in " + testkit::read_file(task->path() / "wchan") + "\n";
    stacks += testkit::read_file(task->path() / "stack");
  }
  // Stacks gathered before the error are kept, with the reason for the stop after them.
  if (error) stacks += "(unreadable: " + error.message() + ")\n";
  return stacks;
}

// Both parts look at the process as it is at the call, so this belongs before any kill or reaping;
// once the process is reaped they can only say that it is gone.
std::string stall_report(pid_t pid, const SchedulerSample& start) {
  return scheduler_report(pid, start) + thread_stacks(pid);
}

Result ZorviTest::zorvi_writing_to(const std::vector<std::string>& args, int out_fd) const {
  int err[2];
  // Close-on-exec on both ends leaves zorvi with just its copy on descriptor 2. `out_fd` stays the
  // caller's to close, and `out` in the result stays empty.
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Result result;
  result.code = run_redirected(
      args, home_.home(), out_fd, err[1], browser_,
      [&](pid_t pid) { result.err = drain(err[0], pid); }, [&] { ::close(err[1]); });
  ::close(err[0]);
  return result;
}

Result ZorviTest::zorvi_on_terminal(const std::vector<std::string>& args) const {
  int main_side = -1;
  int terminal = -1;
  termios settings{};
  // Raw mode leaves "\n" as it is, where a terminal's usual settings would deliver "\r\n".
  cfmakeraw(&settings);
  // openpty has no close-on-exec option, so both descriptors are given the flag right after it;
  // zorvi then keeps only its copies on 1 and 2.
  if (::openpty(&main_side, &terminal, nullptr, &settings, nullptr) != 0) {
    throw std::runtime_error("openpty");
  }
  ::fcntl(main_side, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  Result result;
  // Both streams share the terminal, so `out` holds them interleaved as written and `err` stays
  // empty.
  result.code = run_redirected(
      args, home_.home(), terminal, terminal, browser_,
      [&](pid_t pid) { result.out = drain(main_side, pid); }, [&] { ::close(terminal); });
  ::close(main_side);
  return result;
}

Result ZorviTest::zorvi(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {ZORVI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  os::ProcessSpec spec{.argv = argv,
                       .folder = home_.home(),
                       .env = {{"BROWSER", browser_}, {"LC_ALL", "C.UTF-8"}},
                       .stdin_mode = os::InputMode::Pipe};
  auto process = os::Process::spawn(spec);
  if (!process) throw std::runtime_error("spawn zorvi: " + process.error().message());
  const SchedulerSample start = sample_scheduler(process->pid());
  // Shared by the writing and the collecting, so the whole run gets one limit, not one for each.
  const auto deadline = deadline_after(kWaitLimit);
  // A command that stops reading early closes the pipe; what it did read is what counts.
  (void)process->stdin_pipe()->write_all(input, deadline);
  // Gives zorvi its end of input; a command that reads to the end would otherwise wait until the
  // deadline.
  process->stdin_pipe()->close();
  auto output = process->collect(1 << 22, deadline);
  // Thrown while `process` is still in scope, so the report can look at it. The exception ends the
  // test, as there is no result to compare.
  if (!output) {
    throw std::runtime_error("zorvi did not end: " + output.error().message() + "\n" +
                             stall_report(process->pid(), start));
  }
  return Result{output->status.code.value_or(-1), output->out.bytes, output->err.bytes};
}

// The cases share one home and one platform and run in order, so a case sees what earlier ones
// stored. A mismatch is recorded and the next case still runs. `input` is passed on without
// expansion.
void ZorviTest::expect_cases(const std::vector<Case>& cases) const {
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    const Result r = zorvi(args, c.input);
    // Labelled with the unexpanded arguments, so the message shows "{server}" as the test wrote
    // it.
    EXPECT_EQ(r.code, c.code) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, expand(c.out)) << joined(c.args);
    EXPECT_EQ(r.err, expand(c.err)) << joined(c.args);
  }
}

std::string ZorviTest::expand(std::string text) const {
  replace_all(text, "{config}", config_file().string());
  replace_all(text, "{server}", platform_.url());
  return text;
}

void ZorviTest::write_config(const std::string& text) const {
  fs::create_directories(config_file().parent_path());
  // Replaces the whole file. The temporary stream closes at the end of the statement, so a zorvi
  // started next reads the complete text.
  std::ofstream(config_file(), std::ios::binary) << text;
}

std::string ZorviTest::read_config() const { return testkit::read_file(config_file()); }

// Writes a new file, so any other setting is dropped. An empty token leaves the key out
// altogether. The token goes between the quotes unescaped and must not hold a quote or a
// backslash.
void ZorviTest::sign_in_config(const std::string& token) const {
  std::string text = "server_url = \"" + platform_.url() + "\"\n";
  if (!token.empty()) text += "token = \"" + token + "\"\n";
  write_config(text);
}

}  // namespace zorvi::e2e
