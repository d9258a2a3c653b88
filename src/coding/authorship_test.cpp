/*
 * Runs the authorship code against a real git work tree and a shell script named git-ai that logs
 * what it receives. The fixture makes the repository and plants a script that succeeds; a test
 * that needs a failing or hanging one overwrites it at the same path. Some tests only look at
 * which program is found through PATH and HOME. The others send reports, through the toolbox or
 * straight through a context, and then compare the log lines or the note left in the shared notes.
 */
#include "coding/authorship.h"

#include <gtest/gtest.h>

#include "base/text/lines.h"
#include "coding/test_project.h"
#include "os/process.h"
#include "os/signals.h"
#include "testkit/scoped_env.h"

namespace zorvi::coding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call;
using testing::TestProject;

// The file needs its execute permission before it can be spawned, and the first line names the
// shell that runs it.
void make_script(const fs::path& path, const std::string& body) {
  TestProject::write_at(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// A project in a git work tree and a git-ai of the test's own that records each report (its
// arguments on one line, its input on the next) and then runs `then`.
class Authorship : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the process,
    // here the whole test binary. When it is ignored, the write returns an error instead.
    os::ignore_sigpipe();
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on git_folder_
    // and the repository.
    if (!os::find_program("git")) GTEST_SKIP() << "git is not installed";
    git_folder_ = os::find_program("git")->parent_path();
    // The identity is given on the command line and the global configuration is /dev/null, so the
    // commit does not depend on the settings of the machine's user.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"git", "init", "-q"},
          std::vector<std::string>{"git", "-c", "user.name=t", "-c", "user.email=t@e", "commit",
                                   "-q", "--allow-empty", "-m", "start"}}) {
      auto git = os::Process::spawn(
          os::ProcessSpec{args, p.project(), {{"GIT_CONFIG_GLOBAL", "/dev/null"}}});
      ASSERT_TRUE(git);
      ASSERT_TRUE(git->wait().success());
    }
    plant_git_ai("exit 0");
  }

  void plant_git_ai(const std::string& then) {
    // The report has no line feed of its own, so the last echo ends its line. One run therefore
    // adds two log lines, and logged() yields two entries for it. cat returns only at the end of
    // input, so `then` runs after the whole report is read.
    make_script(bin() / "git-ai", "echo \"$@\" >> '" + log().string() + "'\ncat >> '" +
                                      log().string() + "'\necho >> '" + log().string() + "'\n" +
                                      then);
  }
  fs::path bin() const { return p.root() / "bin"; }
  fs::path log() const { return p.root() / "reports.log"; }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    const std::string text = TestProject::read_at(log());
    for (auto line : base::text::lines(text)) out.emplace_back(line);
    return out;
  }
  // The git folder stays on the path because the recorder needs git too; bin comes first so that
  // its git-ai is the one found.
  std::string path_with_bin() const { return bin().string() + ":" + git_folder_.string(); }

  // Contexts made here share the fixture's notes, so a note left by one is still waiting when the
  // next one fails.
  AuthorshipContext context(std::chrono::milliseconds limit = 10s) {
    return AuthorshipContext("model-1", "conv-1", AuthorshipTarget{bin() / "git-ai", p.project()},
                             notes, limit);
  }

  TestProject p;
  fs::path git_folder_;
  std::shared_ptr<AuthorshipNotes> notes = std::make_shared<AuthorshipNotes>();
};

TEST_F(Authorship, StartsOnlyInAWorkTreeWithGitAi) {
  // This home has no .git-ai folder yet, which keeps a git-ai installed for the user running the
  // tests out of the search.
  testkit::ScopedEnv home("HOME", (p.root() / "home").string());
  {
    testkit::ScopedEnv path("PATH", path_with_bin());
    auto recorder = AuthorshipRecorder::start(p.project());
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->target().git_ai, bin() / "git-ai");
    EXPECT_EQ(recorder->target().repo_folder, p.project());
    // The ceiling stops git's upward search for a repository at the test's root. Without it, a
    // work tree that happens to contain the temporary folder would make the outside folder count
    // as one.
    testkit::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", p.root().string());
    EXPECT_FALSE(AuthorshipRecorder::start(p.outside()));
  }
  // Not on an absolute PATH folder: a git-ai in the project (reached through ".") is never taken.
  make_script(p.project() / "git-ai", "touch planted_ran");
  {
    // Both "." and "bin" are relative entries, and the home has no git-ai at this point, so
    // nothing may be found.
    testkit::ScopedEnv path("PATH", ".:bin:" + git_folder_.string());
    EXPECT_FALSE(AuthorshipRecorder::start(p.project()));
  }
  // The profile folder's git-ai comes after the search path.
  make_script(p.root() / "home/.git-ai/bin/git-ai", "exit 0");
  {
    testkit::ScopedEnv path("PATH", git_folder_.string());
    auto recorder = AuthorshipRecorder::start(p.project());
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->target().git_ai, p.root() / "home/.git-ai/bin/git-ai");
  }
  {
    testkit::ScopedEnv path("PATH", path_with_bin());
    // Both places hold a git-ai now, and the one on PATH wins.
    EXPECT_EQ(AuthorshipRecorder::start(p.project())->target().git_ai, bin() / "git-ai");
  }
  EXPECT_FALSE(fs::exists(p.project() / "planted_ran"));
}

TEST_F(Authorship, ReportsAroundChangesAndCommands) {
  auto hook = std::make_shared<AuthorshipContext>(context());
  auto [events, inbox] = base::make_channel<RunEvent>();
  auto tools = build_toolbox(std::make_shared<ToolboxContext>(p.context()), events, hook);
  ASSERT_TRUE(tools[1]->execute({{"path", "a.txt"}}));  // read_file: no report
  ASSERT_TRUE(tools[4]->execute({{"path", "a.txt"}, {"content", "x\n"}}));
  // An absolute path stands in the reports as given, without the project folder in front. Only a
  // returned outcome is asserted, not that the edit worked, and both of its reports are expected
  // all the same.
  ASSERT_TRUE(tools[3]->execute({{"path", "/abs/b.txt"}, {"old_text", "no"}, {"new_text", "x"}}));
  ASSERT_TRUE(tools[5]->execute({{"command", "true"}}));
  const std::string args = "checkpoint agent-v1 --hook-input stdin";
  const std::string dir = p.project().string();
  // Three reported calls give six reports, which is twelve lines, in the order of the calls. They
  // are compared as text, so the key order and the compact form are fixed as well.
  EXPECT_EQ(
      logged(),
      (std::vector<std::string>{
          args,
          R"({"repo_working_dir":")" + dir + R"(","type":"human","will_edit_filepaths":[")" + dir +
              R"(/a.txt"]})",
          args,
          R"({"agent_name":"zorvi","conversation_id":"conv-1","edited_filepaths":[")" + dir +
              R"(/a.txt"],"model":"model-1","repo_working_dir":")" + dir +
              R"(","type":"ai_agent"})",
          args,
          R"({"repo_working_dir":")" + dir +
              R"(","type":"human","will_edit_filepaths":["/abs/b.txt"]})",
          args,
          R"({"agent_name":"zorvi","conversation_id":"conv-1","edited_filepaths":["/abs/b.txt"],"model":"model-1","repo_working_dir":")" +
              dir + R"(","type":"ai_agent"})",
          args,
          R"({"agent_name":"zorvi","command":"true","conversation_id":"conv-1","model":"model-1","repo_working_dir":")" +
              dir + R"(","type":"pre_shell_command"})",
          args,
          R"({"agent_name":"zorvi","command":"true","conversation_id":"conv-1","model":"model-1","repo_working_dir":")" +
              dir + R"(","type":"post_shell_command"})",
      }));
  EXPECT_EQ(notes->take(), std::nullopt);
}

TEST_F(Authorship, AFailureLeavesOneNoteAndNeverChangesTheResult) {
  plant_git_ai("echo '  index is locked  ' >&2; exit 1");
  auto hook = std::make_shared<AuthorshipContext>(context());
  auto [events, inbox] = base::make_channel<RunEvent>();
  auto tools = build_toolbox(std::make_shared<ToolboxContext>(p.context()), events, hook);
  EXPECT_EQ(*tools[4]->execute({{"path", "a.txt"}, {"content", "x"}}),
            agent::ToolOutcome::succeeded("wrote a.txt (1 lines)"));
  EXPECT_EQ(p.read("a.txt"), "x");
  // The write sent two reports and both were refused, yet one note is left. The blanks around the
  // script's message are trimmed.
  EXPECT_EQ(notes->take(),
            "Line attribution was not recorded: git-ai refused the report: index is locked");
  EXPECT_EQ(notes->take(), std::nullopt);

  // A missing program, then one that hangs without reading: the first failure is kept, and the
  // hanging one is given up on at the limit.
  AuthorshipContext missing("m", "c", AuthorshipTarget{bin() / "absent", p.project()}, notes);
  missing.before(call("run", {{"command", "ls"}}));
  // This script logs the whole report before it sleeps, so the limit is reached while waiting for
  // its exit and not during the write.
  plant_git_ai("sleep 30");
  context(200ms).before(call("run", {{"command", "ls"}}));
  EXPECT_EQ(notes->take(),
            "Line attribution was not recorded: git-ai could not start: No such file or directory");
  // The slot was emptied by the take() above, so this time the timeout itself is kept.
  context(200ms).before(call("run", {{"command", "ls"}}));
  EXPECT_EQ(notes->take(), "Line attribution was not recorded: git-ai took over 0.2 s");
}

TEST_F(Authorship, AGitAiThatNeverReadsDoesNotHoldTheCall) {
  // Here the limit is reached inside the write: the report holds 1048576 bytes of command, a Linux
  // pipe takes 65536 by default, and sleep reads none of them. exec puts sleep in the shell's
  // place, so the process that hangs is the spawned one.
  make_script(bin() / "git-ai", "exec sleep 30");
  // A report far larger than a pipe holds.
  context(200ms).before(call("run", {{"command", std::string(1 << 20, 'x')}}));
  EXPECT_EQ(notes->take(), "Line attribution was not recorded: git-ai took over 0.2 s");
}

}  // namespace
}  // namespace zorvi::coding
