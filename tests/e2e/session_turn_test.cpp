// Agent turns of the coding session on a terminal, against the fake platform's scripted model:
// questions before edits, Plan mode, `/run`, Ctrl-C, and the run journal.
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/files.h"
#include "testkit/process_groups.h"
#include "tests/e2e/project_session.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWrite =
    "Action: write_file\nAction Input: {\"path\": \"plan.txt\", \"content\": \"made\"}";

class SessionTurnTest : public ProjectSessionTest {
 protected:
  TerminalRun start() const { return start_inline(); }
  TerminalRun start_full_screen() const {
    return TerminalRun({}, project_,
                       {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm", "BROWSER=" + browser_});
  }
  // Every journal line written under the home folder.
  std::string journal() const {
    std::string all;
    const fs::path runs = home_.home() / ".zorvi" / "runs";
    if (!fs::exists(runs)) return all;
    for (const auto& entry : fs::directory_iterator(runs)) {
      all += os::read_file(entry.path()).value_or("");
    }
    return all;
  }
  // Answers the open question "No", tells ZORVI to leave it, and ends the session after the turn.
  static void decline_and_leave(TerminalRun& run) {
    run.type("3");
    ASSERT_TRUE(run.wait_for("What should ZORVI do instead?")) << run.shown();
    run.type("leave it\r");
    EXPECT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  // A request typed on the full screen, which reads keys from its start: an Enter typed before the
  // request prompt is open only says that ZORVI is working, so the prompt's hint is awaited.
  void ask_full_screen(TerminalRun& run, std::string_view text) const {
    ASSERT_TRUE(run.wait_for("Describe what you want done, or type /help")) << run.shown();
    run.type(text);
    run.type("\r");
  }
};

TEST_F(SessionTurnTest, AnEditAllowedInManualModeChangesTheFileAndIsJournalled) {
  platform_.script({kWork, kEdit, kDone});
  TerminalRun run = start();
  ask(run, "say goodbye instead");
  ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  run.type("1");
  EXPECT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(notes(), "goodbye\n");
  const std::string journal = this->journal();
  EXPECT_NE(journal.find("say goodbye instead"), std::string::npos) << journal;
  EXPECT_NE(journal.find("The greeting is changed."), std::string::npos) << journal;
  // The model name travels in the prediction path.
  ASSERT_FALSE(platform_.predict_calls().empty());
  EXPECT_EQ(platform_.predict_calls().front().model, "zorvi-small");
}

TEST_F(SessionTurnTest, AnEditRefusedInManualModeLeavesTheFile) {
  platform_.script({kWork, kEdit, kDone});
  TerminalRun run = start();
  ask(run, "say goodbye instead");
  ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  decline_and_leave(run);
  EXPECT_EQ(notes(), "hello\n");
}

TEST_F(SessionTurnTest, PlanModeRefusesTheWriteAndRunCarriesItOut) {
  platform_.script({kWork, kWrite, kDone, kWork, kWrite, kDone});
  TerminalRun run = start();
  ask(run, "/mode plan");
  ASSERT_TRUE(run.wait_for("Mode: Plan")) << run.shown();
  ask(run, "make a plan file");
  EXPECT_TRUE(
      run.wait_for("The plan is ready. /run carries it out in Auto; or keep talking to change it."))
      << run.shown();
  EXPECT_FALSE(fs::exists(project_ / "plan.txt"));
  ask(run, "/run");
  ASSERT_TRUE(run.wait_for("Mode: Auto")) << run.shown();
  EXPECT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(os::read_file(project_ / "plan.txt").value_or(""), "made");
  EXPECT_EQ(run.shown().find("Allow this edit?"), std::string::npos) << run.shown();
}

// A right-to-left override in a command shows what follows it reversed ("hs.txt" would read
// "txt.sh"), so a command could read as something else than it runs. The approval shows the
// override as its code point instead.
TEST_F(SessionTurnTest, AnApprovalShowsTheCommandInTheOrderItRuns) {
  const std::string rlo = "\u202E";
  platform_.script(
      {kWork, "Action: run\nAction Input: {\"command\": \"touch " + rlo + "hs.txt\"}", kDone});
  TerminalRun run = start();
  ask(run, "touch the notes");
  ASSERT_TRUE(run.wait_for("Run this command?")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  EXPECT_NE(run.shown().find("touch U+202Ehs.txt"), std::string::npos) << run.shown();
  EXPECT_EQ(run.shown().find(rlo), std::string::npos) << run.shown();
  decline_and_leave(run);
  EXPECT_FALSE(fs::exists(project_ / (rlo + "hs.txt")));
}

TEST_F(SessionTurnTest, CtrlCWhileAQuestionIsOpenStopsTheTurn) {
  platform_.script({kWork, kEdit, kDone});
  TerminalRun run = start_full_screen();
  ask_full_screen(run, "say goodbye instead");
  ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();
  run.type("\x03");
  EXPECT_TRUE(run.wait_for("Stopped. Anything ZORVI already changed stays changed."))
      << run.shown();
  const std::size_t stopped = run.shown().size();
  ask_full_screen(run, "/exit");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  // The question was taken down, not answered: no "declined", no denial the model went on with.
  const std::string after = run.shown().substr(stopped);
  EXPECT_EQ(after.find("Allow this edit?"), std::string::npos) << after;
  EXPECT_EQ(run.shown().find("declined"), std::string::npos) << run.shown();
  EXPECT_EQ(run.shown().find("The greeting is changed."), std::string::npos) << run.shown();
  EXPECT_EQ(platform_.predict_calls().size(), 2u);
  EXPECT_EQ(notes(), "hello\n");
  const std::string journal = this->journal();
  EXPECT_NE(journal.find("say goodbye instead"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("The greeting is changed."), std::string::npos) << journal;
}

// The model's step that runs a command which writes its process group to `group_file` and then
// waits far longer than any test.
std::string long_command(const fs::path& group_file) {
  return "Action: run\nAction Input: {\"command\": \"echo $$ > " + group_file.string() +
         "; sleep 997\"}";
}

bool cooked(const termios& settings) {
  return (settings.c_lflag & ICANON) != 0 && (settings.c_lflag & ECHO) != 0;
}

// The terminal closed, or the program told to end, while an approved command runs: the program
// ends by that signal, and neither the command nor the terminal's raw mode outlive it.
TEST_F(SessionTurnTest, AnEndingSignalOnTheFullScreenTakesTheRunningCommandAlong) {
  for (const int signal_number : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const fs::path group_file = project_ / ("group-" + std::to_string(signal_number));
    platform_.script({kWork, long_command(group_file), kDone});
    TerminalRun run = start_full_screen();
    ask_full_screen(run, "wait for it");
    ASSERT_TRUE(run.wait_for("Run this command?")) << run.shown();
    run.type("1");
    const int group = testkit::wait_group_file(group_file);
    ASSERT_GT(group, 0) << run.shown();
    run.signal(signal_number);
    run.wait_exit();
    EXPECT_EQ(run.end_signal(), signal_number);
    EXPECT_TRUE(testkit::wait_group_gone(group)) << "the command outlived zorvi";
    EXPECT_TRUE(cooked(run.settings()));
    EXPECT_NE(run.shown().find("\x1b[?1049l"), std::string::npos) << "the alternate screen stayed";
  }
}

// On the inline screen the console is in its normal mode while the turn works, so Ctrl-C comes
// as SIGINT: it stops the turn and its command, as on the full screen, and the session goes on.
TEST_F(SessionTurnTest, CtrlCOnTheInlineScreenStopsTheTurnAndItsCommand) {
  const fs::path group_file = project_ / "group";
  platform_.script({kWork, long_command(group_file), kDone});
  TerminalRun run = start();
  ask(run, "wait for it");
  ASSERT_TRUE(run.wait_for("Run this command?")) << run.shown();
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  run.type("1");
  const int group = testkit::wait_group_file(group_file);
  ASSERT_GT(group, 0) << run.shown();
  run.type("\x03");
  EXPECT_TRUE(run.wait_for("Stopped. Anything ZORVI already changed stays changed."))
      << run.shown();
  EXPECT_TRUE(testkit::wait_group_gone(group)) << "the command outlived its turn";
  EXPECT_NE(journal().find("wait for it"), std::string::npos) << journal();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_TRUE(cooked(run.settings()));
  EXPECT_EQ(run.shown().find("The greeting is changed."), std::string::npos) << run.shown();
}

// A background sub-agent outlives the turn that started it: the turn answers first, and what the
// sub-agent does afterwards shows while the session waits for its next request.
TEST_F(SessionTurnTest, ABackgroundSubagentReportsAfterItsTurnHasAnswered) {
  const std::string task = "Write the report";
  platform_.respond_with([task, turn = 0, helper = 0](const testkit::PredictCall& call) mutable {
    std::string first_request;
    for (const auto& message : call.messages) {
      if (message.role == "user") {
        first_request = message.content;
        break;
      }
    }
    if (first_request.find(task) != std::string::npos) {
      // The sub-agent's first step waits until the test makes the file "go".
      const std::vector<std::string> steps = {
          "Action: run\nAction Input: {\"command\": \"until [ -e go ]; do sleep 0.05; done\"}",
          "Action: write_file\nAction Input: {\"path\": \"report.txt\", \"content\": "
          "\"one note\\n\"}",
          "Final Answer: The report is written."};
      return steps[std::min<std::size_t>(helper++, steps.size() - 1)];
    }
    const std::vector<std::string> steps = {
        kWork,
        "Plan: the report\n1. Write the report\n2. Read it over\n3. Tell the person\n"
        "Action: task\nAction Input: {\"task\": \"" +
            task + "\", \"background\": true}",
        "Final Answer: A helper is on the report."};
    return steps[std::min<std::size_t>(turn++, steps.size() - 1)];
  });
  TerminalRun run = start();
  ask(run, "/mode auto");
  ASSERT_TRUE(run.wait_for("Mode: Auto")) << run.shown();
  ask(run, "get the report going");
  ASSERT_TRUE(run.wait_for("A helper is on the report.")) << run.shown();
  EXPECT_FALSE(fs::exists(project_ / "report.txt"));

  std::ofstream(project_ / "go") << "";
  EXPECT_TRUE(run.wait_for("✓ wrote report.txt (1 lines)")) << run.shown();
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(os::read_file(project_ / "report.txt").value_or(""), "one note\n");
}

}  // namespace
}  // namespace zorvi::e2e
