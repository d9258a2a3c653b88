#include "testkit/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "fmt/format.h"
#include "os/console.h"
#include "os/console_out.h"
#include "testkit/child.h"

namespace zorvi::testkit {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

uid_t user_id(UnprivilegedUser user) {
  switch (user) {
    case UnprivilegedUser::Nobody:
      return kNobody;
    case UnprivilegedUser::OfItsOwn:
      return static_cast<uid_t>(40000 + ::getpid() % 20000);
  }
  return kNobody;
}

// Moves into `tree`; when that fails, the reason, naming the first folder on the way that the
// user may not enter (the usual cause: a checkout or temporary folder under one open to root
// only).
std::string enter(const fs::path& tree) {
  if (::chdir(tree.c_str()) == 0) return {};
  const std::string reason = std::strerror(errno);
  fs::path prefix;
  for (const fs::path& part : tree) {
    prefix /= part;
    if (::access(prefix.c_str(), X_OK) != 0) {
      return "user " + std::to_string(::geteuid()) + " cannot enter " + prefix.string() + ": " +
             std::strerror(errno) + " (every folder above the one handed over must be open to it)";
    }
  }
  return "cannot enter " + tree.string() + ": " + reason;
}

// Reads `fd` to its end and closes it.
std::string read_all(int fd) {
  std::string got = os::read_to_end(fd).value_or(std::string());
  ::close(fd);
  return got;
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string become_unprivileged(const fs::path& tree, UnprivilegedUser user) {
  if (::geteuid() == 0) {
    const uid_t id = user_id(user);
    std::error_code error;
    if (::lchown(tree.c_str(), id, id) != 0) return "lchown " + tree.string();
    for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end;
         it.increment(error)) {
      if (::lchown(it->path().c_str(), id, id) != 0) return "lchown " + it->path().string();
    }
    if (error) return "walk " + tree.string() + ": " + error.message();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
        ::setresuid(id, id, id) != 0) {
      return "cannot become user " + std::to_string(id);
    }
    if (::setuid(0) == 0) return "root could be taken back";
  }
  return enter(tree);
}

std::string run_unprivileged(const fs::path& tree, const std::function<std::string()>& body,
                             UnprivilegedUser user) {
  return run_in_child([&]() -> std::string {
    const std::string dropped = become_unprivileged(tree, user);
    return dropped.empty() ? body() : "child failed: " + dropped;
  });
}

std::expected<pid_t, std::string> start_unprivileged(const UnprivilegedProgram& run) {
  // A copy inside the tree is reachable wherever the build lives, and handed over with the tree.
  const fs::path copy = run.tree / ".programs" / run.program.filename();
  std::error_code error;
  fs::create_directories(copy.parent_path(), error);
  if (!error) fs::copy_file(run.program, copy, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(copy, fs::perms(0755), error);
  if (error) {
    return std::unexpected("cannot copy " + run.program.string() + " into " + run.tree.string() +
                           ": " + error.message());
  }
  std::vector<std::string> args{copy.string()};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child reports why it could not start on this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected("pipe: " + std::string(std::strerror(errno)));
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected("fork: " + std::string(std::strerror(errno)));
  }
  if (child == 0) {
    ::close(report[0]);
    const auto fail = [&](const std::string& why) {
      (void)os::write_shown(report[1], why);
      ::_exit(127);
    };
    if (std::string dropped = become_unprivileged(run.tree); !dropped.empty()) fail(dropped);
    if (::dup2(run.in, 0) < 0 || ::dup2(run.out, 1) < 0)
      fail("dup2: " + std::string(std::strerror(errno)));
    if (::chdir(run.folder.c_str()) != 0) {
      fail("cannot enter " + run.folder.string() + ": " + std::strerror(errno));
    }
    reset_signals_for_exec();
    ::execv(argv[0], argv.data());
    fail("cannot run " + copy.string() + ": " + std::strerror(errno));
  }
  ::close(report[1]);
  const std::string failure = read_all(report[0]);
  if (failure.empty()) return child;
  (void)wait_for(child);
  return std::unexpected(failure);
}

std::size_t threads_of_our_user() {
  const std::string uid_line = "Uid:\t" + std::to_string(::getuid()) + "\t";
  std::size_t count = 0;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", gone)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
          count += line.starts_with(uid_line) ? 1 : 0;
          break;
        }
      }
    }
  }
  return count;
}

bool limit_threads(rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

bool allow_threads(std::size_t room) { return limit_threads(threads_of_our_user() + room); }

bool allow_any_threads() { return limit_threads(RLIM_INFINITY); }

bool allow_descriptors(std::size_t room) {
  // Under the sanitizers, the first check of a virtual call on each type reads memory through a
  // pipe, which needs two descriptors that a process at its limit may lack: the calls of a failure
  // there (comparing an error, its message, a formatted text) are checked here first.
  for (const std::error_category* category : {&std::system_category(), &std::generic_category()}) {
    const std::error_code code(EMFILE, *category);
    if (code == std::errc::too_many_files_open && code.message().empty()) return false;
  }
  if (fmt::format("{}", room).empty()) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The limit is on descriptor numbers: those taken below it are not free.
  rlim_t below = 0;
  for (std::size_t free = 0;; ++below) {
    if (below >= limit.rlim_cur) return false;
    const bool taken = ::fcntl(static_cast<int>(below), F_GETFD) != -1;
    if (!taken && free++ == room) break;
  }
  limit.rlim_cur = below;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace zorvi::testkit
