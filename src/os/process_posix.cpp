#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/nul.h"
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

// Reaps the child `pid`, which has ended or is about to.
void reap_child(int pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Ends a registered child for good: kills it and its group, takes it out, reaps it.
void end_child(int pid) {
  kill_child(pid);
  forget_child(pid);
  reap_child(pid);
}

// A child a spawner made, registered, until a Process takes it: ended when it goes untaken.
class SpawnedChild {
 public:
  SpawnedChild() = default;
  explicit SpawnedChild(int pid) : pid_(pid) {}
  SpawnedChild(SpawnedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  // The child held before goes with `other`, which ends it.
  SpawnedChild& operator=(SpawnedChild&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  ~SpawnedChild() {
    if (pid_ > 0) end_child(pid_);
  }
  int take() { return std::exchange(pid_, -1); }

 private:
  int pid_ = -1;
};

// What a spawner hands back: posix_spawn's answer (or ECANCELED: the program's end began), and the
// child it made, which must not run on unless the answer is a success.
struct Spawned {
  std::error_code error{ECANCELED, std::system_category()};
  SpawnedChild child;
};

// Why a spawner could not open its list of children: no descriptor or memory free is the system's
// reason; anything else (no /proc, a kernel without the list) is said as such.
std::error_code children_list_error(int error) {
  if (error == EMFILE || error == ENFILE || error == ENOMEM) {
    return {error, std::system_category()};
  }
  return SpawnError::NoChildrenList;
}

// A spawn, run on a thread of its own (its spawner), so that its caller can give it up:
// posix_spawn returns only once the child has run its program or failed to, and that may never
// happen (an exec on a hung mount). Made ready by the caller before the spawner starts, and shared
// by the two.
struct Spawn {
  SpawnSetup setup;
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool search = false;                   // argv[0] is looked up along PATH
  std::array<base::UniqueFd, 3> theirs;  // the child's ends of its pipes, open until it has them
  // The spawner's list of its children, once it has opened it (-1 before). It is closed only when
  // both have let the Spawn go: the caller reads it while it holds the Spawn, and the spawner
  // takes itself out of the registry (which waits for every ending reading it) before it lets go.
  std::atomic<int> children{-1};

  ~Spawn() {
    if (const int list = children.load(); list >= 0) ::close(list);
  }
};

// The spawner's work; a caller that gives the spawn up drops the receiver of `result`. Every
// signal is blocked on its thread, so the ending's handler runs on another one: were it to run
// here, between the check for the end and the clone, it would wait for a child that this thread
// could not make until the handler returned.
void run_spawner(Spawn& s, base::OneShotSender<Spawned>& result) {
  // Opened before the spawner is entered, so that the ending needs no descriptor to read it. With
  // none free the spawn fails: a spawn the ending cannot see must not run.
  const int list = open_own_children();
  if (list < 0) {
    (void)result.send({.error = children_list_error(errno), .child = {}});
    return;
  }
  s.children.store(list);
  const int tid = static_cast<int>(::gettid());
  Spawned spawned;
  // Registered before the child exists: from its clone on, the end finds it in the list.
  if (register_spawner(tid, list)) {
    if (posix::ending_signal_hooks.spawning != nullptr) posix::ending_signal_hooks.spawning();
    pid_t pid = -1;
    if (!result.is_closed()) {
      const int error = s.search ? posix_spawnp(&pid, s.argv[0], &s.setup.actions, &s.setup.attr,
                                                s.argv.data(), s.envp.data())
                                 : posix_spawn(&pid, s.argv[0], &s.setup.actions, &s.setup.attr,
                                               s.argv.data(), s.envp.data());
      spawned.error = std::error_code(error, std::system_category());
    }
    if (!spawned.error) {
      if (posix::ending_signal_hooks.spawned != nullptr) posix::ending_signal_hooks.spawned(pid);
      spawned.child = SpawnedChild(pid);
      // Its pid first, then the spawner out: the end always finds it one way or the other.
      if (!register_child(pid)) {
        // The end has begun: it must not run on.
        spawned.error = std::error_code(ECANCELED, std::system_category());
      }
    }
  }
  forget_spawner(tid, list);
  // When the caller gave the spawn up, the send fails and what was made is ended here; when it gave
  // up after this send, what was made is ended with the one-shot's state (see run_spawn). Either
  // way the child is reaped only once the caller has no more use for the list: after its receiver
  // went.
  (void)result.send(std::move(spawned));
}

// Runs `spawn` on a spawner and waits for it; answers the child's pid, registered. On a stop
// request of the current task the spawn is given up and Cancelled is thrown at once. What it
// started ends in three places: a child made so far is killed here, through the spawner's list;
// one whose answer the spawner sends after the receiver went is ended (killed, taken out of the
// registry, reaped) by the spawner, whose send fails; and one whose answer came after the wait gave
// up but before the receiver went stays untaken in the one-shot's shared state, and is ended the
// same way when that state goes with the last of its two ends, on either thread.
std::expected<int, std::error_code> run_spawn(const std::shared_ptr<Spawn>& spawn) {
  auto [sender, receiver] = base::make_oneshot<Spawned>();
  std::thread spawner;
  {
    // It keeps the mask it starts with: every signal blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      spawner = std::thread(
          [spawn, result = std::move(sender)]() mutable { run_spawner(*spawn, result); });
    } catch (const std::system_error& error) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return std::unexpected(error.code());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  // It ends on its own once the spawn is over: nothing waits for that.
  spawner.detach();
  std::expected<Spawned, base::RecvError> spawned;
  try {
    spawned = receiver.wait();
  } catch (const base::Cancelled&) {
    // Given up: its child made so far dies now, while the receiver still keeps the spawner from
    // reaping it; one it makes later, it ends itself once it finds the receiver gone, or the
    // one-shot's state ends it when its answer is already there.
    if (const int list = spawn->children.load(); list >= 0) kill_listed_children(list);
    throw;
  }
  // The spawner always answers; without an answer it can only have failed.
  if (!spawned)
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (spawned->error) return std::unexpected(spawned->error);
  return spawned->child.take();
}

}  // namespace

std::vector<std::string> shell_argv(std::string_view line) {
  return {"/bin/sh", "-c", std::string(line)};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || base::text::holds_nul(name)) {
    return std::nullopt;
  }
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
  int pid = -1;  // also its group's id
  base::UniqueFd pidfd;
  std::unique_ptr<PipeWriter> stdin_pipe;
  std::unique_ptr<PipeReader> stdout_pipe;
  std::unique_ptr<PipeReader> stderr_pipe;
  std::mutex mutex;  // guards `exited`
  std::optional<ExitStatus> exited;

  // The child is waited for with WNOWAIT and reaped only when the State goes: until then it stays
  // a zombie, which keeps its pid and group id from being reused, so killing it and its group can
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
    if (pid > 0) kill_child(pid);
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
  if (state_) end_child(state_->pid);
}

std::expected<Process, std::error_code> Process::spawn(const ProcessSpec& spec) {
  // Our standard output may be a protocol stream (editor link, MCP peer): never share it.
  if (spec.argv.empty() || spec.stdout_mode == OutputMode::Inherit) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (const std::error_code nul = refuse_nul(spec)) return std::unexpected(nul);
  auto spawn = std::make_shared<Spawn>();
  auto* actions = &spawn->setup.actions;

  // Our ends of the pipes; the child's ends stay with the spawn until it is done.
  base::UniqueFd in_ours, out_ours, err_ours;
  auto make = [](base::UniqueFd& read_end, base::UniqueFd& write_end) -> std::error_code {
    auto p = posix::make_pipe();
    if (!p) return p.error();
    read_end = std::move(p->first);
    write_end = std::move(p->second);
    return {};
  };
  if (spec.stdin_mode == InputMode::Pipe) {
    if (auto ec = make(spawn->theirs[0], in_ours)) return std::unexpected(ec);
    posix_spawn_file_actions_adddup2(actions, spawn->theirs[0].get(), 0);
  } else {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  }
  auto output = [&](OutputMode mode, int target, base::UniqueFd& ours) -> std::error_code {
    base::UniqueFd& theirs = spawn->theirs[static_cast<std::size_t>(target)];
    if (mode == OutputMode::Pipe) {
      if (auto ec = make(ours, theirs)) return ec;
      posix_spawn_file_actions_adddup2(actions, theirs.get(), target);
    } else if (mode == OutputMode::Null) {
      posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    }
    return {};
  };
  if (auto ec = output(spec.stdout_mode, 1, out_ours)) return std::unexpected(ec);
  if (auto ec = output(spec.stderr_mode, 2, err_ours)) return std::unexpected(ec);
  for (base::UniqueFd* fd : {&in_ours, &out_ours, &err_ours}) {
    if (fd->valid()) {
      if (auto ec = posix::set_nonblocking(fd->get())) return std::unexpected(ec);
    }
  }
  // Nothing else crosses over, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (!spec.folder.empty()) posix_spawn_file_actions_addchdir_np(actions, spec.folder.c_str());

  // The child leads a group of its own (so that it cannot leave it by setsid), with the default
  // signal actions (SIGPIPE ignored here is default there) and none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn->setup.attr, &all);
  posix_spawnattr_setsigmask(&spawn->setup.attr, &none);
  posix_spawnattr_setpgroup(&spawn->setup.attr, 0);
  posix_spawnattr_setflags(&spawn->setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  spawn->argv_texts = spec.argv;
  spawn->env_texts = child_environment(spec);
  spawn->argv = c_strings(spawn->argv_texts);
  spawn->envp = c_strings(spawn->env_texts);
  spawn->search = spec.argv[0].find('/') == std::string::npos;

  auto state = std::make_unique<State>();  // made first: the child's owner is ready once it runs
  auto finished = run_spawn(spawn);
  if (!finished) return std::unexpected(finished.error());
  state->pid = *finished;
  // glibc 2.36's <sys/pidfd.h> lacks C linkage, so call the kernel directly.
  state->pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, state->pid, 0)));
  Process process(std::move(state));
  // From here on the Process owns the child: an exception kills it.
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
  // Meant to outlive us. Its spawner has left the registry too, and the kernel gives what a thread
  // leaves at its end to the oldest thread still running (the main one), never a spawner.
  forget_child(state->pid);
  state->stdin_pipe.reset();
  state->stdout_pipe.reset();
  state->stderr_pipe.reset();
  std::thread([state] { reap_child(state->pid); }).detach();
}

}  // namespace zorvi::os
