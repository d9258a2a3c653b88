#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/sync/task.h"
#include "os/child_groups.h"
#include "os/ending_signals_posix.h"
#include "os/fd_posix.h"
#include "os/process.h"
#include "os/signals.h"

extern char** environ;

namespace zorvi::os {
namespace {

using posix::timed_out;
constexpr std::size_t kReadBuffer = 8192;
// Without a pidfd (old kernels, some sandboxes) the wait for the child's end polls this often.
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Keeps the first `cap` bytes of a stream and counts the rest.
class OutputCap {
 public:
  explicit OutputCap(std::size_t cap) : cap_(cap) {}

  void add(std::string_view chunk) {
    if (full_) {
      drop(chunk);
      return;
    }
    out_.bytes.append(chunk);
    if (out_.bytes.size() <= cap_) return;
    full_ = true;
    // Cut at the cap, or before the character that straddles it (at most 3 bytes back, so that
    // a run of stray continuation bytes cannot pull the cut down).
    std::size_t cut = cap_;
    std::size_t back = cut;
    while (back > 0 && cap_ - back < 3 && is_continuation(out_.bytes[back])) --back;
    if (static_cast<unsigned char>(out_.bytes[back]) >= 0xC0) cut = back;
    drop(std::string_view(out_.bytes).substr(cut));
    out_.bytes.resize(cut);
  }

  CapturedOutput take() { return std::move(out_); }

 private:
  void drop(std::string_view bytes) {
    out_.dropped_bytes += bytes.size();
    out_.dropped_chars += static_cast<std::uint64_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char c) { return !is_continuation(c); }));
  }

  std::size_t cap_;
  bool full_ = false;
  CapturedOutput out_;
};

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// The child's environment: ours, with the ProcessSpec's variables set on top.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::set<std::string> overridden;
  for (const auto& [name, value] : spec.env) overridden.insert(name);
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!overridden.contains(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : spec.env) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// RAII for the posix_spawn structures.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

namespace posix {

// A process that holds a child's group from before the child is spawned, so that the group is
// registered before the child can run anything: the spawn joins it. It waits on a pipe whose
// write end only we hold: a byte lets it end alone; the pipe's end (our own end, however it comes,
// SIGKILL included) makes it kill its group first, itself with it.
struct GroupKeeper {
  pid_t pid = -1;
  base::UniqueFd hold;
  base::UniqueFd hold_read;  // kept open, so that a byte written never meets a closed pipe
};

std::expected<GroupKeeper, std::error_code> start_group_keeper() {
  auto pipe = posix::make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  // No handler of ours runs in it: every signal stays blocked there.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A copy of a program whose other threads may hold any lock: only calls that are safe in a
    // signal handler. It keeps nothing of ours open but its end of the pipe.
    ::setpgid(0, 0);
    if (::dup2(pipe->first.get(), 0) != 0) ::kill(0, SIGKILL);
    ::closefrom(1);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(0, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::kill(0, SIGKILL);  // itself too
    _exit(0);
  }
  const std::error_code fork_error = posix::last_error();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  // As the keeper does too: the group is there whichever of them comes first.
  ::setpgid(pid, pid);
  return GroupKeeper{pid, std::move(pipe->second), std::move(pipe->first)};
}

// Ends the keeper, alone (its group lives on) or with what is left of its group, and reaps it.
void end_keeper(GroupKeeper& keeper, bool alone) {
  if (keeper.pid <= 0) return;
  if (alone) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(keeper.hold.get(), &byte, 1);
  }
  keeper.hold.reset();
  keeper.hold_read.reset();
  while (waitpid(keeper.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  keeper.pid = -1;
}

}  // namespace posix

using posix::end_keeper;
using posix::GroupKeeper;
using posix::start_group_keeper;

std::vector<std::string> shell_argv(std::string_view line) {
  return {"/bin/sh", "-c", std::string(line)};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (folder.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---- PipeWriter ----

PipeWriter::PipeWriter(int fd) : fd_(fd) {}
PipeWriter::~PipeWriter() { close(); }

void PipeWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PipeWriter::is_open() const { return fd_ >= 0; }

std::expected<void, std::error_code> PipeWriter::write_all(std::string_view data,
                                                           Deadline deadline) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(posix::last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    pollfd fd{fd_, POLLOUT, 0};
    auto ready = posix::wait_ready(std::span(&fd, 1), deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
  return {};
}

// ---- PipeReader ----

PipeReader::PipeReader(int fd) : fd_(fd), buffer_(new char[kReadBuffer]) {}
PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> PipeReader::read_some(std::span<char> out,
                                                                  Deadline deadline) {
  if (out.empty()) return 0;
  if (begin_ < end_) {
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.get() + begin_, n);
    begin_ += n;
    return n;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(posix::last_error());
    pollfd fd{fd_, POLLIN, 0};
    auto ready = posix::wait_ready(std::span(&fd, 1), deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

std::expected<std::size_t, std::error_code> PipeReader::read_line(std::string& line,
                                                                  std::size_t max_bytes,
                                                                  Deadline deadline) {
  std::size_t appended = 0;
  while (appended < max_bytes) {
    if (begin_ == end_) {
      auto n = read_some(std::span(buffer_.get(), kReadBuffer), deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      begin_ = 0;
      end_ = *n;
    }
    const std::string_view available(buffer_.get() + begin_,
                                     std::min(end_ - begin_, max_bytes - appended));
    const std::size_t lf = available.find('\n');
    const std::size_t take = lf == std::string_view::npos ? available.size() : lf + 1;
    line.append(available.substr(0, take));
    begin_ += take;
    appended += take;
    if (lf != std::string_view::npos) break;
  }
  return appended;
}

std::expected<CapturedOutput, std::error_code> PipeReader::read_to_end(std::size_t cap,
                                                                       Deadline deadline) {
  OutputCap capture(cap);
  for (;;) {
    auto n = read_some(std::span(buffer_.get(), kReadBuffer), deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return capture.take();
    capture.add(std::string_view(buffer_.get(), *n));
  }
}

// ---- Process ----

struct Process::State {
  int pid = -1;
  GroupKeeper keeper;  // its pid is the child's group
  base::UniqueFd pidfd;
  std::unique_ptr<PipeWriter> stdin_pipe;
  std::unique_ptr<PipeReader> stdout_pipe;
  std::unique_ptr<PipeReader> stderr_pipe;
  std::mutex mutex;  // guards `exited`
  std::optional<ExitStatus> exited;

  // The child is waited for with WNOWAIT and reaped only when the State goes: until then it stays
  // a zombie, which keeps its pid (our group id) from being reused, so killing the group can
  // never hit a stranger.
  std::optional<ExitStatus> poll_exit() {
    {
      std::lock_guard lock(mutex);
      if (exited) return exited;
    }
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0 && errno != ECHILD) return std::nullopt;
    if (rc == 0 && info.si_pid == 0) return std::nullopt;  // still running
    std::lock_guard lock(mutex);
    // ECHILD: someone else reaped it (SIGCHLD ignored somewhere); it ended, how is unknown.
    exited = rc == 0 ? status_from(info) : ExitStatus{};
    return exited;
  }

  void kill_group() const {
    if (pid <= 0) return;
    ::kill(-keeper.pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the child moved to a group of its own
  }

  // Waits until the child may have ended or `deadline` passes. Throws Cancelled.
  void wait_exit_event(Deadline deadline) const {
    if (pidfd.valid()) {
      pollfd fd{pidfd.get(), POLLIN, 0};
      if (posix::wait_ready(std::span(&fd, 1), deadline)) return;
    }
    const Deadline next = std::chrono::steady_clock::now() + kExitPollInterval;
    (void)posix::wait_ready({}, std::min(deadline, next));
  }

  void reap() {
    forget_child_group(keeper.pid);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Last: until here its group id could not go to another process.
    end_keeper(keeper, false);
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  state_->kill_group();
  state_->reap();
}

std::expected<Process, std::error_code> Process::spawn(const ProcessSpec& spec) {
  // Our standard output may be a protocol stream (editor link, MCP peer): never share it.
  if (spec.argv.empty() || spec.stdout_mode == OutputMode::Inherit) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  SpawnSetup setup;
  auto* actions = &setup.actions;

  // Our ends of the pipes, and the child's ends (closed here once the child has them).
  base::UniqueFd in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  auto make = [](base::UniqueFd& read_end, base::UniqueFd& write_end) -> std::error_code {
    auto p = posix::make_pipe();
    if (!p) return p.error();
    read_end = std::move(p->first);
    write_end = std::move(p->second);
    return {};
  };
  if (spec.stdin_mode == InputMode::Pipe) {
    if (auto ec = make(in_theirs, in_ours)) return std::unexpected(ec);
    posix_spawn_file_actions_adddup2(actions, in_theirs.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  }
  auto output = [&](OutputMode mode, int target, base::UniqueFd& ours,
                    base::UniqueFd& theirs) -> std::error_code {
    if (mode == OutputMode::Pipe) {
      if (auto ec = make(ours, theirs)) return ec;
      posix_spawn_file_actions_adddup2(actions, theirs.get(), target);
    } else if (mode == OutputMode::Null) {
      posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    }
    return {};
  };
  if (auto ec = output(spec.stdout_mode, 1, out_ours, out_theirs)) return std::unexpected(ec);
  if (auto ec = output(spec.stderr_mode, 2, err_ours, err_theirs)) return std::unexpected(ec);
  // Nothing else crosses over, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (!spec.folder.empty()) posix_spawn_file_actions_addchdir_np(actions, spec.folder.c_str());

  // The group first, registered: the program's end kills it from here on, whatever the spawn
  // then does (an exec on a hung mount never returns) and however soon the end comes.
  auto keeper = start_group_keeper();
  if (!keeper) return std::unexpected(keeper.error());
  if (!register_child_group(keeper->pid)) {
    // The program is ending: nothing starts.
    end_keeper(*keeper, false);
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);  // SIGPIPE ignored here is default there
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, keeper->pid);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts = spec.argv;
  std::vector<std::string> env_texts = child_environment(spec);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  pid_t pid = -1;
  const bool search = spec.argv[0].find('/') == std::string::npos;
  if (posix::ending_signal_hooks.spawning != nullptr) posix::ending_signal_hooks.spawning();
  const int rc = search
                     ? posix_spawnp(&pid, argv[0], actions, &setup.attr, argv.data(), envp.data())
                     : posix_spawn(&pid, argv[0], actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    forget_child_group(keeper->pid);
    end_keeper(*keeper, false);
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  if (posix::ending_signal_hooks.spawned != nullptr) posix::ending_signal_hooks.spawned(pid);
  auto state = std::make_unique<State>();
  state->pid = pid;
  state->keeper = std::move(*keeper);
  // glibc 2.36's <sys/pidfd.h> lacks C linkage, so call the kernel directly.
  state->pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  Process process(std::move(state));
  // From here on the Process owns the child: an early return kills it.
  for (base::UniqueFd* fd : {&in_ours, &out_ours, &err_ours}) {
    if (fd->valid()) {
      if (auto ec = posix::set_nonblocking(fd->get())) return std::unexpected(ec);
    }
  }
  State& st = *process.state_;
  if (in_ours.valid()) st.stdin_pipe.reset(new PipeWriter(in_ours.release()));
  if (out_ours.valid()) st.stdout_pipe.reset(new PipeReader(out_ours.release()));
  if (err_ours.valid()) st.stderr_pipe.reset(new PipeReader(err_ours.release()));
  return process;
}

int Process::pid() const { return state_ ? state_->pid : -1; }
PipeWriter* Process::stdin_pipe() { return state_->stdin_pipe.get(); }
PipeReader* Process::stdout_pipe() { return state_->stdout_pipe.get(); }
PipeReader* Process::stderr_pipe() { return state_->stderr_pipe.get(); }

std::optional<ExitStatus> Process::try_wait() { return state_->poll_exit(); }

std::optional<ExitStatus> Process::wait_until(Deadline deadline) {
  State& st = *state_;
  try {
    for (;;) {
      if (auto status = st.poll_exit()) return status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      st.wait_exit_event(deadline);
    }
  } catch (const base::Cancelled&) {
    st.kill_group();
    throw;
  }
}

std::optional<ExitStatus> Process::wait_for(std::chrono::steady_clock::duration timeout) {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

ExitStatus Process::wait() { return *wait_until(kNoDeadline); }

void Process::kill() { state_->kill_group(); }

std::expected<ProcessOutput, std::error_code> Process::collect(std::size_t cap, Deadline deadline) {
  State& st = *state_;
  std::array<PipeReader*, 2> readers{st.stdout_pipe.get(), st.stderr_pipe.get()};
  std::array<OutputCap, 2> caps{OutputCap(cap), OutputCap(cap)};
  std::array<bool, 2> open{};
  for (std::size_t i = 0; i < 2; ++i) {
    PipeReader* r = readers[i];
    open[i] = r != nullptr;
    if (r != nullptr && r->begin_ < r->end_) {  // left in the buffer by an earlier read_line
      caps[i].add(std::string_view(r->buffer_.get() + r->begin_, r->end_ - r->begin_));
      r->begin_ = r->end_ = 0;
    }
  }
  try {
    while (open[0] || open[1]) {
      std::array<pollfd, 2> fds{};
      std::array<std::size_t, 2> which{};
      std::size_t n = 0;
      for (std::size_t i = 0; i < 2; ++i) {
        if (open[i]) {
          fds[n] = {readers[i]->fd_, POLLIN, 0};
          which[n++] = i;
        }
      }
      auto ready = posix::wait_ready(std::span(fds.data(), n), deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(timed_out());
      for (std::size_t k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        PipeReader& r = *readers[which[k]];
        const ssize_t got = ::read(r.fd_, r.buffer_.get(), kReadBuffer);
        if (got > 0) {
          caps[which[k]].add(std::string_view(r.buffer_.get(), static_cast<std::size_t>(got)));
        } else if (got == 0) {
          open[which[k]] = false;
        } else if (errno != EAGAIN && errno != EINTR) {
          return std::unexpected(posix::last_error());
        }
      }
    }
  } catch (const base::Cancelled&) {
    st.kill_group();
    throw;
  }
  auto status = wait_until(deadline);
  if (!status) return std::unexpected(timed_out());
  return ProcessOutput{*status, caps[0].take(), caps[1].take()};
}

void Process::detach() {
  std::shared_ptr<State> state(std::move(state_));
  forget_child_group(state->keeper.pid);  // meant to outlive us
  end_keeper(state->keeper, true);
  state->stdin_pipe.reset();
  state->stdout_pipe.reset();
  state->stderr_pipe.reset();
  std::thread([state] { state->reap(); }).detach();
}

}  // namespace zorvi::os
