/*
 * Runs the git helpers against a real repository, planted shell scripts and changed PATH values,
 * then lists a folder holding skipped names and a link. Folders are laid out first and the
 * environment set next, because the environment at the time of the call decides which git is
 * found.
 */
#include "coding/git.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "coding/test_project.h"
#include "os/process.h"
#include "testkit/scoped_env.h"

namespace zorvi::coding {
namespace {

namespace fs = std::filesystem;
using testing::TestProject;

// Runs the real git in `folder` with a home of the test's own.
void git(const fs::path& folder, std::vector<std::string> args) {
  auto program = os::find_program("git");
  ASSERT_TRUE(program);
  args.insert(args.begin(), program->string());
  // The user's and the system's git configuration are shut out, so settings such as commit signing
  // cannot change the outcome.
  os::ProcessSpec spec{
      args, folder, {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}}};
  auto process = os::Process::spawn(spec);
  ASSERT_TRUE(process);
  auto out = process->collect(1 << 20);
  ASSERT_TRUE(out && out->status.success()) << out->err.bytes;
}

// A program named `name` in `folder` that prints `out` and exits with `code`.
void plant_script(const fs::path& folder, const std::string& name, const std::string& body) {
  fs::create_directories(folder);
  TestProject::write_at(folder / name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(folder / name, fs::perms::owner_all);
}

TEST(GitBranchAndStatus, ReportsTheBranchAndTheChangedFiles) {
  if (!os::find_program("git")) GTEST_SKIP() << "git is not installed";
  TestProject p;
  git(p.project(), {"init", "-q", "-b", "work"});
  // `git rev-parse --abbrev-ref HEAD` fails on a branch without commits, hence an empty one; its
  // author is given here because no configuration supplies it.
  git(p.project(), {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty",
                    "-m", "start"});
  EXPECT_EQ(git_branch_and_status(p.project()), (GitState{"work", 0}));
  p.write("a.txt", "a");
  p.write("b.txt", "b");
  p.write("src/c.txt", "c");
  // git lists an untracked folder as one line by default, so a.txt, b.txt and src/ make 3.
  EXPECT_EQ(git_branch_and_status(p.project()), (GitState{"work", 3}));
}

TEST(GitBranchAndStatus, IsAbsentOutsideARepositoryOrWithoutGit) {
  TestProject p;
  if (os::find_program("git")) {
    // Stops git's upward search, or a repository around the test's folder could be found.
    testkit::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", p.root().string());
    EXPECT_EQ(git_branch_and_status(p.project()), std::nullopt);
  }
  testkit::ScopedEnv path("PATH", (p.root() / "empty").string());
  EXPECT_EQ(git_branch_and_status(p.project()), std::nullopt);
  // `--version` needs no repository, so None here comes from git not being found.
  EXPECT_EQ(run_git(p.project(), {"--version"}), std::nullopt);
}

TEST(GitBranchAndStatus, CountsNoChangesWhenStatusFails) {
  TestProject p;
  plant_script(p.root() / "bin", "git",
               "if [ \"$1\" = rev-parse ]; then echo '  main  '; exit 0; fi; exit 1");
  testkit::ScopedEnv path("PATH", (p.root() / "bin").string());
  EXPECT_EQ(git_branch_and_status(p.project()), (GitState{"main", 0}));
}

TEST(RunGit, NeverRunsAGitFromARelativePathEntry) {
  TestProject p;
  plant_script(p.project() / "bin", "git", "touch planted_git_ran; echo main");
  // Both entries are relative; `bin` would lead to the script if it were taken from the project
  // folder.
  testkit::ScopedEnv path("PATH", "bin:.");
  EXPECT_EQ(run_git(p.project(), {"rev-parse"}), std::nullopt);
  EXPECT_FALSE(fs::exists(p.project() / "planted_git_ran"));
}

TEST(ProjectEntries, NamesTopLevelEntriesWithoutSkippedOnes) {
  TestProject p;
  fs::create_directories(p.project() / "src");
  fs::create_directories(p.project() / "target");
  fs::create_directories(p.project() / ".git");
  p.write("README.md", "");
  p.write("dist", "a file named like a skipped folder");
  fs::create_directory_symlink(p.project() / "src", p.project() / "src_link");
  auto entries = project_entries(p.project());
  std::sort(entries.begin(), entries.end());
  // The file `dist` is dropped by its name although it is no folder, and the link to a folder gets
  // no "/".
  EXPECT_EQ(entries, (std::vector<std::string>{"README.md", "src/", "src_link"}));
  EXPECT_TRUE(project_entries(p.project() / "missing").empty());
}

}  // namespace
}  // namespace zorvi::coding
