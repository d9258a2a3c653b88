#include "os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/sync/channel.h"
#include "base/sync/task.h"
#include "os/ending_signals_posix.h"
#include "os/signals.h"
#include "testkit/child.h"
#include "testkit/process_groups.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace zorvi::os {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ignore_sigpipe(); }
};

Process spawn_ok(ProcessSpec spec) {
  auto p = Process::spawn(spec);
  if (!p) throw std::runtime_error("spawn failed: " + p.error().message());
  return std::move(*p);
}

Process shell(std::string_view line, InputMode in = InputMode::Null) {
  ProcessSpec spec;
  spec.argv = shell_argv(line);
  spec.stdin_mode = in;
  return spawn_ok(std::move(spec));
}

Deadline soon() { return std::chrono::steady_clock::now() + 30s; }

// True once `pid` is gone or a zombie (a reparented grandchild may wait for a reaper that never
// comes in a container). Gives the kernel a generous while to deliver SIGKILL.
bool ends(int pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return !(close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z');
}

TEST_F(ProcessTest, ExitStatusAndSeparateStreams) {
  struct Case {
    const char* line;
    std::optional<int> code;
    std::optional<int> signal;
    const char* out;
    const char* err;
  };
  for (const Case& c : {Case{"true", 0, std::nullopt, "", ""},
                        Case{"printf out; printf err >&2; exit 3", 3, std::nullopt, "out", "err"},
                        Case{"exit 255", 255, std::nullopt, "", ""},
                        Case{"printf x; kill -TERM $$", std::nullopt, SIGTERM, "x", ""},
                        Case{"cat", 0, std::nullopt, "", ""}}) {  // stdin is /dev/null: at once
    Process p = shell(c.line);
    auto result = p.collect(1 << 20, soon());
    ASSERT_TRUE(result.has_value()) << c.line << ": " << result.error().message();
    EXPECT_EQ(result->status.code, c.code) << c.line;
    EXPECT_EQ(result->status.signal, c.signal) << c.line;
    EXPECT_EQ(result->status.success(), c.code == 0) << c.line;
    EXPECT_EQ(result->out.bytes, c.out) << c.line;
    EXPECT_EQ(result->err.bytes, c.err) << c.line;
  }
}

TEST_F(ProcessTest, FolderAndEnvironment) {
  testkit::TempDir dir;
  testkit::ScopedEnv inherited("ZORVI_INHERITED", "from-parent");
  ProcessSpec spec;
  spec.argv = shell_argv("pwd; echo \"$ZORVI_INHERITED $ZORVI_EXTRA $HOME\"");
  spec.folder = dir.path();
  spec.env = {{"ZORVI_EXTRA", "extra"}, {"HOME", "/nowhere"}, {"ZORVI_EXTRA", "later wins"}};
  auto result = spawn_ok(spec).collect(4096, soon());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out.bytes, std::filesystem::canonical(dir.path()).string() +
                                   "\nfrom-parent later wins /nowhere\n");
}

TEST_F(ProcessTest, ArgvIsPassedWithoutAShell) {
  ProcessSpec spec;
  spec.argv = {"printf", "%s|", "a b", "$(id)", "'q'"};  // found along PATH
  auto result = spawn_ok(spec).collect(4096, soon());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out.bytes, "a b|$(id)|'q'|");
}

TEST_F(ProcessTest, SpawnFailuresCarryTheSystemReason) {
  testkit::TempDir dir;
  ProcessSpec missing;
  missing.argv = {"zorvi-no-such-program-here"};
  EXPECT_EQ(Process::spawn(missing).error(), std::errc::no_such_file_or_directory);
  ProcessSpec missing_path;
  missing_path.argv = {(dir.path() / "nothing").string()};
  EXPECT_EQ(Process::spawn(missing_path).error(), std::errc::no_such_file_or_directory);
  ProcessSpec bad_folder;
  bad_folder.argv = {"true"};
  bad_folder.folder = dir.path() / "absent";
  EXPECT_EQ(Process::spawn(bad_folder).error(), std::errc::no_such_file_or_directory);
  ProcessSpec not_executable;
  std::ofstream(dir.path() / "plain") << "echo hi\n";
  not_executable.argv = {(dir.path() / "plain").string()};
  EXPECT_EQ(Process::spawn(not_executable).error(), std::errc::permission_denied);
  EXPECT_EQ(Process::spawn(ProcessSpec{}).error(), std::errc::invalid_argument);
  ProcessSpec sharing_stdout;
  sharing_stdout.argv = {"true"};
  sharing_stdout.stdout_mode = OutputMode::Inherit;
  EXPECT_EQ(Process::spawn(sharing_stdout).error(), std::errc::invalid_argument);
}

// Without /proc a spawner cannot open its list of children: nothing starts, and the error names
// the list, not the ENOENT that reads as a missing program. Run in a child of its own mount
// namespace, where an empty file system hides /proc.
TEST_F(ProcessTest, ASpawnWhoseListOfChildrenCannotBeOpenedSaysSo) {
  const std::string got = testkit::run_in_child([]() -> std::string {
    const int user = ::geteuid() == 0 ? 0 : CLONE_NEWUSER;
    // Private first, so that the mount below reaches no other namespace.
    if (::unshare(CLONE_NEWNS | user) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "no namespace";
    }
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return "no namespace";
    ProcessSpec spec;
    spec.argv = {"true"};
    auto spawned = Process::spawn(spec);
    if (spawned) return "spawned";
    return spawned.error() == SpawnError::NoChildrenList
               ? spawned.error().message()
               : "another error: " + spawned.error().message();
  });
  if (got == "no namespace") GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(got, "cannot open the spawning thread's list of children (/proc/thread-self/children)");
}

// The system would take each text up to its NUL: "rm -f keep\0 --version" would remove keep.
TEST_F(ProcessTest, ATextHoldingNulIsRefusedAndNothingRuns) {
  testkit::TempDir dir;
  const std::filesystem::path keep = dir.path() / "keep";
  std::ofstream(keep) << "kept";
  const std::string nul("\0", 1);
  struct Case {
    const char* what;
    ProcessSpec spec;
    SpawnError expected;
  };
  ProcessSpec base;
  base.argv = shell_argv("rm -f keep");
  base.folder = dir.path();
  Case cases[] = {
      {"argument", base, SpawnError::ArgumentHoldsNul},
      {"program", base, SpawnError::ArgumentHoldsNul},
      {"variable value", base, SpawnError::VariableHoldsNul},
      {"variable name", base, SpawnError::VariableHoldsNul},
      {"folder", base, SpawnError::FolderHoldsNul},
  };
  cases[0].spec.argv = shell_argv("rm -f keep" + nul + " --version");
  cases[1].spec.argv[0] = "/bin/sh" + nul + "x";
  cases[2].spec.env = {{"ZORVI_X", "a" + nul + "b"}};
  cases[3].spec.env = {{"ZORVI_X" + nul + "Y", "a"}};
  cases[4].spec.folder = dir.path().string() + nul + "/elsewhere";
  for (const Case& c : cases) {
    auto spawned = Process::spawn(c.spec);
    ASSERT_FALSE(spawned) << c.what;
    EXPECT_EQ(spawned.error(), c.expected) << c.what;
    EXPECT_TRUE(std::filesystem::exists(keep)) << c.what;
  }
  EXPECT_EQ(make_error_code(SpawnError::ArgumentHoldsNul).message(),
            "an argument holds a NUL character");
  // The same spec without the NUL does run: the refusal is the NUL's alone.
  ASSERT_TRUE(spawn_ok(base).collect(4096, soon()));
  EXPECT_FALSE(std::filesystem::exists(keep));
}

TEST_F(ProcessTest, ChildInheritsNoOtherDescriptorAndDefaultSignals) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  Process p = shell("[ -e /proc/$$/fd/" + std::to_string(leaked) +
                    " ] && echo leaked || echo clean; grep SigIgn /proc/$$/status");
  auto result = p.collect(4096, soon());
  ::close(leaked);
  ASSERT_TRUE(result.has_value());
  std::istringstream lines(result->out.bytes);
  std::string fd_line, sig_line;
  std::getline(lines, fd_line);
  std::getline(lines, sig_line);
  EXPECT_EQ(fd_line, "clean");
  // We ignore SIGPIPE; the child must not.
  const unsigned long long ignored =
      std::stoull(sig_line.substr(sig_line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << sig_line;
}

TEST_F(ProcessTest, OutputIsCappedWhileTheRestIsDrainedAndCounted) {
  // 300000 bytes on stdout (more than a pipe holds, so the child blocks unless we drain) and
  // 20 three-byte characters on stderr.
  Process p = shell(
      "head -c 300000 /dev/zero | tr '\\0' a; i=0; while [ $i -lt 20 ]; do printf "
      "'\\342\\202\\254' >&2; "
      "i=$((i+1)); done");
  auto result = p.collect(1000, soon());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status.code, 0);
  EXPECT_EQ(result->out.bytes, std::string(1000, 'a'));
  EXPECT_EQ(result->out.dropped_bytes, 299000u);
  EXPECT_EQ(result->out.dropped_chars, 299000u);

  Process q = shell("i=0; while [ $i -lt 20 ]; do printf '\\342\\202\\254'; i=$((i+1)); done");
  auto euro = q.collect(10, soon());  // 10 bytes would split the fourth character
  ASSERT_TRUE(euro.has_value());
  EXPECT_EQ(euro->out.bytes, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(euro->out.dropped_bytes, 51u);
  EXPECT_EQ(euro->out.dropped_chars, 17u);
}

TEST_F(ProcessTest, StdinPipeLineByLineWithAReaderTask) {
  Process p = shell("cat", InputMode::Pipe);
  PipeWriter* in = p.stdin_pipe();
  PipeReader* out = p.stdout_pipe();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(p.stderr_pipe() != nullptr, true);

  auto [tx, rx] = base::make_channel<std::string>();
  base::Task reader("reader", [out, tx = std::move(tx)]() mutable {
    for (;;) {
      std::string line;
      auto n = out->read_line(line, 1 << 20);
      if (!n || *n == 0) return;
      tx.send(line);
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(in->write_all("line " + std::to_string(i) + "\n").has_value());
    const auto echoed = rx.recv_for(30s);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, "line " + std::to_string(i) + "\n");
  }
  in->close();
  EXPECT_FALSE(in->is_open());
  EXPECT_EQ(in->write_all("x").error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(p.wait_for(30s)->code, 0);
  EXPECT_FALSE(rx.recv_for(30s).has_value());  // the reader saw the end and closed the channel
}

TEST_F(ProcessTest, ReadLineStopsAtTheLimitAndKeepsWhatItReadWhenCancelled) {
  Process p = shell("cat", InputMode::Pipe);
  ASSERT_TRUE(p.stdin_pipe()->write_all("0123456789\nrest").has_value());
  std::string line;
  EXPECT_EQ(p.stdout_pipe()->read_line(line, 4, soon()), 4u);
  EXPECT_EQ(line, "0123");
  EXPECT_EQ(p.stdout_pipe()->read_line(line, 100, soon()), 7u);
  EXPECT_EQ(line, "0123456789\n");

  // "rest" arrives without a line feed; the read is cancelled while it waits for more.
  std::string partial;
  std::atomic<bool> cancelled{false};
  {
    base::Task task("line", [&] {
      try {
        (void)p.stdout_pipe()->read_line(partial, 100);
      } catch (const base::Cancelled&) {
        cancelled = true;
        throw;
      }
    });
    while (partial.empty()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(partial, "rest");
  EXPECT_FALSE(p.try_wait().has_value());  // a cancelled read leaves the child alone
  ASSERT_TRUE(p.stdin_pipe()->write_all(" of it\n").has_value());
  EXPECT_EQ(p.stdout_pipe()->read_line(partial, 100, soon()), 7u);
  EXPECT_EQ(partial, "rest of it\n");

  // A deadline that passes leaves the same state as a cancel.
  std::string more;
  EXPECT_EQ(p.stdout_pipe()->read_line(more, 100, std::chrono::steady_clock::now() + 10ms).error(),
            std::errc::timed_out);
}

TEST_F(ProcessTest, WritingToAChildThatClosedItsInputFailsWithoutKillingUs) {
  Process p = shell("exec 0<&-; sleep 0.01", InputMode::Pipe);  // closes its input at once
  std::string big(1 << 20, 'x');
  std::error_code error;
  for (int i = 0; i < 100 && !error; ++i) {
    auto written = p.stdin_pipe()->write_all(big, soon());
    if (!written) error = written.error();
  }
  EXPECT_EQ(error, std::errc::broken_pipe);
}

TEST_F(ProcessTest, TimeOutThenDropKillsTheWholeGroup) {
  Process p = shell("sleep 1000 & echo $!; sleep 1000");
  std::string line;
  ASSERT_TRUE(p.stdout_pipe()->read_line(line, 100, soon()).has_value());
  const int grandchild = std::stoi(line);
  const int child = p.pid();
  EXPECT_FALSE(p.wait_for(20ms).has_value());
  EXPECT_TRUE(alive(grandchild));
  { Process dropped = std::move(p); }
  EXPECT_TRUE(ends(grandchild));
  EXPECT_TRUE(ends(child));
}

TEST_F(ProcessTest, CollectTimesOutWhileAGrandchildHoldsTheOutput) {
  Process p = shell("sleep 1000 & echo started");
  auto result = p.collect(4096, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::timed_out);
  // The shell ends on its own; only the grandchild holds the pipe open (the group dies with p).
  const auto status = p.wait_for(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST_F(ProcessTest, KillAndWait) {
  Process p = shell("sleep 1000");
  EXPECT_FALSE(p.try_wait().has_value());
  p.kill();
  const ExitStatus status = p.wait();
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(status.code.has_value());
  p.kill();  // again, after the end: harmless
  EXPECT_EQ(p.try_wait()->signal, SIGKILL);
}

TEST_F(ProcessTest, CancellingAWaitKillsTheChild) {
  for (const bool use_collect : {false, true}) {
    Process p = shell("sleep 1000 & sleep 1000");
    std::atomic<bool> waiting{false};
    std::atomic<bool> cancelled{false};
    {
      base::Task task("waiter", [&] {
        waiting = true;
        try {
          if (use_collect) {
            (void)p.collect(4096);
          } else {
            (void)p.wait();
          }
        } catch (const base::Cancelled&) {
          cancelled = true;
          throw;
        }
      });
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(cancelled) << use_collect;
    const auto status = p.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << use_collect;
    EXPECT_EQ(status->signal, SIGKILL) << use_collect;
  }
}

// A spawner held (by a hook, as an exec on a hung mount holds it) waits for a byte on
// `spawner_release`, having sent one on `spawner_held`. Only the first spawn is held; every child
// spawned is counted.
int spawner_release[2] = {-1, -1};
int spawner_held[2] = {-1, -1};
std::atomic<bool> holding{true};
std::atomic<int> spawns{0};
std::atomic<int> held_child{0};

void hold_once() {
  if (!holding.exchange(false)) return;
  testkit::send_byte(spawner_held[1]);
  testkit::await_byte(spawner_release[0]);
}

// As the body of a forked child: the spawn held before its posix_spawn (`kBefore`) or in it (its
// child made, the call not returned) is given up by a stop request.
template <bool kBefore>
std::string give_up_a_held_spawn() {
  testkit::end_if_hung(20s, 4);
  ignore_sigpipe();
  if (::pipe(spawner_release) != 0 || ::pipe(spawner_held) != 0) return "no pipe";
  const std::size_t threads = testkit::threads_of_this_process();
  if (kBefore) posix::ending_signal_hooks.spawning = hold_once;
  posix::ending_signal_hooks.spawned = [](int pid) {
    if (spawns.fetch_add(1) == 0 && !kBefore) {
      held_child.store(pid);
      hold_once();
    }
  };
  std::atomic<bool> cancelled{false};
  base::Task spawning("spawning", [&] {
    try {
      ProcessSpec spec;
      spec.argv = {"/bin/sleep", "997"};
      (void)Process::spawn(spec);
    } catch (const base::Cancelled&) {
      cancelled = true;
      throw;
    }
  });
  testkit::await_byte(spawner_held[0]);
  // Were the spawn not given up, this would wait for the held spawner.
  spawning.cancel();
  if (!cancelled) return "the spawn was not given up";
  const int pid = held_child.load();
  if (!kBefore && !ends(pid)) return "the child of the spawn given up runs on";
  auto fine = shell("echo fine").collect(4096, soon());
  if (!fine || fine->out.bytes != "fine\n") return "another spawn failed meanwhile";

  testkit::send_byte(spawner_release[1]);
  // The spawner ends once it has reaped what it started.
  while (testkit::threads_of_this_process() != threads) std::this_thread::sleep_for(1ms);
  if (kBefore && spawns.load() != 1) return "the spawn given up made a child";
  if (!kBefore && (::kill(pid, 0) == 0 || errno != ESRCH)) return "the child was not reaped";
  return "";
}

TEST_F(ProcessTest, AStopRequestGivesUpASpawnThatDoesNotReturnAndNothingOfItRunsOn) {
  EXPECT_EQ(testkit::run_in_child(give_up_a_held_spawn<true>), "") << "held before its spawn";
  EXPECT_EQ(testkit::run_in_child(give_up_a_held_spawn<false>), "") << "held in its spawn";
}

TEST_F(ProcessTest, StreamsNotPipedHaveNoPipe) {
  testkit::TempDir dir;
  ProcessSpec spec;
  spec.argv = shell_argv("echo out; echo err >&2");
  spec.stdout_mode = OutputMode::Null;
  spec.stderr_mode = OutputMode::Null;
  Process p = spawn_ok(spec);
  EXPECT_EQ(p.stdin_pipe(), nullptr);
  EXPECT_EQ(p.stdout_pipe(), nullptr);
  EXPECT_EQ(p.stderr_pipe(), nullptr);
  auto result = p.collect(4096, soon());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status.code, 0);
  EXPECT_TRUE(result->out.bytes.empty());
}

TEST_F(ProcessTest, DetachedChildOutlivesItsObject) {
  testkit::TempDir dir;
  const auto mark = dir.path() / "mark";
  {
    ProcessSpec spec;
    spec.argv = shell_argv("sleep 0.05; echo done > '" + mark.string() + "'");
    spec.stdout_mode = OutputMode::Null;
    spawn_ok(spec).detach();
  }
  for (int i = 0; i < 2000 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST(FindProgram, AbsolutePathEntriesOnly) {
  testkit::TempDir dir;
  const auto program = dir.path() / "zorvi-find-me";
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto relative = std::filesystem::relative(dir.path());
  {
    testkit::ScopedEnv path("PATH", "/nonexistent:" + dir.path().string());
    EXPECT_EQ(find_program("zorvi-find-me"), program);
    EXPECT_EQ(find_program(program.string()), std::nullopt);  // a path is not a name
    // The system would look for "zorvi-find-me" alone: a name holding NUL names no program.
    EXPECT_EQ(find_program(std::string_view("zorvi-find-me\0x", 15)), std::nullopt);
  }
  {
    testkit::ScopedEnv path("PATH", relative.string() + ":");
    EXPECT_EQ(find_program("zorvi-find-me"), std::nullopt);
  }
  {
    testkit::ScopedEnv path("PATH", dir.path().string());
    std::filesystem::permissions(program, std::filesystem::perms::owner_read);
    EXPECT_EQ(find_program("zorvi-find-me"), std::nullopt);  // not executable
  }
  EXPECT_TRUE(find_program("sh").has_value());
}

}  // namespace
}  // namespace zorvi::os
