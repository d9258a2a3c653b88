// Running a piece of a test as a user without privileges. File modes do not bind root, and CI may
// run as root: a test of what a user may not do runs that part in a child that has given up root.
//
// Such a child must not depend on where the checkout lives. The checkout may sit under a folder
// only root may enter (a private temporary folder, /root): the child then can reach neither the
// build folder nor the working directory the test started in. So the child works inside the
// folder handed to it, moves into that folder as it drops root, and runs programs from copies
// made there (start_unprivileged); a folder it still cannot reach is named as the failure.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvi::testkit {

// Whom a child that gives up root becomes.
enum class UnprivilegedUser {
  // nobody (user and group 65534).
  Nobody,
  // A user and group id of the child's own (from 40000 + its process id % 20000), for a test
  // whose limits count per user, such as the number of threads, and must not share them with
  // what else runs as nobody.
  OfItsOwn,
};

// For a forked child (before it runs another program, say): when running as root, hands `tree`
// (recursively) to the user and becomes that user for good; otherwise changes nothing. In either
// case the child then works in `tree`: its working directory is `tree`, and when the user cannot
// enter a folder on the way to it, the error names that folder. The error text, or "" on success.
std::string become_unprivileged(const std::filesystem::path& tree,
                                UnprivilegedUser user = UnprivilegedUser::Nobody);

// Runs `body` in a forked child and returns the text it returned. When the test runs as root, the
// child first hands `tree` (a test's temporary folder) to nobody and becomes nobody
// (become_unprivileged); otherwise it runs as it is. A child that fails
// to do so, throws or dies gives "child failed: …" instead.
std::string run_unprivileged(const std::filesystem::path& tree,
                             const std::function<std::string()>& body,
                             UnprivilegedUser user = UnprivilegedUser::Nobody);

// A program to start as a user without privileges.
struct UnprivilegedProgram {
  // The folder handed to the user; the program is copied into it (under ".programs/").
  std::filesystem::path tree;
  // The program to run (a path), and its arguments after the program name.
  std::filesystem::path program;
  std::vector<std::string> args;
  // Its working directory: `tree` or a folder inside it.
  std::filesystem::path folder;
  // Its standard input and output (the test's standard error is kept).
  int in = 0;
  int out = 1;
};

// Starts `run.program` in a forked child that, when the test runs as root, has become nobody
// (become_unprivileged on `run.tree`). The child runs a copy of the program made inside the
// tree, so it starts wherever the build lives. The child's process id once the program runs, or
// why it could not be started: the copy, the change of user, a folder the user cannot enter, the
// exec. The caller waits for the child.
std::expected<pid_t, std::string> start_unprivileged(const UnprivilegedProgram& run);

// The system's limit on a user's threads (RLIMIT_NPROC, processes count alike), for a test of
// what happens when no thread can be started. It binds everyone but root, so such a test runs in
// a child that has given up root for a user of its own (run_unprivileged with OfItsOwn). The
// setters answer false when the limit could not be set.

// Threads (of every process) whose real user is ours: what the limit counts.
std::size_t threads_of_our_user();
// Sets the soft limit on our user's threads, at most the hard limit. A limit of 0 binds however
// many threads the user has elsewhere.
bool limit_threads(rlim_t soft);
// Lets our user start `room` more threads.
bool allow_threads(std::size_t room);
bool allow_any_threads();

// The limit on descriptors (RLIMIT_NOFILE), for a test of what happens at it; it binds root too.
// Lets this process open `room` more descriptors: the soft limit becomes the number of the
// (`room` + 1)-th free descriptor. False when it could not be set.
bool allow_descriptors(std::size_t room);

}  // namespace zorvi::testkit
