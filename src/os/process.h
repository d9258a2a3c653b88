// Child processes: start a program, talk to it over pipes, wait for it, and make sure it dies.
//
// Every child leads a process group of its own. The `Process` object owns the child and that group:
// when it is destroyed, SIGKILL goes to the child and to its group (grandchildren that stayed in it
// included) and the child is reaped. The child is also in the program's registry of children
// (os/child_groups.h) from before it can run anything, so the program's end kills it, by pid and by
// group, even when no destructor runs: a child whose spawn is under way (an exec on a hung mount
// may never return) is found in the list of children of the thread that spawns it, which that
// thread opens before it spawns (with no descriptor free, the spawn fails), and a child that moved
// to another group dies by its pid. A spawn once the program's end has begun starts nothing. No
// process is kept beside a child. The spawn waits on the current task's stop token: a stop request
// gives it up at once (`spawn` throws base::Cancelled), and what it has started, then or later, is
// killed and reaped. The child inherits none of our descriptors but the three standard ones, and
// those only as asked: standard input is /dev/null or a pipe, standard output a pipe or /dev/null
// (never ours: it may carry a protocol), standard error a pipe, /dev/null, or (for diagnostics
// meant for the user) ours. Signal dispositions and the signal mask are reset to the defaults in
// the child.
//
// Every blocking call takes a deadline and watches the current task's stop token
// (base::this_task): a stop request wakes it at once. Reads and writes then throw base::Cancelled
// and leave the pipe usable (a line begun stays in the caller's buffer, a write may have been
// partly done); the waits for the child's end (`wait*`, `collect`) kill the child first.
//
// Thread safety: one thread at a time per pipe; the pipes, `wait*`, `kill` and `pid` may be used
// from different threads at once. Moving a Process keeps the pipe pointers valid; a moved-from or
// detached Process is empty and only `pid` (-1) may be called on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "os/deadline.h"

namespace zorvi::os {

enum class InputMode { Null, Pipe };
enum class OutputMode { Pipe, Null, Inherit };  // Inherit: standard error only

struct ProcessSpec {
  // argv[0] is the program: with a "/" it is used as is, otherwise it is looked up along our
  // PATH (the usual search; see find_program for the stricter one).
  std::vector<std::string> argv;
  // The child's working folder; empty: ours.
  std::filesystem::path folder;
  // Variables set for the child on top of our environment (a later entry wins).
  std::vector<std::pair<std::string, std::string>> env;
  InputMode stdin_mode = InputMode::Null;
  OutputMode stdout_mode = OutputMode::Pipe;
  OutputMode stderr_mode = OutputMode::Pipe;
};

// The argv that runs `line` through the POSIX shell: {"/bin/sh", "-c", line}. Only for callers
// whose job is running a command line; everything else passes its own argv.
std::vector<std::string> shell_argv(std::string_view line);

// The first file named `name` that is executable in an absolute folder of PATH (relative PATH
// entries, which would depend on the working folder, are skipped). nullopt when there is none or
// `name` holds a "/" or a NUL (no file is named so).
std::optional<std::filesystem::path> find_program(std::string_view name);

// Why `spawn` refused to start anything, where the system's reason would mislead. The system takes
// every argument, variable and folder up to its first NUL, so a text holding one would run
// something other than what was asked ("rm -f x\0 --version" would remove x): such a spec never
// starts. And a spawn whose thread cannot open its list of children (os/child_groups.h) starts
// nothing, since the program's end could not find that child; the system's ENOENT for a missing
// list would read as a missing program.
enum class SpawnError {
  ArgumentHoldsNul = 1,  // "an argument holds a NUL character"
  VariableHoldsNul,      // "an environment variable holds a NUL character"
  FolderHoldsNul,        // "the working folder holds a NUL character"
  // "cannot open the spawning thread's list of children (/proc/thread-self/children)"
  NoChildrenList,
};

const std::error_category& spawn_error_category();
std::error_code make_error_code(SpawnError error);

// The SpawnError for a NUL in an argument, in a name or value of the environment, or in the folder;
// an empty code when every text reaches the child whole.
std::error_code refuse_nul(const ProcessSpec& spec);

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

// What was kept of one output stream: at most the cap, cut at a UTF-8 character boundary, and a
// count of what was read and thrown away after it.
struct CapturedOutput {
  std::string bytes;
  std::uint64_t dropped_bytes = 0;
  // Characters among the dropped bytes: UTF-8 lead bytes and stray bytes (exact for valid UTF-8).
  std::uint64_t dropped_chars = 0;
};

struct ProcessOutput {
  ExitStatus status;
  CapturedOutput out;  // standard output (empty unless it was a pipe)
  CapturedOutput err;  // standard error (empty unless it was a pipe)
};

// The writing end of the child's standard input.
class PipeWriter {
 public:
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of `data`, waiting while the pipe is full. Errors: EPIPE when the child closed its
  // end (SIGPIPE must be ignored, see os/signals.h), timed_out at the deadline, EBADF once closed.
  std::expected<void, std::error_code> write_all(std::string_view data,
                                                 Deadline deadline = kNoDeadline);
  // Closes our end: the child reads end of input.
  void close();
  bool is_open() const;

 private:
  friend class Process;
  explicit PipeWriter(int fd);
  int fd_;
};

// The reading end of the child's standard output or standard error, with an 8 KiB buffer.
class PipeReader {
 public:
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads what is there (waiting for at least one byte); 0 at the end of the stream.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> out,
                                                        Deadline deadline = kNoDeadline);
  // Appends to `line` until a line feed has been appended, the stream ended, or `max_bytes` were
  // appended, and answers how many bytes it appended (0: at the end, or `max_bytes` was 0). Bytes
  // past the line feed stay buffered for the next call. On an error, time-out or Cancelled, what
  // was appended so far stays in `line`, so a later call can go on with the same line.
  std::expected<std::size_t, std::error_code> read_line(std::string& line, std::size_t max_bytes,
                                                        Deadline deadline = kNoDeadline);
  // Reads to the end, keeping at most `cap` bytes and counting the rest.
  std::expected<CapturedOutput, std::error_code> read_to_end(std::size_t cap,
                                                             Deadline deadline = kNoDeadline);

 private:
  friend class Process;
  explicit PipeReader(int fd);
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class Process {
 public:
  // Starts the child. The error is the system's reason (ENOENT for a missing program or folder,
  // EACCES, EMFILE with no descriptor free, …), for messages such as "Failed to spawn {}: {}";
  // EINVAL for an empty argv or an inherited standard output; a SpawnError for a text holding NUL
  // or a list of children that cannot be opened; ECANCELED once the program's end has begun. On a
  // stop request before the child has run its program: Cancelled at once, and nothing of it runs
  // on.
  static std::expected<Process, std::error_code> spawn(const ProcessSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // Kills the child and its group (unless detached) and reaps the child.
  ~Process();

  int pid() const;
  // The pipes the ProcessSpec asked for; nullptr for a stream that is not a pipe.
  PipeWriter* stdin_pipe();
  PipeReader* stdout_pipe();
  PipeReader* stderr_pipe();

  // The exit status once the child has ended; nullopt while it runs. Never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits for the child to end; nullopt at the deadline. On a stop request: kill, then Cancelled.
  std::optional<ExitStatus> wait_until(Deadline deadline);
  std::optional<ExitStatus> wait_for(std::chrono::steady_clock::duration timeout);
  ExitStatus wait();

  // Sends SIGKILL to the child and to its process group. Harmless when everything already ended.
  void kill();

  // Reads standard output and standard error (those that are pipes) to their end, keeping at
  // most `cap` bytes of each while draining the rest, then waits for the child to end; all of it
  // before `deadline` (else the error timed_out; the child is left running for the caller to
  // kill or drop). On a stop request: kill, then Cancelled.
  std::expected<ProcessOutput, std::error_code> collect(std::size_t cap,
                                                        Deadline deadline = kNoDeadline);

  // Gives the child up: it is no longer killed with this object nor at the program's end, and is
  // reaped in the background. For programs meant to outlive us (a browser). The object is empty
  // afterwards.
  void detach();

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvi::os

template <>
struct std::is_error_code_enum<zorvi::os::SpawnError> : std::true_type {};
