#include "testkit/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "os/console_out.h"

namespace zorvi::testkit {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

}  // namespace

std::string become_unprivileged(const std::filesystem::path& tree) {
  if (::geteuid() != 0) return {};
  std::error_code error;
  if (::lchown(tree.c_str(), kNobody, kNoGroup) != 0) return "lchown " + tree.string();
  for (std::filesystem::recursive_directory_iterator it(tree, error), end; !error && it != end;
       it.increment(error)) {
    if (::lchown(it->path().c_str(), kNobody, kNoGroup) != 0)
      return "lchown " + it->path().string();
  }
  if (error) return "walk " + tree.string() + ": " + error.message();
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
    return "cannot become nobody";
  }
  if (::setuid(0) == 0) return "root could be taken back";
  return {};
}

std::string run_unprivileged(const std::filesystem::path& tree,
                             const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: pipe";
  const pid_t child = ::fork();
  if (child < 0) return "child failed: fork";
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      const std::string dropped = become_unprivileged(tree);
      out = dropped.empty() ? body() : "child failed: " + dropped;
    } catch (...) {
      out = "child failed: an exception";
    }
    (void)os::write_shown(fds[1], out);  // a pipe: byte-exact
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: it died";
  return got;
}

}  // namespace zorvi::testkit
