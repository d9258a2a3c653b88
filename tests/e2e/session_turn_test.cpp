// Agent turns of the coding session on a terminal, against the fake platform's scripted model:
// questions before edits, Plan mode, `/run`, Ctrl-C, and the run journal.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/task.h"
#include "base/text/white_space.h"
#include "os/console.h"
#include "testkit/held_answer.h"
#include "testkit/process_groups.h"
#include "tests/e2e/project_session.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWrite =
    "Action: write_file\nAction Input: {\"path\": \"plan.txt\", \"content\": \"made\"}";

const std::string kStoppedLine = "Stopped. Anything ZORVI already changed stays changed.";

class SessionTurnTest : public ProjectSessionTest {
 protected:
  TerminalRun start() const { return start_inline(); }
  TerminalRun start_full_screen() const { return TerminalRun({}, project_, full_screen_env()); }
  std::vector<std::string> full_screen_env() const {
    return {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm", "BROWSER=" + browser_};
  }
  // A session on either screen that a test can end and start anew.
  std::unique_ptr<TerminalRun> session_on(bool full_screen) const {
    return std::make_unique<TerminalRun>(std::vector<std::string>{}, project_,
                                         full_screen ? full_screen_env() : inline_env());
  }
  // Waits until the request prompt is open and reads keys, for at most `limit`.
  static bool prompt_back(TerminalRun& run, bool full_screen,
                          std::chrono::milliseconds limit = kWaitLimit) {
    return full_screen ? run.wait_for_full_screen_prompt(limit) : run.wait_for_inline_keys(limit);
  }
  // Every journal line written under the home folder.
  std::string journal() const {
    std::string all;
    const fs::path runs = home_.home() / ".zorvi" / "runs";
    if (!fs::exists(runs)) return all;
    for (const auto& entry : fs::directory_iterator(runs)) {
      all += testkit::read_file(entry.path());
    }
    return all;
  }
  // Answers the open question "No", tells ZORVI to leave it, and ends the session after the turn.
  static void decline_and_leave(TerminalRun& run) {
    run.type("3");
    // Drawn once its read has begun.
    ASSERT_TRUE(run.wait_for("What should ZORVI do instead?")) << run.shown();
    run.type("leave it\r");
    EXPECT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  // A request typed at the full screen's request prompt once it is open.
  static void ask_full_screen(TerminalRun& run, std::string_view text) {
    ASSERT_TRUE(run.enter_at_full_screen_prompt(text)) << run.shown();
  }
  // Holds the model's answer to a turn's second call (the one that asks for the edit) until
  // `platform_.release_held()`: what is typed meanwhile is typed while ZORVI works. Turns that
  // stop at their question make two calls each: the second call of every one of them is held.
  void hold_the_edit() {
    calls_ = std::make_shared<Calls>();
    platform_.hold_answers([calls = calls_](const testkit::PredictCall&) {
      std::lock_guard lock(calls->mutex);
      calls->changed.notify_all();
      return ++calls->count % 2 == 0;
    });
  }
  // A request that makes the model work, then edit README.md ("hello" to "goodbye"), its answers
  // all held until released: in Auto mode only a stop keeps README.md as it is, and a stop that
  // is lost shows as a request that never ends.
  void script_held_readme_edit() {
    std::ofstream(project_ / "README.md") << "hello\n";
    platform_.script({kWork,
                      "Action: edit_file\nAction Input: {\"path\": \"README.md\", "
                      "\"old_text\": \"hello\", \"new_text\": \"goodbye\"}",
                      "Final Answer: The readme is changed."});
    platform_.hold_answers([](const testkit::PredictCall&) { return true; });
  }
  // Waits until the held call of the `turn`-th turn (from 1) has come.
  bool edit_held(int turn = 1) const {
    std::unique_lock lock(calls_->mutex);
    return calls_->changed.wait_for(lock, wait_limit(), [&] { return calls_->count >= 2 * turn; });
  }
  TerminalRun start_on(bool full_screen) const {
    return full_screen ? start_full_screen() : start();
  }
  // Asks for the edit and returns once ZORVI works on it, its answer held (`hold_the_edit`): keys
  // typed from then on are typed ahead (on the inline screen they wait in the console).
  void ask_for_the_edit(TerminalRun& run, bool full_screen) const {
    if (full_screen) {
      ask_full_screen(run, "say goodbye instead");
    } else {
      ask(run, "say goodbye instead");
      ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
    }
    ASSERT_TRUE(edit_held());
  }
  // Lets the held answer go and returns once the edit's question reads keys.
  void release_the_edit(TerminalRun& run, bool full_screen) {
    platform_.release_held();
    ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();
    if (!full_screen) {
      ASSERT_TRUE(run.wait_for_keys()) << run.shown();
    }
  }
  // The session on the inline screen with its standard output to `log` (`zorvi > log`): what it
  // prints is read from the file, what is typed shows on the terminal as its echo.
  std::unique_ptr<TerminalRun> start_logged(const fs::path& log,
                                            const TerminalSetup& setup = {}) const {
    return std::make_unique<TerminalRun>(std::vector<std::string>{}, project_, inline_env(), log,
                                         RLIM_INFINITY, setup);
  }
  // How often `text` stands in `in`.
  static std::size_t count_in(std::string_view in, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = in.find(text); at != std::string::npos;
         at = in.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }
  // How often `text` stands in the file `log`.
  static std::size_t count_logged(const fs::path& log, std::string_view text) {
    return count_in(testkit::read_file(log), text);
  }
  // Waits until `text` stands in `log` at least `times` times.
  static bool wait_logged(TerminalRun& run, const fs::path& log, std::string_view text,
                          std::size_t times, std::chrono::milliseconds limit = kWaitLimit) {
    return run.wait_until([&] { return count_logged(log, text) >= times; }, limit);
  }
  // How many prompts stand in `log` after the remote note. That note comes as the session starts,
  // before its first prompt shows or while that prompt stands, which then shows again below it:
  // counted after the note, the prompts are as many either way. None before the note has come.
  static std::size_t prompts_logged(const fs::path& log) {
    const std::string logged = testkit::read_file(log);
    const std::size_t note = logged.find("Remote control is on:");
    if (note == std::string::npos) return 0;
    std::size_t n = 0;
    for (std::size_t at = logged.find("› ", note); at != std::string::npos;
         at = logged.find("› ", at + 1)) {
      ++n;
    }
    return n;
  }
  // Waits until at least `n` prompts stand in `log` after the remote note (the last one is open:
  // a plain prompt shows only once its line is read).
  static bool wait_prompts(TerminalRun& run, const fs::path& log, std::size_t n,
                           std::chrono::milliseconds limit = kWaitLimit) {
    return run.wait_until([&] { return prompts_logged(log) >= n; }, limit);
  }
  // Waits until the model was asked with `request` as a call's input, exactly.
  bool model_got(TerminalRun& run, std::string_view request) const {
    return run.wait_until([&] {
      for (const testkit::PredictCall& call : platform_.predict_calls()) {
        if (call.input == request) return true;
      }
      return false;
    });
  }
  // Types requests, each cut by a Ctrl-C soon after its Enter, into a session whose standard
  // output goes to a file (defined below, beside its tests).
  void requests_cut_by_ctrl_c(const TerminalSetup& setup);
  // Leaves the session at its request prompt.
  void leave_on(TerminalRun& run, bool full_screen) const {
    if (full_screen) {
      ask_full_screen(run, "/exit");
    } else {
      run.leave();
    }
  }
  // A platform GET answered with `body`, each call held until released while `holding` is set
  // (set it once the session has started, so that the start's own call goes through).
  struct HeldGet {
    std::shared_ptr<testkit::HeldCalls> calls = std::make_shared<testkit::HeldCalls>();
    std::shared_ptr<std::atomic<bool>> holding = std::make_shared<std::atomic<bool>>(false);
  };
  HeldGet hold_get(const std::string& path, std::string_view body) {
    HeldGet held;
    platform_.server().on("GET", path,
                          [calls = held.calls, holding = held.holding,
                           body = std::string(body)](const testkit::RecordedRequest&) {
                            if (holding->load()) calls->hold();
                            return testkit::reply_json(200, body);
                          });
    return held;
  }

 private:
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<Calls> calls_;
};

// The same sessions, as suites of their own so that they run side by side: keys and lines typed
// while a turn runs, and Ctrl-C wherever it comes.
class SessionTypedAheadTest : public SessionTurnTest {};
class SessionCtrlCTest : public SessionTurnTest {};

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
  EXPECT_EQ(testkit::read_file(project_ / "plan.txt"), "made");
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

// A NUL ends the shell's copy of a command: "rm -f important.txt\0 --version" would be shown
// whole in the question and run as "rm -f important.txt". Such a command is refused before any
// question, and the model hears why.
TEST_F(SessionTurnTest, ACommandHoldingNulIsRefusedBeforeItIsAskedAbout) {
  std::ofstream(project_ / "important.txt") << "keep me\n";
  platform_.script({kWork,
                    "Action: run\nAction Input: {\"command\": \"rm -f important.txt\\u0000 "
                    "--version\"}",
                    kDone});
  TerminalRun run = start();
  ask(run, "tidy up");
  EXPECT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(run.shown().find("Run this command?"), std::string::npos) << run.shown();
  EXPECT_EQ(testkit::read_file(project_ / "important.txt"), "keep me\n");
  const std::string refusal = "the command could not start: it holds a NUL character";
  bool told = false;
  for (const auto& call : platform_.predict_calls()) {
    told = told || call.input.find(refusal) != std::string::npos;
    for (const auto& message : call.messages) {
      told = told || message.content.find(refusal) != std::string::npos;
    }
  }
  EXPECT_TRUE(told);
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

// Keys typed while ZORVI works never answer the question that comes next: "1" does not approve the
// edit, "2 more things" does not switch to Auto and leaves nothing at the next prompt. The
// question waits for keys pressed once it shows.
TEST_F(SessionTypedAheadTest, KeysTypedWhileZorviWorksNeverAnswerTheNextQuestion) {
  for (const bool full_screen : {false, true}) {
    for (const std::string typed : {"1", "2 more things"}) {
      SCOPED_TRACE(std::string(full_screen ? "full screen: " : "inline screen: ") + typed);
      std::ofstream(project_ / "notes.txt") << "hello\n";
      platform_.script({kWork, kEdit, kDone});
      hold_the_edit();  // until the keys are typed
      TerminalRun run = start_on(full_screen);
      ASSERT_NO_FATAL_FAILURE(ask_for_the_edit(run, full_screen));
      run.type(typed);
      if (full_screen) {
        // The screen reads keys all along: an Enter after them says they were taken.
        run.type("\r");
        ASSERT_TRUE(run.wait_for("what you type is kept for the next prompt")) << run.shown();
      } else {
        ASSERT_TRUE(run.wait_for(typed)) << run.shown();  // the console's echo: they wait there
      }
      ASSERT_NO_FATAL_FAILURE(release_the_edit(run, full_screen));
      run.type("\x1b");  // the question is still open: closed without an answer, it is declined
      EXPECT_TRUE(run.wait_for("declined")) << run.shown();
      EXPECT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
      // The full screen keeps what was typed for the next request; on the inline screen nothing
      // typed ahead stands before it.
      if (full_screen) run.type("\x15");
      leave_on(run, full_screen);
      EXPECT_EQ(run.wait_exit(), 0) << run.shown();
      EXPECT_EQ(notes(), "hello\n");
      EXPECT_EQ(run.shown().find("Mode: Auto"), std::string::npos) << run.shown();
    }
  }
}

// The inline screen reads keys only while a prompt is open: the keys typed while the session
// starts and while a turn runs wait in the terminal, in its own mode, which echoes them and makes
// a line feed of their Enter. Each such line is a request as soon as the prompt opens. The start
// and the turn are held until the terminal has echoed the line.
TEST_F(SessionTypedAheadTest, AnEnterTypedInTheTerminalsOwnModeIsAnEnter) {
  platform_.script({"Final Answer: Hello there."});
  platform_.hold_answers(
      [](const testkit::PredictCall& call) { return call.input == "typed as it starts"; });
  auto models = std::make_shared<testkit::HeldAnswer>();
  platform_.server().on("GET", "/api/v1/me/models", [models](const testkit::RecordedRequest&) {
    models->hold();
    return testkit::reply_json(200, testkit::FakePlatform::kModels);
  });
  TerminalRun run = start();
  ASSERT_TRUE(models->wait_arrived(wait_limit())) << run.shown();
  run.type("typed as it starts\r");
  ASSERT_TRUE(run.wait_for("typed as it starts\r\n")) << run.shown();
  models->release();
  ASSERT_TRUE(model_got(run, "typed as it starts")) << run.shown();
  run.type("typed as it works\r");
  ASSERT_TRUE(run.wait_for("typed as it works\r\n")) << run.shown();
  platform_.release_held();
  EXPECT_TRUE(model_got(run, "typed as it works")) << run.shown();
  EXPECT_TRUE(run.wait_for("Hello there.")) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// The rest of a paste the terminal does not mark, after the Enter that starts a turn, is typed
// while the turn runs: the terminal, in its own mode, keeps the first 4095 bytes of that line.
// The next prompt says the line was cut, and what was kept is its input. Here the rest is typed
// once the turn runs, held until the terminal has echoed it.
TEST_F(SessionTypedAheadTest, ALineTheTerminalCutWhileATurnRanIsSaidToBeCut) {
  platform_.script({"Final Answer: Hello there."});
  platform_.hold_answers([](const testkit::PredictCall& call) { return call.input == "first"; });
  TerminalRun run = start();
  ask(run, "first");
  ASSERT_TRUE(model_got(run, "first")) << run.shown();
  const std::string kept(os::kTerminalLineLimit, 'x');
  ASSERT_TRUE(run.type_while_reading(kept + std::string(5000, 'y') + "END")) << run.shown();
  ASSERT_TRUE(run.wait_for("yEND")) << run.shown();
  platform_.release_held();
  ASSERT_TRUE(run.wait_for(
      "Line cut to its first 4095 bytes: the terminal keeps at most 4095 bytes of a line."))
      << run.shown();
  run.type("\r");  // the note shows once the prompt reads keys
  EXPECT_TRUE(run.wait_until([&] {
    const std::vector<testkit::PredictCall> calls = platform_.predict_calls();
    return std::any_of(calls.begin(), calls.end(), [&](const testkit::PredictCall& call) {
      return call.input.starts_with(kept);
    });
  })) << run.shown();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// A line the terminal cut while a turn ran keeps what the terminal kept of it and nothing of the
// part it dropped, and the note says how much of that line reached the input: an Enter at the
// prompt sends it, and what is typed after that Enter is kept; a line whose start the prompt had
// read as keys (typed right after the Enter that began the turn) and whose rest the terminal cut
// is the start and what the terminal kept (the note counts both).
TEST_F(SessionTypedAheadTest, ALineTheTerminalCutWhileATurnRanKeepsNoTextFromItsMiddle) {
  struct Case {
    std::string name;
    std::string after_first;  // typed at the prompt with the first request, after its Enter
    std::string while_working;
    std::string start;  // what the request holds before what the terminal kept
  };
  const std::vector<Case> cases = {
      {"its rest typed at the prompt", "", std::string(6000, 'z') + "END", ""},
      {"its start read as keys", std::string(1000, 'y'), std::string(6000, 'z') + "END",
       std::string(1000, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.script({"Final Answer: one.", "Final Answer: two."});
    const std::string first = "first: " + c.name;
    platform_.hold_answers([&](const testkit::PredictCall& call) { return call.input == first; });
    TerminalRun run = start();
    ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
    run.type(first + "\r" + c.after_first);
    ASSERT_TRUE(model_got(run, first)) << run.shown();
    ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
    ASSERT_TRUE(run.type_while_reading(c.while_working)) << run.shown();
    ASSERT_TRUE(run.wait_for("zEND")) << run.shown();
    platform_.release_held();
    ASSERT_TRUE(run.wait_for("Line cut to its first ")) << run.shown();
    const std::string shown = run.shown();
    const std::size_t at = shown.rfind("Line cut to its first ") + 22;
    EXPECT_EQ(std::stoul(shown.substr(at, shown.find(' ', at) - at)),
              c.start.size() + os::kTerminalLineLimit)
        << run.shown();
    run.type("\rmore\r");
    EXPECT_TRUE(model_got(run, c.start + std::string(os::kTerminalLineLimit, 'z'))) << run.shown();
    EXPECT_TRUE(model_got(run, "more")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
}

// On the full screen, a line typed before the screen took the terminal, which the terminal cut,
// says so and is the first request as the terminal kept it: ended there, or ended once the prompt
// reads keys.
TEST_F(SessionTypedAheadTest, ALineTheTerminalCutBeforeTheFullScreenTookItIsSaidToBeCut) {
  struct Case {
    std::string name;
    std::string typed_before_start;
    std::string typed_after;
    std::string want;
  };
  const std::string kept(os::kTerminalLineLimit, 'x');
  const std::vector<Case> cases = {
      {"ended before", std::string(9000, 'x') + "\r", "", kept},
      {"ended at the prompt", std::string(9000, 'x'), "\r", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.script({"Final Answer: Hello there."});
    TerminalSetup setup;
    setup.typed_before_start = c.typed_before_start;
    TerminalRun run({}, project_, full_screen_env(), {}, RLIM_INFINITY, setup);
    const std::string_view note = "Line cut to its first 4095 bytes";
    if (!c.typed_after.empty()) {
      // The screen has read the cut line: what is typed now comes after it.
      ASSERT_TRUE(run.wait_for(note)) << run.shown();
      run.type(c.typed_after);
    }
    EXPECT_TRUE(model_got(run, c.want)) << run.shown();
    ASSERT_TRUE(run.wait_for("Hello there.")) << run.shown();
    if (c.typed_after.empty()) {
      // The note stands above the request's own lines, which may push it up before a frame shows
      // it: the top of the conversation does, once the prompt is open again.
      ASSERT_TRUE(run.wait_for_full_screen_prompt()) << run.shown();
      run.type("\x1b[5~\x1b[5~\x1b[5~\x1b[5~");
      EXPECT_TRUE(run.wait_for(note)) << run.shown();
      run.type("/exit");
      ASSERT_TRUE(run.wait_for("\u203a /exit")) << run.shown();
      run.type("\r");
    } else {
      run.leave_full_screen();
    }
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
}

// The person's own line end (`stty eol`) ends a line as Enter does, and the line does not hold it:
// typed while the terminal is in its own mode (during a turn on the inline screen, before the full
// screen took the terminal) and at the open prompt, on both screens.
TEST_F(SessionTypedAheadTest, ThePersonsOwnLineEndEndsARequestOnEveryPath) {
  struct Case {
    std::string name;
    bool full_screen;
    bool typed_ahead;
  };
  const std::vector<Case> cases = {
      {"inline, typed during a turn", false, true},
      {"inline, at the prompt", false, false},
      {"full screen, typed before it starts", true, true},
      {"full screen, at the prompt", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.script({"Final Answer: one.", "Final Answer: two."});
    const std::string first = "first: " + c.name;
    platform_.hold_answers([&](const testkit::PredictCall& call) { return call.input == first; });
    TerminalSetup setup;
    setup.eol = '@';
    const std::string line = "line: " + c.name;
    if (c.full_screen && c.typed_ahead) setup.typed_before_start = line + "@";
    TerminalRun run({}, project_, c.full_screen ? full_screen_env() : inline_env(), {},
                    RLIM_INFINITY, setup);
    if (!c.full_screen && c.typed_ahead) {
      ask(run, first);
      ASSERT_TRUE(model_got(run, first)) << run.shown();
      ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
      run.type(line + "@");
      ASSERT_TRUE(run.wait_for(line + "@")) << run.shown();  // the terminal's echo
      platform_.release_held();
    } else if (!c.typed_ahead) {
      ASSERT_TRUE(prompt_back(run, c.full_screen)) << run.shown();
      run.type(line + "@");
    }
    EXPECT_TRUE(model_got(run, line)) << run.shown();
    EXPECT_TRUE(run.wait_for(c.full_screen || !c.typed_ahead ? "one." : "two.")) << run.shown();
    if (c.full_screen) {
      run.leave_full_screen();
    } else {
      run.leave();
    }
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
}

// A line end of the person's own (`stty eol`) typed after Ctrl-V is text, typed while a turn runs
// (the terminal's own mode) as at the prompt: the line is one request, which holds it.
TEST_F(SessionTypedAheadTest, ALineEndTypedAfterCtrlVIsText) {
  for (const bool during_turn : {true, false}) {
    const std::string name = during_turn ? "typed during a turn" : "typed at the prompt";
    SCOPED_TRACE(name);
    platform_.script({"Final Answer: one.", "Final Answer: two."});
    const std::string first = "first: " + name;
    platform_.hold_answers([&](const testkit::PredictCall& call) { return call.input == first; });
    TerminalSetup setup;
    setup.eol = '@';
    TerminalRun run({}, project_, inline_env(), {}, RLIM_INFINITY, setup);
    ask(run, first);
    ASSERT_TRUE(model_got(run, first)) << run.shown();
    if (during_turn) {
      ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
      run.type("abc\x16@def@");
      ASSERT_TRUE(run.wait_for("def@")) << run.shown();  // the terminal's echo
      platform_.release_held();
    } else {
      platform_.release_held();
      ASSERT_TRUE(run.wait_for("one.")) << run.shown();
      ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
      run.type("abc\x16@def@");
    }
    EXPECT_TRUE(model_got(run, "abc@def")) << run.shown();
    EXPECT_TRUE(run.wait_for("two.")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    for (const testkit::PredictCall& call : platform_.predict_calls()) {
      EXPECT_NE(call.input, "abc") << "the line was ended at its quoted line end";
    }
  }
}

// Ctrl-D typed on an empty line while a turn runs (the terminal's own mode, where it ends the
// input) leaves once the turn ends, as it does at the prompt.
TEST_F(SessionTypedAheadTest, CtrlDTypedOnAnEmptyLineDuringATurnLeavesOnceItEnds) {
  platform_.script({"Final Answer: one."});
  platform_.hold_answers([](const testkit::PredictCall& call) { return call.input == "first"; });
  TerminalRun run = start();
  ask(run, "first");
  ASSERT_TRUE(model_got(run, "first")) << run.shown();
  ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
  // Ctrl-D shows nothing: the echo of a key typed and erased after it says the terminal has it.
  run.type("\x04z\x7f");
  ASSERT_TRUE(run.wait_for("z\b \b")) << run.shown();
  platform_.release_held();
  EXPECT_TRUE(run.wait_for("one.")) << run.shown();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// With standard output to a file, keys are read as lines from the terminal, yet what is typed
// ahead is still a terminal's: a "1" and Enter typed while ZORVI works never approve the edit that
// comes next. The question waits for a line typed once it shows.
TEST_F(SessionTypedAheadTest, KeysTypedAheadNeverAnswerAQuestionWhileOutputGoesToAFile) {
  platform_.script({kWork, kEdit, kDone});
  hold_the_edit();
  const fs::path log = home_.home() / "zorvi.log";
  TerminalRun run(
      {}, project_,
      {"ZORVI_SCREEN=inline", "NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm", "BROWSER=" + browser_},
      log);
  // What zorvi prints goes to the file; what is typed shows on the terminal as its echo.
  const auto wait_logged = [&](std::string_view text) {
    return run.wait_until([&] { return testkit::read_file(log).find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_prompts(run, log, 1)) << testkit::read_file(log);
  run.type("say goodbye instead\r");
  ASSERT_TRUE(edit_held()) << testkit::read_file(log);
  run.type("1\r");
  ASSERT_TRUE(run.wait_for("1\r\n")) << run.shown();  // the line waits in the terminal
  platform_.release_held();
  ASSERT_TRUE(wait_logged("choose 1, 2 or 3 › ")) << testkit::read_file(log);
  run.type("3\r");
  ASSERT_TRUE(run.wait_until([&] {
    const std::string logged = testkit::read_file(log);
    return logged.find("What should ZORVI do instead?") != std::string::npos ||
           logged.find("The greeting is changed.") != std::string::npos;
  })) << testkit::read_file(log);
  ASSERT_NE(testkit::read_file(log).find("What should ZORVI do instead?"), std::string::npos)
      << testkit::read_file(log);
  run.type("leave it\r");
  ASSERT_TRUE(wait_logged("The greeting is changed.")) << testkit::read_file(log);
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(notes(), "hello\n");
}

// Requests typed and cut by a Ctrl-C right after their Enter, from the Enter's own write to 4 ms
// after it, with standard output to a file: each one is stopped (the model's answer to it is
// held), the person reads that it was, and the request typed next reaches the model whole, never
// glued to the one before or missing a key. Run as zorvi's owner would, and as a user who cannot
// open the terminal by its name (as after `su`, where the terminal stays the first user's).
void SessionTurnTest::requests_cut_by_ctrl_c(const TerminalSetup& setup) {
  constexpr int kTriesPerDelay = 3;
  // Microseconds from the Enter's write to the Ctrl-C's; -1: in the Enter's write.
  const std::vector<int> delays = {-1, 0, 300, 700, 1000, 1500, 2000, 3000, 4000};
  // A request is the last message of its call. The long conversation is summarised in calls of
  // their own, which are answered.
  const auto starts = [](std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
  };
  platform_.hold_answers(
      [starts](const testkit::PredictCall& call) { return starts(call.input, "cut-"); });
  const fs::path log = home_.home() / "zorvi.log";
  std::unique_ptr<TerminalRun> session = start_logged(log, setup);
  TerminalRun& run = *session;
  std::string filler;
  while (filler.size() < 3000) filler += " Please change the word apple to pear in the readme.";

  ASSERT_TRUE(wait_prompts(run, log, 1)) << testkit::read_file(log);
  std::size_t tries = 0;
  for (const int delay : delays) {
    for (int i = 0; i < kTriesPerDelay; ++i, ++tries) {
      SCOPED_TRACE("Ctrl-C " + std::to_string(delay) + " us after the Enter, try " +
                   std::to_string(i));
      const std::string cut = "cut-" + std::to_string(tries) + filler + "\r";
      const std::size_t prompts = prompts_logged(log);
      if (delay < 0) {
        run.type(cut + "\x03");
      } else {
        run.type(cut);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        run.type("\x03");
      }
      EXPECT_TRUE(wait_logged(run, log, kStoppedLine, tries + 1)) << testkit::read_file(log);
      EXPECT_TRUE(wait_prompts(run, log, prompts + 1)) << testkit::read_file(log);
      const std::string hello = "hello-" + std::to_string(tries);
      const std::size_t before_hello = prompts_logged(log);
      run.type(hello + "\r");
      ASSERT_TRUE(model_got(run, hello)) << testkit::read_file(log);
      platform_.release_held();  // the stopped request's answer goes nowhere
      ASSERT_TRUE(wait_prompts(run, log, before_hello + 1)) << testkit::read_file(log);
    }
  }
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(count_logged(log, kStoppedLine), tries) << testkit::read_file(log);
  for (const testkit::PredictCall& call : platform_.predict_calls()) {
    if (starts(call.input, "cut-") || starts(call.input, "hello-")) {
      EXPECT_FALSE(call.input.find("cut-") != std::string::npos &&
                   call.input.find("hello-") != std::string::npos)
          << call.input;
    }
  }
}

TEST_F(SessionCtrlCTest, ALineCutByCtrlCIsNeverGluedToTheNextWhileOutputGoesToAFile) {
  requests_cut_by_ctrl_c({});
}

TEST_F(SessionCtrlCTest, ACtrlCAfterEnterStopsTheRequestAsAUserWhoCannotOpenTheTerminal) {
  // Only root can give the terminal to one user and run zorvi as another.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the terminal to root";
  requests_cut_by_ctrl_c({.other_user_tree = home_.root()});
}

// With standard output to a file, a Ctrl-C pressed before a request's Enter never stops that
// request, however close to the Enter it comes (0 to 3 ms before, or in the same write). At an
// empty prompt it shows the leave hint, as the raw prompt does, and stops nothing; on a line half
// typed it drops that line, saying nothing, and a fresh prompt follows. Asserted on every try.
TEST_F(SessionCtrlCTest, ACtrlCBeforeARequestsEnterNeverStopsItWhileOutputGoesToAFile) {
  constexpr int kTriesPerDelay = 3;
  constexpr std::string_view kHint = "(Ctrl-D or /exit to leave)";
  constexpr std::string_view kAnswer = "Hello there.";
  // Microseconds from the Ctrl-C's write to the request's; -1: in the same write.
  const std::vector<int> delays = {-1, 0, 300, 700, 1000, 1500, 2000, 3000};
  platform_.script({"Final Answer: Hello there."});
  const fs::path log = home_.home() / "zorvi.log";
  std::unique_ptr<TerminalRun> session = start_logged(log);
  TerminalRun& run = *session;
  ASSERT_TRUE(wait_prompts(run, log, 1)) << testkit::read_file(log);

  run.type("half typed\x03say hello first\r");
  ASSERT_TRUE(model_got(run, "say hello first")) << testkit::read_file(log);
  ASSERT_TRUE(wait_logged(run, log, kAnswer, 1)) << testkit::read_file(log);
  // A fresh prompt on a line of its own for the line dropped, then the answer's.
  ASSERT_TRUE(wait_logged(run, log, "› \n› ", 1)) << testkit::read_file(log);
  ASSERT_TRUE(wait_prompts(run, log, 3)) << testkit::read_file(log);
  EXPECT_EQ(count_logged(log, kHint), 0u) << testkit::read_file(log);

  std::size_t tries = 0;
  for (const int delay : delays) {
    for (int i = 0; i < kTriesPerDelay; ++i, ++tries) {
      SCOPED_TRACE("Ctrl-C " + std::to_string(delay) + " us before the request, try " +
                   std::to_string(i));
      const std::string request = "say hello-" + std::to_string(tries) + "\r";
      if (delay < 0) {
        run.type("\x03" + request);
      } else {
        run.type("\x03");
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        run.type(request);
      }
      // Answered, or stopped: whichever the log shows first.
      ASSERT_TRUE(run.wait_until([&] {
        return count_logged(log, kAnswer) >= tries + 2 || count_logged(log, "Stopped") > 0;
      })) << testkit::read_file(log);
      ASSERT_EQ(count_logged(log, "Stopped"), 0u) << testkit::read_file(log);
      EXPECT_EQ(count_logged(log, kHint), tries + 1) << testkit::read_file(log);
      // The prompt is back (after the hint's and the answer's): the next Ctrl-C is typed there.
      ASSERT_TRUE(wait_prompts(run, log, 2 * tries + 5)) << testkit::read_file(log);
    }
  }
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(count_logged(log, "Stopped"), 0u) << testkit::read_file(log);
}

// A terminal set to keep its input at an interrupt (`stty noflsh`), standard output to a file, Auto
// mode: a request that edits README.md and a Ctrl-C in one write stop the request every time; it
// never runs, and no line is read twice. The model's answers are held: a stop that is lost shows
// as a request that never ends.
TEST_F(SessionCtrlCTest, EnterAndCtrlCInOneWriteStopTheRequestOnATerminalThatKeepsItsInput) {
  constexpr int kTries = 14;
  script_held_readme_edit();
  const fs::path log = home_.home() / "zorvi.log";
  std::unique_ptr<TerminalRun> session = start_logged(log, {.keeps_input_at_interrupt = true});
  TerminalRun& run = *session;
  ASSERT_TRUE(wait_prompts(run, log, 1)) << testkit::read_file(log);
  run.type("/mode auto\r");
  ASSERT_TRUE(wait_logged(run, log, "Mode: Auto", 1)) << testkit::read_file(log);
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    // The prompt is open: keys typed while the turn ends would wait in a terminal that sends
    // Ctrl-C as a signal.
    ASSERT_TRUE(wait_prompts(run, log, i + 2)) << testkit::read_file(log);
    run.type("change the readme " + std::to_string(i) + "\r\x03");
    ASSERT_TRUE(wait_logged(run, log, kStoppedLine, i + 1)) << testkit::read_file(log);
    platform_.release_held();  // a model call the stop cut short: its answer goes nowhere
  }
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(count_logged(log, kStoppedLine), static_cast<std::size_t>(kTries))
      << testkit::read_file(log);
  EXPECT_EQ(count_logged(log, "The readme is changed."), 0u) << testkit::read_file(log);
  EXPECT_EQ(testkit::read_file(project_ / "README.md"), "hello\n");
  // Each request was taken once: its turn's first call is the only one that carries it last.
  for (int i = 0; i < kTries; ++i) {
    const std::string request = "change the readme " + std::to_string(i);
    std::size_t asked = 0;
    for (const testkit::PredictCall& call : platform_.predict_calls()) {
      if (call.input == request) ++asked;
    }
    EXPECT_LE(asked, 1u) << request;
  }
}

// Lines typed ahead of a request's turn follow the terminal's rule whatever the timing, with
// standard output to a file: a Ctrl-C that stops the turn discards them, whether it came in the
// same write or during the turn, and whether they waited in the terminal or had been read out of
// it by then; a terminal that keeps its input at an interrupt (`noflsh`) keeps them, and they run
// once the turn has stopped. The request's model call is held: only a stop ends its turn.
TEST_F(SessionTypedAheadTest, LinesTypedAheadOfAStoppedTurnFollowTheTerminalsRule) {
  constexpr std::string_view kAnswer = "Noted.";
  platform_.script({"Final Answer: Noted."});
  platform_.hold_answers(
      [](const testkit::PredictCall& call) { return call.input.starts_with("stop me"); });
  for (const bool keeps_input : {false, true}) {
    SCOPED_TRACE(keeps_input ? "noflsh" : "flush at an interrupt");
    const std::string mode = keeps_input ? "kept" : "flushed";
    const fs::path log = home_.home() / (mode + ".log");
    std::unique_ptr<TerminalRun> session =
        start_logged(log, {.keeps_input_at_interrupt = keeps_input});
    TerminalRun& run = *session;
    std::size_t prompts = 1;
    std::size_t rounds = 0;
    ASSERT_TRUE(wait_prompts(run, log, prompts)) << testkit::read_file(log);
    for (const bool ctrl_c_in_the_write : {true, false}) {
      ++rounds;
      SCOPED_TRACE(ctrl_c_in_the_write ? "Ctrl-C in the same write" : "Ctrl-C during the turn");
      const std::string name = mode + (ctrl_c_in_the_write ? " at once" : " later");
      const std::string request = "stop me " + name;
      const std::string ahead = "ahead " + name;
      run.type(request + "\r" + ahead + "\r" + (ctrl_c_in_the_write ? "\x03" : ""));
      if (!ctrl_c_in_the_write) {
        ASSERT_TRUE(model_got(run, request)) << testkit::read_file(log);
        run.type("\x03");
      }
      ASSERT_TRUE(wait_logged(run, log, kStoppedLine, rounds)) << testkit::read_file(log);
      platform_.release_held();  // the stopped call's answer goes nowhere
      ASSERT_TRUE(wait_prompts(run, log, ++prompts)) << testkit::read_file(log);
      // Whatever still waits is read before what is typed now.
      const std::string next = keeps_input ? ahead : "typed after " + name;
      if (!keeps_input) run.type(next + "\r");
      ASSERT_TRUE(model_got(run, next)) << testkit::read_file(log);
      ASSERT_TRUE(wait_prompts(run, log, ++prompts)) << testkit::read_file(log);
      EXPECT_EQ(count_logged(log, kAnswer), rounds) << testkit::read_file(log);
    }
    run.type("/exit\r");
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  std::vector<std::string> ahead_asked;
  for (const testkit::PredictCall& call : platform_.predict_calls()) {
    if (call.input.starts_with("ahead ")) ahead_asked.push_back(call.input);
  }
  EXPECT_EQ(ahead_asked, (std::vector<std::string>{"ahead kept at once", "ahead kept later"}));
}

// Ctrl-Z during a turn, with standard output to a file, a line typed in the request's own write
// (so read out of the terminal as the request was taken): the terminal drops what was typed ahead
// at Ctrl-Z, and so does zorvi with the line it took, unless the terminal keeps its input
// (`noflsh`), when that line runs once the turn is over. zorvi is then continued, once it has
// taken the stop; as the leader of a group that no shell controls, the stop itself does nothing.
// The request's model call is held until the Ctrl-Z has come.
TEST_F(SessionTypedAheadTest, CtrlZDuringATurnDropsTheLinesTypedAheadUnlessTheTerminalKeepsThem) {
  constexpr std::string_view kAnswer = "Noted.";
  platform_.script({"Final Answer: Noted."});
  platform_.hold_answers(
      [](const testkit::PredictCall& call) { return call.input.starts_with("wait for me"); });
  for (const bool keeps_input : {false, true}) {
    SCOPED_TRACE(keeps_input ? "noflsh" : "flush at Ctrl-Z");
    const std::string mode = keeps_input ? "kept" : "flushed";
    const fs::path log = home_.home() / ("stopped " + mode + ".log");
    std::unique_ptr<TerminalRun> session =
        start_logged(log, {.keeps_input_at_interrupt = keeps_input});
    TerminalRun& run = *session;
    ASSERT_TRUE(wait_prompts(run, log, 1)) << testkit::read_file(log);
    const std::string request = "wait for me " + mode;
    const std::string ahead = "ahead of Ctrl-Z " + mode;
    run.type(request + "\r" + ahead + "\r");
    ASSERT_TRUE(model_got(run, request)) << testkit::read_file(log);
    run.type("\x1a");
    ASSERT_TRUE(run.wait_for("^Z")) << run.shown();  // the terminal took it
    // Sent any sooner, SIGCONT would discard the stop that waits to be taken.
    ASSERT_TRUE(run.wait_signal_taken(SIGTSTP));
    run.signal(SIGCONT);
    platform_.release_held();
    ASSERT_TRUE(wait_logged(run, log, kAnswer, 1)) << testkit::read_file(log);
    const std::string next = keeps_input ? ahead : "typed after Ctrl-Z";
    if (!keeps_input) run.type(next + "\r");
    ASSERT_TRUE(model_got(run, next)) << testkit::read_file(log);
    ASSERT_TRUE(wait_logged(run, log, kAnswer, 2)) << testkit::read_file(log);
    ASSERT_TRUE(wait_prompts(run, log, 3)) << testkit::read_file(log);
    run.type("/exit\r");
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  std::vector<std::string> ahead_asked;
  for (const testkit::PredictCall& call : platform_.predict_calls()) {
    if (call.input.starts_with("ahead ")) ahead_asked.push_back(call.input);
  }
  EXPECT_EQ(ahead_asked, (std::vector<std::string>{"ahead of Ctrl-Z kept"}));
}

// A request longer than the terminal holds in a line, with standard output to a file: the
// person is told that it was cut and how much of it was kept, and the model gets that much.
TEST_F(SessionTypedAheadTest, ARequestCutAtTheTerminalsLineLimitSaysSo) {
  platform_.script({"Final Answer: Hello there."});
  const fs::path log = home_.home() / "zorvi.log";
  std::unique_ptr<TerminalRun> session = start_logged(log);
  TerminalRun& run = *session;
  ASSERT_TRUE(wait_prompts(run, log, 1)) << testkit::read_file(log);
  std::string request = "long-";
  while (request.size() < 5000) request += "abcdefghij";
  // In pieces, as a person or a terminal would send them.
  for (std::size_t at = 0; at < request.size(); at += 1000) run.type(request.substr(at, 1000));
  run.type("\r");
  EXPECT_TRUE(wait_logged(
      run, log,
      "Line cut to its first 4095 bytes: the terminal keeps at most 4095 bytes of a line.", 1))
      << testkit::read_file(log);
  EXPECT_TRUE(model_got(run, request.substr(0, 4095))) << testkit::read_file(log);
  ASSERT_TRUE(wait_logged(run, log, "Hello there.", 1)) << testkit::read_file(log);
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// A terminal delivers a long paste in pieces. One cut by a question's opening never answers it:
// the line break in its second piece is no Enter; the rest of it is dropped up to its end.
TEST_F(SessionTypedAheadTest, APasteCutInTwoByAQuestionNeverAnswersIt) {
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    std::ofstream(project_ / "notes.txt") << "hello\n";
    platform_.script({kWork, kEdit, kDone});
    hold_the_edit();
    TerminalRun run = start_on(full_screen);
    ASSERT_NO_FATAL_FAILURE(ask_for_the_edit(run, full_screen));
    run.type("\x1b[200~first line\r");
    if (!full_screen) {
      ASSERT_TRUE(run.wait_for("first line")) << run.shown();  // the console's echo
    }
    ASSERT_NO_FATAL_FAILURE(release_the_edit(run, full_screen));
    run.type("second line\r\x1b[201~");
    run.type("\x1b");  // the question is still open: closed without an answer, it is declined
    EXPECT_TRUE(run.wait_for("declined")) << run.shown();
    EXPECT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
    leave_on(run, full_screen);
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    EXPECT_EQ(notes(), "hello\n");
  }
}

// A paste over the 4 MiB cap at the request prompt, the cap falling inside a character: both
// screens say that it was cut and how much of it they kept (the last whole character before the
// cap), and the session goes on.
TEST_F(SessionTypedAheadTest, APasteOverTheCapIsCutOnACharacterBoundaryAndSaysSo) {
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  std::string body;
  while (body.size() < kCap - 2) body += std::string(60, 'x') + "\n";
  body.resize(kCap - 2);
  body += "€€";
  const std::string note = "Paste cut to its first " + std::to_string(kCap - 2) + " of " +
                           std::to_string(body.size()) + " bytes.";
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    TerminalRun run = start_on(full_screen);
    ASSERT_TRUE(prompt_back(run, full_screen)) << run.shown();
    run.type("\x1b[200~" + body + "\x1b[201~");
    EXPECT_TRUE(run.wait_for(note)) << run.shown().substr(0, 4000);
    run.type("\x03/exit\r");  // Ctrl-C empties the request line
    EXPECT_EQ(run.wait_exit(), 0) << run.shown().substr(0, 4000);
  }
}

// A paste the terminal does not mark comes as a key per character, many of them at once: the
// screen takes each, draws what came together once, not once per key, and the Enter after it
// sends the request, on both screens. What the terminal is given to show stays near the size of
// the paste (drawing it once per key gave it hundreds of bytes a character).
TEST_F(SessionTypedAheadTest, AnUnmarkedPasteIsDrawnAsItComesNotOncePerKey) {
  std::string body;
  for (std::size_t i = 0; i < 70'000; ++i) {
    body.push_back(i % 7 == 3 ? ' ' : static_cast<char>('a' + i % 26));
  }
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    platform_.script({"Final Answer: Hello there."});
    TerminalRun run = start_on(full_screen);
    ASSERT_TRUE(prompt_back(run, full_screen)) << run.shown();
    const std::size_t before = run.shown().size();
    ASSERT_TRUE(run.type_while_reading(body + "\r")) << run.shown().substr(before, 4000);
    EXPECT_TRUE(model_got(run, body)) << run.shown().substr(before, 4000);
    EXPECT_TRUE(run.wait_for("Hello there.")) << run.shown().substr(before, 4000);
    EXPECT_LT(run.shown().size() - before, 20 * body.size());
    leave_on(run, full_screen);
    EXPECT_EQ(run.wait_exit(), 0) << run.shown().substr(before, 4000);
  }
}

// Keys that arrive together on the full screen act as the same keys typed one by one: in
// "/help", Enter, "second please", Enter, sent in one write, the second Enter finds the prompt
// that opened again after the command, and sends its line.
TEST_F(SessionTypedAheadTest, AnEnterAmongKeysThatArriveTogetherSendsItsLine) {
  platform_.script({"Final Answer: Hello there."});
  TerminalRun run = start_full_screen();
  ASSERT_TRUE(run.wait_for_full_screen_prompt()) << run.shown();
  run.type("/help\rsecond please\r");
  EXPECT_TRUE(model_got(run, "second please")) << run.shown();
  EXPECT_TRUE(run.wait_for("Hello there.")) << run.shown();
  run.leave_full_screen();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_NE(run.shown().find("Describe what you want changed or explained."), std::string::npos)
      << run.shown();
}

// Text typed while ZORVI works is no answer to the follow-up of a declined step either: the
// follow-up opens empty, so one Ctrl-C there stops the turn, on both screens.
TEST_F(SessionCtrlCTest, OneCtrlCAtTheFollowUpStopsTheTurnWhateverWasTypedAhead) {
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    platform_.script({kWork, kEdit, kDone});
    hold_the_edit();
    TerminalRun run = start_on(full_screen);
    ASSERT_NO_FATAL_FAILURE(ask_for_the_edit(run, full_screen));
    run.type("2 more things");
    if (full_screen) {
      run.type("\r");  // the screen says it keeps the text
      ASSERT_TRUE(run.wait_for("what you type is kept for the next prompt")) << run.shown();
    } else {
      ASSERT_TRUE(run.wait_for("2 more things")) << run.shown();  // the console's echo
    }
    ASSERT_NO_FATAL_FAILURE(release_the_edit(run, full_screen));
    run.type("3");
    ASSERT_TRUE(run.wait_for("What should ZORVI do instead?")) << run.shown();  // keys are read
    run.type("\x03");
    EXPECT_TRUE(run.wait_for(kStoppedLine)) << run.shown();
    if (full_screen) run.type("\x15");  // the text typed ahead is back for the next request
    leave_on(run, full_screen);
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    EXPECT_EQ(notes(), "hello\n");
    EXPECT_EQ(run.shown().find("The greeting is changed."), std::string::npos) << run.shown();
  }
}

// Ctrl-C at the question before an edit stops the turn, and the turn's trace says so: its span
// ends cancelled, never as a run halted by policy, on both screens, message text capture on and
// off.
TEST_F(SessionCtrlCTest, CtrlCAtAQuestionEndsTheTurnsSpanAsCancelled) {
  struct Case {
    bool full_screen;
    bool capture;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.full_screen ? "full screen, capture on" : "inline screen, capture off");
    testkit::FakeOtlpCollector collector;
    platform_.script({kWork, kEdit, kDone});
    std::vector<std::string> env = c.full_screen ? full_screen_env() : inline_env();
    env.push_back("OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.url(""));
    if (!c.capture) env.push_back("ZORVI_TRACE_TEXT=off");
    TerminalRun run({}, project_, env);
    if (c.full_screen) {
      ask_full_screen(run, "say goodbye instead");
    } else {
      ask(run, "say goodbye instead");
    }
    ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();
    if (!c.full_screen) {
      ASSERT_TRUE(run.wait_for_keys()) << run.shown();
    }
    run.type("\x03");
    ASSERT_TRUE(run.wait_for(kStoppedLine)) << run.shown();
    leave_on(run, c.full_screen);
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    EXPECT_EQ(notes(), "hello\n");
    expect_turn_traced_as_stopped(collector, c.capture);
  }
}

// A Ctrl-C typed just before a question shows belongs to the turn: it stops the turn, though the
// keys typed with it are dropped as the question opens. The full screen takes one key at a time,
// so a key and a Ctrl-C read together as the question comes leave the Ctrl-C among the keys not
// yet taken when it opens. A stop that is lost leaves the question open, and the request prompt
// never comes back. The two keys go in one write after the edit's answer is let go; how long after
// follows the question's coming from try to try: later while it never showed, sooner once it
// showed before the keys, so that most tries land between its sending and its showing.
TEST_F(SessionCtrlCTest, ACtrlCTypedWithAKeyJustBeforeAQuestionStopsTheTurn) {
  constexpr int kTries = 16;
  constexpr auto kLater = 6ms;
  constexpr auto kSooner = 3ms;
  constexpr std::string_view kQuestion = "Allow this edit?";
  std::vector<std::string> replies;
  for (int i = 0; i < kTries; ++i) {
    replies.push_back(kWork);
    replies.push_back(kEdit);
  }
  platform_.script(replies);
  hold_the_edit();
  TerminalRun run = start_full_screen();
  // The request prompt is open (the turn before has ended, which only its stop can end). The
  // input box showed the request before its Enter, so it is drawn anew as the prompt opens.
  const auto prompt_open = [&] { return run.wait_for_full_screen_prompt(); };
  // The turns stopped so far: each is journalled as it ends. "Stopped." is no such sign once the
  // transcript's last rows repeat from try to try: a stop drawn in the frame of the question it
  // takes down may change no row, and the line is not written anew.
  const auto stopped = [&](int turns) {
    return run.wait_until(
        [&] { return count_in(journal(), "say goodbye instead") == std::size_t(turns); });
  };
  ASSERT_TRUE(prompt_open()) << run.shown();
  std::chrono::milliseconds delay{0};
  int left_open = 0;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i) + ", keys " + std::to_string(delay.count()) +
                 " ms after the answer");
    run.type("say goodbye instead");
    ASSERT_TRUE(run.wait_for("› say goodbye instead")) << run.shown();
    run.type("\r");
    ASSERT_TRUE(edit_held(i + 1));
    const std::size_t released = run.shown().size();
    platform_.release_held();
    std::this_thread::sleep_for(delay);
    const bool late = run.check_for(kQuestion, 1ms);
    run.type("\x1b[D\x03");
    if (!stopped(i + 1) || !prompt_open()) {
      ++left_open;
      run.type("\x03");  // the question the lost stop left open stops the turn now
      ASSERT_TRUE(stopped(i + 1)) << run.shown();
      ASSERT_TRUE(prompt_open()) << run.shown();
    }
    // Sooner when the question showed before the keys; later when it never showed or the screen
    // said it stops the turn before it came (the Ctrl-C was taken before the question was sent).
    const std::size_t asked = run.shown().find(kQuestion, released);
    if (late) {
      delay = std::max(delay - kSooner, 0ms);
    } else if (asked == std::string::npos || run.shown().find("Stopping…", released) < asked) {
      delay += kLater;
    }
  }
  EXPECT_EQ(left_open, 0) << "questions left open of " << kTries;
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(notes(), "hello\n");
  EXPECT_EQ(run.shown().find("declined"), std::string::npos) << run.shown();
  EXPECT_EQ(platform_.predict_calls().size(), 2u * kTries);
}

// A Ctrl-C pressed after a request's Enter stops that request, however soon it comes: in the same
// write as the request and its Enter, or a millisecond after the Enter (a key still waiting as the
// inline console leaves raw mode, or a signal once it has). In Auto mode nothing asks before the
// edit, so only the stop keeps README.md as it is. The model's answers are held: a stop that is
// lost shows as a request that never ends, whatever the machine's speed.
TEST_F(SessionCtrlCTest, ACtrlCRightAfterEnterStopsThatRequest) {
  constexpr int kTries = 20;  // per screen and timing
  script_held_readme_edit();
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    TerminalRun run = full_screen ? start_full_screen() : start();
    // The request prompt is open and reads keys.
    const auto prompt_open = [&] { return prompt_back(run, full_screen); };
    // Types `text` at the open prompt, on the full screen until its input box shows it: the box
    // is then drawn anew as the prompt opens again.
    const auto type_request = [&](const std::string& text) {
      run.type(text);
      return !full_screen || run.wait_for("› " + text);
    };
    ASSERT_TRUE(prompt_open()) << run.shown();
    ASSERT_TRUE(type_request("/mode auto")) << run.shown();
    run.type("\r");
    ASSERT_TRUE(run.wait_for("Mode: Auto")) << run.shown();
    // Only a stop ends a request while the answers are held, and a request is journalled as it
    // ends. The full screen's "Stopped." is no such sign: once the transcript's last rows repeat
    // from try to try, a request and its stop drawn in one frame change no row, and the line is
    // not written anew.
    const auto journalled = [this] { return count_in(journal(), "change the readme"); };
    std::size_t ended = journalled();
    for (const bool same_write : {true, false}) {
      for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE(std::string(same_write ? "in the Enter's write, try " : "1 ms after, try ") +
                     std::to_string(i));
        ASSERT_TRUE(prompt_open()) << run.shown();
        ASSERT_TRUE(type_request("change the readme")) << run.shown();
        if (same_write) {
          run.type("\r\x03");
        } else {
          run.type("\r");
          std::this_thread::sleep_for(1ms);
          run.type("\x03");
        }
        ++ended;
        ASSERT_TRUE(run.wait_until([&] { return journalled() == ended; })) << run.shown();
        if (!full_screen) {
          ASSERT_TRUE(run.wait_for(kStoppedLine)) << run.shown();
        }
        platform_.release_held();  // a model call the stop cut short: its answer goes nowhere
      }
    }
    ASSERT_TRUE(prompt_open()) << run.shown();
    run.type("/exit\r");
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    EXPECT_EQ(run.shown().find("The readme is changed."), std::string::npos) << run.shown();
    // No Ctrl-C was left over for a prompt to take.
    EXPECT_EQ(run.shown().find("Ctrl-D or /exit to leave"), std::string::npos) << run.shown();
  }
  EXPECT_EQ(testkit::read_file(project_ / "README.md"), "hello\n");
}

// `/model` while the platform is slow to list the running models (the list is held): a Ctrl-C in
// the write of the command's Enter, or a millisecond after it, is that command's, however soon it
// came: the command is cancelled where it waits and the prompt comes back, every time, on both
// screens. A Ctrl-C that is lost shows as a prompt that does not come back while the list is held;
// the session is then started anew for the next try.
TEST_F(SessionCtrlCTest, ACtrlCRightAfterASlashCommandsEnterBringsThePromptBack) {
  constexpr int kTries = 12;  // per screen and timing
  constexpr auto kPromptLimit = kWaitLimit;
  const auto [held, holding] = hold_get("/api/v1/me/models", testkit::FakePlatform::kModels);
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    std::unique_ptr<TerminalRun> run;
    int lost = 0;
    for (const bool same_write : {true, false}) {
      for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE(std::string(same_write ? "in the Enter's write, try " : "1 ms after, try ") +
                     std::to_string(i));
        if (!run) {
          holding->store(false);
          run = session_on(full_screen);
          ASSERT_TRUE(prompt_back(*run, full_screen, kPromptLimit)) << run->shown();
          holding->store(true);
        }
        // On the full screen the command shows in the input box before its Enter, so that the
        // box is drawn anew as the prompt comes back.
        run->type("/model");
        if (full_screen) {
          ASSERT_TRUE(run->wait_for("› /model")) << run->shown();
        }
        if (same_write) {
          run->type("\r\x03");
        } else {
          run->type("\r");
          std::this_thread::sleep_for(1ms);
          run->type("\x03");
        }
        const bool back = prompt_back(*run, full_screen, kPromptLimit);
        (void)held->release_all();  // a list the Ctrl-C cut short goes nowhere
        if (!back) {
          ++lost;
          run.reset();
        }
      }
    }
    EXPECT_EQ(lost, 0) << lost << " of " << 2 * kTries << " tries lost their Ctrl-C";
    if (!run) continue;  // the last try's session was given up (counted above)
    run->type("/exit\r");
    EXPECT_EQ(run->wait_exit(), 0) << run->shown();
    // Cancelled where it waited, and no Ctrl-C was left over for a prompt to take.
    EXPECT_EQ(run->shown().find("Choose a model"), std::string::npos) << run->shown();
    EXPECT_EQ(run->shown().find("Ctrl-D or /exit to leave"), std::string::npos) << run->shown();
  }
}

// Nothing between a request's end and the next prompt waits on the platform, however the request
// ended. The bar's stream is held from the session's start on, and once the session has started
// the budget's answer and the bar's are held too, for as long as the session runs: after a request
// answered, one that failed, one stopped in the write of its Enter and one stopped while the model
// thinks, the prompt comes back, on both screens. (The agents card after a request is drawn from
// what the bar already holds.) Once the held budget goes, the full screen's status line shows its
// figure.
TEST_F(SessionCtrlCTest, AfterEveryEndThePromptComesBackWhileTheBudgetAndTheBarAreHeld) {
  enum class End : std::uint8_t { Answered, Failed, StoppedAtItsEnter, StoppedInTheTurn };
  struct Case {
    std::string_view name;
    std::string request;
    End end;
  };
  const std::vector<Case> cases = {
      {"answered", "say hello", End::Answered},
      {"failed", "refuse this", End::Failed},
      {"stopped in the write of its Enter", "think long", End::StoppedAtItsEnter},
      {"stopped while the model thinks", "think long", End::StoppedInTheTurn},
  };
  platform_.respond_with([](const testkit::PredictCall& call) {
    return std::string(call.input == "say hello" ? "Final Answer: Hello there."
                                                 : "Final Answer: Too late.");
  });
  platform_.hold_answers(
      [](const testkit::PredictCall& call) { return call.input == "think long"; });
  // Every call of that turn, the first (which asks whether to answer at once) and those after it.
  platform_.refuse_answers([](const testkit::PredictCall& call) {
    return call.input.find("refuse this") != std::string::npos;
  });
  const auto [bar, holding_bar] = hold_get("/api/v1/me/agents/bar", testkit::FakePlatform::kBar);
  const auto [stream, holding_stream] = hold_get("/api/v1/me/agents/bar/stream", "");
  holding_stream->store(true);
  // The budget the session starts with, and the one its held refreshes answer.
  const std::string kStartFigure = "$12.40 of $100.00";
  const std::string kLaterFigure = "$13.75 of $100.00";
  std::string later_overview(testkit::FakePlatform::kBudgetOverview);
  later_overview.replace(later_overview.find("$12.40"), 6, "$13.75");
  const auto journalled = [this](const std::string& request) {
    return count_in(journal(), "\"" + request + "\"");
  };
  TerminalSetup wide;  // wide enough for the full screen's side panel, where the budget stands
  wide.columns = 120;
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    holding_bar->store(false);
    TerminalRun run({}, project_, full_screen ? full_screen_env() : inline_env(), {}, RLIM_INFINITY,
                    wide);
    ASSERT_TRUE(prompt_back(run, full_screen)) << run.shown();
    const auto shows = [&run](const std::string& figure) {
      return run.wait_until([&] { return run.shown().find(figure) != std::string::npos; });
    };
    if (full_screen) {
      ASSERT_TRUE(shows(kStartFigure)) << run.shown();
    }
    holding_bar->store(true);
    const auto [budget, holding_budget] = hold_get("/api/v1/me/budget/overview", later_overview);
    holding_budget->store(true);

    int refreshes = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t ended = journalled(c.request);
      const std::size_t calls = platform_.predict_calls().size();
      // On the full screen the request shows in the input box before its Enter, so that the box
      // is drawn anew as the prompt opens again.
      run.type(c.request);
      if (full_screen) {
        ASSERT_TRUE(run.wait_for("› " + c.request)) << run.shown();
      }
      run.type(c.end == End::StoppedAtItsEnter ? "\r\x03" : "\r");
      if (c.end == End::StoppedInTheTurn) {
        ASSERT_TRUE(run.wait_until([&] { return platform_.predict_calls().size() > calls; }))
            << run.shown();
        run.type("\x03");
      }
      ASSERT_TRUE(run.wait_until([&] { return journalled(c.request) > ended; })) << run.shown();
      ASSERT_TRUE(prompt_back(run, full_screen)) << "no prompt after a request " << c.name;
      platform_.release_held();  // a model call the stop cut short, if it came
      ASSERT_TRUE(budget->wait_arrived(++refreshes, wait_limit()))
          << "the budget was not fetched again";
    }
    (void)budget->release_all();  // the last refresh's answer comes; the earlier ones were replaced
    if (full_screen) {
      EXPECT_TRUE(shows(kLaterFigure)) << "the budget that came was not shown";
    }
    run.type("/exit\r");  // at the prompt that came back
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    // The next session starts with the budget answered at once, as it was.
    platform_.server().on("GET", "/api/v1/me/budget/overview",
                          testkit::reply_json(200, testkit::FakePlatform::kBudgetOverview));
    EXPECT_NE(run.shown().find("Hello there."), std::string::npos) << run.shown();
    EXPECT_NE(run.shown().find("ZORVI stopped: "), std::string::npos) << run.shown();
  }
  EXPECT_EQ(journal().find("Too late."), std::string::npos) << "a stopped turn was answered";
}

// A Ctrl-C as a turn ends, after its last event: the turn no longer takes it, and nothing after
// the turn waits (the budget's refresh, held here, comes in the background), so the prompt comes
// back while the budget is still held. The model's answer is let go and the Ctrl-C typed 0 to 4 ms
// later (every fourth try once the answer is kept, so that some Ctrl-C always comes after the
// end), on both screens: each try either stops the turn or answers it. Either way the prompt must
// come back while the budget is held; a try whose prompt does not is counted and its session
// started anew.
TEST_F(SessionCtrlCTest, ThePromptComesBackAfterACtrlCAsTheTurnEnds) {
  constexpr int kTries = 20;  // per screen
  constexpr auto kLimit = kWaitLimit;
  platform_.script({"Final Answer: Hello there."});
  struct Model {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
  };
  auto model = std::make_shared<Model>();
  platform_.hold_answers([model](const testkit::PredictCall&) {
    std::lock_guard lock(model->mutex);
    ++model->calls;
    model->changed.notify_all();
    return true;
  });
  const auto [budget, holding] =
      hold_get("/api/v1/me/budget/overview", testkit::FakePlatform::kBudgetOverview);
  const auto answers = [this] {
    const std::string kept = journal();
    int n = 0;
    for (std::size_t at = 0; (at = kept.find("Hello there.", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    std::unique_ptr<TerminalRun> run;
    int answered_tries = 0;  // tries whose Ctrl-C came after the turn's end
    int stopped = 0;         // tries whose turn the Ctrl-C stopped
    int lost = 0;            // tries whose prompt did not come back
    for (int i = 0; i < kTries; ++i) {
      SCOPED_TRACE("try " + std::to_string(i));
      if (!run) {
        holding->store(false);
        run = session_on(full_screen);
        ASSERT_TRUE(prompt_back(*run, full_screen, kLimit)) << run->shown();
        holding->store(true);
      }
      int calls = 0;
      {
        std::lock_guard lock(model->mutex);
        calls = model->calls;
      }
      const int answered_before = answers();
      const std::string request = "say hello " + std::to_string(i);
      run->type(request);
      // The input box shows the request before its Enter, so that it is drawn anew as the prompt
      // opens again, however soon the turn ends.
      if (full_screen) {
        ASSERT_TRUE(run->wait_for("› " + request)) << run->shown();
      }
      // Nothing this try's turn shows is read before here: the prompt may open again before the
      // Ctrl-C comes, now that nothing after the turn waits.
      const std::size_t from = run->shown().size();
      run->type("\r");
      {
        std::unique_lock lock(model->mutex);
        ASSERT_TRUE(model->changed.wait_for(lock, wait_limit(), [&] {
          return model->calls > calls;
        })) << run->shown();
      }
      platform_.release_held();
      if (i % 4 == 3) {
        // Some tries wait for the answer, so that a Ctrl-C comes after an end however the others
        // fall.
        ASSERT_TRUE(run->wait_until([&] { return answers() > answered_before; }, kLimit))
            << run->shown();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
      }
      run->type("\x03");
      const auto seen = [&](std::string_view text) {
        return run->shown().find(text, from) != std::string::npos;
      };
      const std::string prompt =
          full_screen ? std::string(TerminalRun::kFullScreenPrompt) : std::string("\x1b[?2004h");
      // How the turn ended decides the try: its answer kept in the journal (after the request,
      // both before the refresh), or the request kept alone. The stop line is no sign: on the full
      // screen a request and its stop drawn in one frame may leave its row as the try before
      // left it. A refresh's arrival at the budget route says nothing either: one that an earlier
      // try's refresh replaced may come at any time.
      const auto answered = [&] { return answers() > answered_before; };
      const auto ended = [&] { return journal().find("\"" + request + "\"") != std::string::npos; };
      ASSERT_TRUE(run->wait_until([&] { return answered() || ended(); }, kLimit)) << run->shown();
      if (answered()) {
        ++answered_tries;
      } else {
        ++stopped;
      }
      const bool back = run->wait_until([&] { return seen(prompt); }, kLimit);  // the budget held
      (void)budget->release_all();
      if (!back) {
        ++lost;
        run.reset();
      }
    }
    EXPECT_EQ(lost, 0) << lost << " of " << kTries << " tries (" << answered_tries << " answered, "
                       << stopped << " stopped) did not get their prompt back";
    EXPECT_GT(answered_tries, 0) << "no try's Ctrl-C came after its answer";
    if (!run) continue;  // the last try's session was given up (counted above)
    run->type("/exit\r");
    EXPECT_EQ(run->wait_exit(), 0) << run->shown();
  }
}

// The model's step that runs a command which writes its process group to `group_file` and then
// waits far longer than any test.
std::string long_command(const fs::path& group_file) {
  return "Action: run\nAction Input: {\"command\": \"echo $$ > " + group_file.string() +
         "; sleep 997\"}";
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
    const int group = testkit::wait_group_file(group_file, wait_limit());
    ASSERT_GT(group, 0) << run.shown();
    run.signal(signal_number);
    run.wait_exit();
    EXPECT_EQ(run.end_signal(), signal_number);
    EXPECT_TRUE(testkit::wait_group_gone(group, wait_limit())) << "the command outlived zorvi";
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
  const int group = testkit::wait_group_file(group_file, wait_limit());
  ASSERT_GT(group, 0) << run.shown();
  run.type("\x03");
  EXPECT_TRUE(run.wait_for("Stopped. Anything ZORVI already changed stays changed."))
      << run.shown();
  EXPECT_TRUE(testkit::wait_group_gone(group, wait_limit())) << "the command outlived its turn";
  // Kept after the stop line is shown.
  EXPECT_TRUE(run.wait_until([&] { return journal().find("wait for it") != std::string::npos; }))
      << journal();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_TRUE(cooked(run.settings()));
  EXPECT_EQ(run.shown().find("The greeting is changed."), std::string::npos) << run.shown();
}

// The session's journal file turned into a FIFO after its first turn, read by nobody or held by a
// process that never reads it. The next turn's lines are refused at once: written into the pipe,
// an answer larger than the pipe holds would hold the session for good, and smaller lines would be
// lost without a word. The note says the conversation is not kept, and the session goes on.
TEST_F(SessionTurnTest, AJournalFileThatIsAFifoIsNotWrittenAndTheSessionGoesOn) {
  std::string long_answer;
  while (long_answer.size() < 200 * 1024) long_answer += "Here is one more line of the answer.\n";
  const fs::path runs = home_.home() / ".zorvi" / "runs";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a reader that never reads" : "no reader");
    fs::remove_all(runs);
    platform_.script({"Final Answer: Hello there.", "Final Answer: " + long_answer + "The end."});
    TerminalRun run = start();
    ask(run, "say hello");
    ASSERT_TRUE(run.wait_until([&] { return journal().find("Hello there.") != std::string::npos; }))
        << run.shown();
    const fs::path file = fs::directory_iterator(runs)->path();
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::optional<testkit::IdleFifoReader> reader;
    if (held) reader.emplace(file);
    // The screen's last lines, for a failure: the long answer would bury them.
    const auto last_shown = [&run] {
      return run.shown().substr(run.shown().size() -
                                std::min<std::size_t>(run.shown().size(), 2000));
    };
    ask(run, "say more");
    if (!run.wait_for("(this conversation is not kept on this computer, so a resume after")) {
      ADD_FAILURE() << "no note that the conversation is not kept\n" << last_shown();
      continue;  // zorvi is ended with the run
    }
    EXPECT_TRUE(run.wait_shown("The end.")) << last_shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << last_shown();
    EXPECT_TRUE(fs::is_fifo(file));
    if (reader) {
      EXPECT_EQ(reader->take(), "");
    }
  }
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
  // The request prompt is open before the helper goes on and writes above it.
  ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();

  std::ofstream(project_ / "go") << "";
  EXPECT_TRUE(run.wait_for("✓ wrote report.txt (1 lines)")) << run.shown();
  run.type("/exit\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(testkit::read_file(project_ / "report.txt"), "one note\n");
}

// On the inline screen Ctrl-C comes as SIGINT whenever keys are not being read. From the Enter of
// a request until the session waits for the next one, it is the request's stop: before the turn
// (a slow history check or media upload) it stops the request, which is kept as a stopped turn's
// is; after the answer (a slow budget refresh, which nothing waits for) nothing is left to stop.
// The session goes on.
TEST_F(SessionCtrlCTest, CtrlCOnTheInlineScreenAroundTheTurnNeverEndsTheSession) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;  // the route's answer once released
    // Whether the route's answer to this request (numbered from 1) is held.
    std::function<bool(int call)> held;
    std::string request;
    bool turn_ran;
  };
  std::size_t predicted = 0;  // model calls before the case's session
  const std::vector<Case> cases = {
      // The session's start checks the history once, before any request.
      {"history check", "GET", "/api/v1/me/history", std::string(testkit::FakePlatform::kHistory),
       [](int call) { return call >= 2; }, "say hello", false},
      {"media upload", "POST", "/api/v1/me/media/read",
       std::string(testkit::FakePlatform::kMediaText), [](int) { return true; },
       "what is on pic.png", false},
      {"budget refresh", "GET", "/api/v1/me/budget/overview",
       std::string(testkit::FakePlatform::kBudgetOverview),
       [this, &predicted](int) { return platform_.predict_calls().size() > predicted; },
       "say hello", true},
  };
  std::ofstream(project_ / "pic.png") << "\x89PNG picture";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.home() / ".zorvi" / "runs");
    platform_.script({"Final Answer: Hello there."});
    platform_.server().clear_requests();
    auto held = std::make_shared<testkit::HeldAnswer>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    platform_.server().on(
        c.method, c.path,
        [held, calls, when = c.held, body = c.body](const testkit::RecordedRequest&) {
          if (when(++*calls)) held->hold();
          return testkit::reply_json(200, body);
        });
    predicted = platform_.predict_calls().size();
    {
      TerminalRun run = start();
      ask(run, c.request);
      ASSERT_TRUE(held->wait_arrived(wait_limit())) << run.shown();
      run.type("\x03");
      if (!c.turn_ran) {
        EXPECT_TRUE(run.wait_for(kStoppedLine)) << run.shown();
      }
      run.leave();
      EXPECT_EQ(run.wait_exit(), 0) << run.shown();
      held->release();
      EXPECT_TRUE(cooked(run.settings()));
      EXPECT_EQ(run.shown().find(kStoppedLine) != std::string::npos, !c.turn_ran) << run.shown();
      EXPECT_EQ(run.shown().find("Hello there.") != std::string::npos, c.turn_ran) << run.shown();
    }
    EXPECT_EQ(platform_.predict_calls().size() > predicted, c.turn_ran);
    const std::string kept = journal();
    EXPECT_NE(kept.find(c.request), std::string::npos) << kept;
    EXPECT_EQ(kept.find("Hello there.") != std::string::npos, c.turn_ran) << kept;
    platform_.server().on(c.method, c.path, testkit::reply_json(200, c.body));
  }
}

// A slash command that waits on the platform is cancelled by Ctrl-C on the inline screen, where
// the console sends it as SIGINT: the prompt comes back and the session goes on. The command's
// answer is held until the test lets it go.
TEST_F(SessionCtrlCTest, CtrlCInAWaitingSlashCommandBringsThePromptBack) {
  struct Case {
    std::string command;
    std::string method;
    std::string path;
    int held_call;  // the route's call (from 1) that is held
    std::string answer;
  };
  const Case cases[] = {
      // The session's start asks for the models once, before any request.
      {"/model", "GET", "/api/v1/me/models", 2, std::string(testkit::FakePlatform::kModels)},
      {"/speak", "POST", "/api/v1/me/media/speak", 1, "RIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    platform_.script({"Final Answer: Hello there."});
    auto held = std::make_shared<testkit::HeldAnswer>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    platform_.server().on(c.method, c.path, [held, calls, c](const testkit::RecordedRequest&) {
      if (++*calls == c.held_call) held->hold();
      return testkit::reply_json(200, c.answer);
    });
    TerminalRun run = start();
    ask(run, "say hello");
    ASSERT_TRUE(run.wait_for("Hello there.")) << run.shown();
    ask(run, c.command);
    ASSERT_TRUE(held->wait_arrived(wait_limit())) << run.shown();
    run.type("\x03");
    ask(run, "say hello again");
    EXPECT_TRUE(run.wait_for("Hello there.")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    held->release();
    EXPECT_EQ(run.end_signal(), 0);
    EXPECT_TRUE(cooked(run.settings()));
    // Cancelled where it waited: nothing of what the answer would have brought is shown.
    EXPECT_EQ(run.shown().find("Choose a model"), std::string::npos) << run.shown();
    EXPECT_EQ(run.shown().find("Said aloud"), std::string::npos) << run.shown();
  }
}

// Ctrl-C held down on the inline screen: a dense burst of Ctrl-C (about one a millisecond) right
// after a request's Enter, from the moment its history check is held through the stop and the
// prompt's return, and at an idle prompt, over several requests. Out of raw mode each one is a
// SIGINT, which may come at any moment the console leaves raw mode or one stop gives way to the
// next: none ends zorvi. Each request is stopped before it reaches the model and kept in the
// journal, and the prompt comes back and takes the next one.
TEST_F(SessionCtrlCTest, ABurstOfCtrlCNeverEndsTheInlineSession) {
  constexpr int kRounds = 3;
  constexpr int kBurst = 40;  // Ctrl-C per burst, at least
  // A burst goes on past kBurst until what it waits for has come, up to this many: on a slow
  // machine zorvi may still be reading keys when the first ones arrive, and takes them as keys.
  constexpr int kLongestBurst = 400;
  enum class BurstFrom { Enter, HeldCheck, IdlePrompt };
  // The session's start checks the history once; every request's check after it is held until
  // the test lets it go.
  auto held = std::make_shared<testkit::HeldCalls>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  platform_.server().on(
      "GET", "/api/v1/me/history", [held, calls](const testkit::RecordedRequest&) {
        if (++*calls >= 2) held->hold();
        return testkit::reply_json(200, std::string(testkit::FakePlatform::kHistory));
      });

  TerminalRun run = start();
  // Ctrl-C about once a millisecond on a thread of its own, until `done` holds.
  const auto burst = [&run](const std::atomic<bool>& done) {
    return std::thread([&run, &done] {
      for (int i = 0; i < kLongestBurst && (i < kBurst || !done.load()); ++i) {
        try {
          run.type("\x03");
        } catch (const std::runtime_error&) {
          return;  // zorvi's side is gone: the test fails on what it shows
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  };
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  // The prompt is back and reads keys: what is typed is drawn after it.
  const auto type_at_prompt = [&run](const std::string& text) {
    run.type(text);
    return run.wait_for("› " + text);
  };

  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  std::vector<std::string> requests;
  int checks = 0;  // request history checks that came
  for (int round = 0; round < kRounds; ++round) {
    for (const BurstFrom from : {BurstFrom::Enter, BurstFrom::HeldCheck, BurstFrom::IdlePrompt}) {
      const std::string text = "request " + std::to_string(requests.size() + 1);
      SCOPED_TRACE(text);
      ASSERT_TRUE(type_at_prompt(from == BurstFrom::IdlePrompt ? "x" : text)) << run.shown();
      std::atomic<bool> stopped{false};
      if (from == BurstFrom::IdlePrompt) {
        run.type("\x7f");
        stopped = true;
        burst(stopped).join();
        continue;
      }
      requests.push_back(text);
      run.type("\r");
      std::thread keys;
      if (from == BurstFrom::Enter) keys = burst(stopped);
      if (from == BurstFrom::HeldCheck) {
        EXPECT_TRUE(held->wait_arrived(++checks, wait_limit())) << run.shown();
        keys = burst(stopped);
      }
      // The stop line itself may never reach the test: a terminal discards output not yet read
      // when Ctrl-C comes as SIGINT. The journal tells the request was stopped and kept.
      EXPECT_TRUE(run.wait_until([&] { return journal().find(quoted(text)) != std::string::npos; }))
          << run.shown();
      stopped = true;
      keys.join();
      // A check the stop came before is never made; one it cut short is let go.
      checks = held->release_all();
    }
  }
  ASSERT_TRUE(type_at_prompt("/exit")) << run.shown();
  run.type("\r");
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(run.end_signal(), 0);
  EXPECT_TRUE(cooked(run.settings()));
  // Every request was stopped before it reached the model, and kept.
  EXPECT_TRUE(platform_.predict_calls().empty());
  const std::string kept = journal();
  for (const std::string& request : requests) {
    EXPECT_NE(kept.find(quoted(request)), std::string::npos) << kept;
  }
}

// A background sub-agent of an earlier turn asks to edit a file while a later turn runs. Ctrl-C
// takes its question down with the turn: the sub-agent hears it declined and goes on, the request
// prompt comes back at once, and no later key answers the question.
TEST_F(SessionTurnTest, AStopTakesDownTheQuestionOfABackgroundSubagent) {
  const std::string task = "Tidy the readme";
  const std::string second = "anything else to do";
  // What the model sees of each conversation: the helper's starts with its task; the second
  // request's holds that request.
  auto first_user = [](const testkit::PredictCall& call) {
    for (const auto& message : call.messages) {
      if (message.role == "user") return message.content;
    }
    return std::string();
  };
  auto holds = [](const testkit::PredictCall& call, const std::string& text) {
    for (const auto& message : call.messages) {
      if (message.content.find(text) != std::string::npos) return true;
    }
    return false;
  };
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline screen");
    fs::remove_all(home_.home() / ".zorvi" / "runs");
    std::ofstream(project_ / "README.md") << "hello\n";
    struct Seen {
      std::mutex mutex;
      std::condition_variable changed;
      int helper_calls = 0;
      int turn_calls = 0;
      std::string after_question;  // what the helper was told after its question
    };
    auto seen = std::make_shared<Seen>();
    const std::vector<std::string> helper_steps = {
        "Action: list_files\nAction Input: {\"path\": \".\"}",
        "Action: read_file\nAction Input: {\"path\": \"README.md\"}",
        "Action: edit_file\nAction Input: {\"path\": \"README.md\", \"old_text\": \"hello\", "
        "\"new_text\": \"goodbye\"}",
        "Final Answer: The readme stays as it is."};
    const std::vector<std::string> turn_steps = {kWork,
                                                 "Plan: the readme\n1. " + task +
                                                     "\n2. Read it over\n3. Tell the person\n"
                                                     "Action: task\nAction Input: {\"task\": \"" +
                                                     task + "\", \"background\": true}",
                                                 "Final Answer: A helper is on the readme."};
    platform_.respond_with([=](const testkit::PredictCall& call) {
      std::lock_guard lock(seen->mutex);
      if (first_user(call).find(task) != std::string::npos) {
        const int step = seen->helper_calls++;
        seen->changed.notify_all();
        if (step == 3) {
          for (const auto& message : call.messages) seen->after_question += message.content + "\n";
        }
        return helper_steps[std::min<std::size_t>(step, helper_steps.size() - 1)];
      }
      return turn_steps[std::min<std::size_t>(seen->turn_calls++, turn_steps.size() - 1)];
    });
    // The helper's edit comes only once the first turn has answered; the second request's turn
    // works until it is stopped.
    platform_.hold_answers([=](const testkit::PredictCall& call) {
      if (holds(call, second)) return true;
      std::lock_guard lock(seen->mutex);
      return first_user(call).find(task) != std::string::npos && seen->helper_calls == 2;
    });
    // Waits until the helper has asked the model `n` times.
    auto helper_called = [seen](int n) {
      std::unique_lock lock(seen->mutex);
      return seen->changed.wait_for(lock, wait_limit(), [&] { return seen->helper_calls >= n; });
    };

    TerminalRun run = full_screen ? start_full_screen() : start();
    auto request = [&](const std::string& text) {
      if (full_screen) {
        ask_full_screen(run, text);
      } else {
        ask(run, text);
      }
    };
    request("get a helper on the readme");
    ASSERT_TRUE(run.wait_for("A helper is on the readme.")) << run.shown();
    ASSERT_TRUE(helper_called(3)) << run.shown();
    platform_.release_held();  // the helper's edit, asked while the session waits
    request(second);
    ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();
    if (!full_screen) {
      ASSERT_TRUE(run.wait_for_keys()) << run.shown();
    }
    run.type("\x03");
    EXPECT_TRUE(run.wait_for(kStoppedLine)) << run.shown();
    // The helper was told no and went on.
    EXPECT_TRUE(helper_called(4)) << run.shown();
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_NE(seen->after_question.find("declined"), std::string::npos) << seen->after_question;
      EXPECT_EQ(seen->after_question.find("the terminal session has ended"), std::string::npos)
          << seen->after_question;
    }
    // The request prompt is back; an Enter there answers nothing.
    ASSERT_TRUE(prompt_back(run, full_screen)) << run.shown();
    run.type("\r");
    run.type("/exit\r");
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    platform_.release_held();
    EXPECT_EQ(testkit::read_file(project_ / "README.md"), "hello\n");
    EXPECT_EQ(run.shown().find("wrote README.md"), std::string::npos) << run.shown();
  }
}

// What the person types at the inline screen while a turn runs, in the terminal's own mode, and at
// the prompt.
class InlineTypingTest : public SessionTurnTest {
 protected:
  // The sizes the notes of lines cut at the terminal's limit give, in the order shown.
  static std::vector<std::size_t> cut_sizes(const std::string& shown) {
    static constexpr std::string_view kNote = "Line cut to its first ";
    std::vector<std::size_t> sizes;
    for (std::size_t at = shown.find(kNote); at != std::string::npos;
         at = shown.find(kNote, at + 1)) {
      sizes.push_back(std::stoul(shown.substr(at + kNote.size())));
    }
    return sizes;
  }
};

// Numbered words, "a0 a1 a2 …" for `mark` 'a', cut to `size` bytes: every stretch of it is told
// apart from every other.
std::string numbered_words(char mark, std::size_t size) {
  std::string words;
  for (std::size_t i = 0; words.size() < size; ++i) words += mark + std::to_string(i) + " ";
  return words.substr(0, size);
}

// Types `keys` during a turn, in the terminal's own mode, and returns once the terminal has taken
// every one of them (echoed them: the terminal leaves the echo it had no room to write for the
// next key it takes, and a key it drops, as the line is full, makes it write what is left, so
// "~" is typed until the end shows; they go on the line, past its limit).
void typed_during_turn(TerminalRun& run, const std::string& keys) {
  ASSERT_TRUE(run.type_while_reading(keys)) << "the terminal took no more of the paste";
  const std::string end = keys.substr(keys.size() - 40);
  const auto deadline = deadline_after(kWaitLimit);
  bool echoed = run.check_for(end, 100ms);
  while (!echoed && std::chrono::steady_clock::now() < deadline) {
    run.type("~");
    echoed = run.check_for(end, 100ms);
  }
  ASSERT_TRUE(echoed) << "the terminal echoed no more of the paste";
}

// A paste the terminal does not mark, of two lines longer than it keeps, during a turn: the
// terminal keeps the start of each, so each reaches the input as its leading part, and the note
// shown for it gives that part's size. Never a later stretch: the first line, read as it ends,
// leaves the terminal room for the start of the second. The turn ends once the terminal has
// echoed the whole paste, so that it has kept or dropped every byte of it.
TEST_F(InlineTypingTest, ALongPasteDuringATurnKeepsTheLeadingPartOfEachLine) {
  platform_.script({"Final Answer: one.", "Final Answer: two.", "Final Answer: three."});
  platform_.hold_answers([](const testkit::PredictCall& call) { return call.input == "first"; });
  TerminalRun run = start();
  ask(run, "first");
  ASSERT_TRUE(model_got(run, "first")) << run.shown();
  ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
  const std::string first_line = numbered_words('a', 35000);
  const std::string second_line = numbered_words('b', 35000);
  ASSERT_NO_FATAL_FAILURE(typed_during_turn(run, first_line + "\r" + second_line));
  platform_.release_held();
  // The first line is a request as the prompt opens; the second stands in the input after it.
  ASSERT_TRUE(run.wait_for("two.")) << run.shown();
  ASSERT_TRUE(run.wait_for("Line cut to its first ")) << run.shown();
  run.type("\r");
  ASSERT_TRUE(run.wait_for("three.")) << run.shown();
  const std::vector<testkit::PredictCall> calls = platform_.predict_calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::size_t> notes = cut_sizes(run.shown());
  std::size_t note = 0;
  for (const auto& [got, pasted] :
       {std::pair{calls[1].input, first_line}, std::pair{calls[2].input, second_line}}) {
    // What reached the input, as the request sends it (without the space it may end in).
    std::string_view reached = pasted;
    if (got != base::text::trim(pasted)) {
      ASSERT_LT(note, notes.size()) << "no note for a line cut to " << got.size() << " bytes";
      reached = reached.substr(0, notes[note++]);
    }
    EXPECT_EQ(got, base::text::trim(reached)) << "not the leading part the note gives";
  }
  EXPECT_EQ(note, notes.size()) << "a note for a line that was not cut";
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// What the person types once the session's last prompt has taken its Enter (/exit) is the shell's:
// it stays in the terminal, nothing takes it out as zorvi ends.
TEST_F(InlineTypingTest, KeysTypedAfterTheLastPromptStayInTheTerminal) {
  TerminalRun run({}, project_, inline_env(), {}, RLIM_INFINITY,
                  TerminalSetup{.shell_reads_after = true});
  ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
  run.type("/exit\r");
  ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
  run.type("echo hi\r");
  EXPECT_TRUE(run.wait_for("the shell read: echo hi\r\n")) << run.shown();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// What the person types right after the Enter of the session's last line (/exit) is the shell's,
// on both screens: no key past that Enter is read before the session has taken the line up,
// however soon the keys come (with the Enter in one write, or a few milliseconds after it), and
// whatever went before /exit in the same write (/help, a Ctrl-C at the idle prompt, which takes
// itself alone). They wait in the terminal as typed in raw mode, a Ctrl-C among them too; an Enter
// typed once zorvi has given the terminal back ends the shell's line.
TEST_F(SessionTypedAheadTest, KeysTypedRightAfterTheLastLineStayInTheTerminal) {
  struct Case {
    std::string_view before;  // typed in the same write as "/exit\r"
    std::chrono::milliseconds after;
    std::string_view then = "";  // typed right after "/exit\r": the shell reads it too
  };
  const std::vector<Case> cases = {{"", 0ms},
                                   {"", 0ms, "\x03"},
                                   {"", 1ms},
                                   {"", 10ms},
                                   {"", 50ms},
                                   {"/help\r", 0ms},
                                   {"\x03", 0ms},
                                   {"/help\r\x03", 0ms},
                                   {"\x03/help\r", 0ms},
                                   {"\x03/help\r\x03\x03", 0ms},
                                   {"half typed\x03", 0ms}};
  // Keys as pressed, Ctrl-C as "^C" and Enter as "⏎".
  const auto pressed = [](std::string_view keys) {
    std::string out;
    for (const char c : keys) out += c == '\x03' ? "^C" : c == '\r' ? "⏎" : std::string(1, c);
    return out;
  };
  for (const bool full_screen : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(full_screen ? "full screen, " : "inline, ") +
                   (c.before.empty() ? "" : "after " + pressed(c.before) + ", ") +
                   (c.then.empty() ? "" : pressed(c.then) + " with it, ") +
                   std::to_string(c.after.count()) + " ms after the Enter");
      TerminalRun run({}, project_, full_screen ? full_screen_env() : inline_env(), {},
                      RLIM_INFINITY, TerminalSetup{.shell_reads_after = true});
      ASSERT_TRUE(full_screen ? run.wait_for_full_screen_prompt() : run.wait_for_inline_keys())
          << run.shown();
      const std::string exit_line = std::string(c.before) + "/exit\r" + std::string(c.then);
      if (c.after == 0ms) {
        run.type(exit_line + "echo typed\r");
      } else {
        run.type(exit_line);
        std::this_thread::sleep_for(c.after);
        run.type("echo typed\r");
      }
      // The terminal back: the full screen leaves the alternate screen, the inline screen turns
      // bracketed paste off as raw mode ends.
      ASSERT_TRUE(run.wait_for(full_screen ? os::kLeaveAlternateScreen : os::kBracketedPasteOff))
          << run.shown();
      run.type("\r");
      EXPECT_TRUE(run.wait_for("the shell read: " + std::string(c.then) + "echo typed"))
          << run.shown();
      EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    }
  }
}

// Lines pasted into the shell with the one that starts zorvi reach the terminal while the shell's
// line editor has it out of its own mode, which leaves their Enter a carriage return. The first
// prompt takes such a line as entered, on both screens: an Enter is an Enter whatever mode the
// terminal was in when it was typed.
TEST_F(SessionTypedAheadTest, ALineTypedWithTheShellsOwnEnterIsEntered) {
  for (const bool full_screen : {false, true}) {
    SCOPED_TRACE(full_screen ? "full screen" : "inline");
    TerminalRun run({}, project_, full_screen ? full_screen_env() : inline_env(), {}, RLIM_INFINITY,
                    TerminalSetup{.typed_as_shell_edits = "/help\r"});
    EXPECT_TRUE(run.wait_for("choose another running model")) << run.shown();
    if (full_screen) {
      run.leave_full_screen();
    } else {
      run.leave();
    }
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
}

// A paste of lines longer than the terminal keeps reaches the input as the leading part of each,
// whatever moment it meets the turn at, the notes giving the sizes of those parts: never a later
// stretch of a line, never two lines glued. `got` are the requests made of `pasted`, in order.
void expect_leading_parts(const std::vector<std::string>& got,
                          const std::vector<std::string>& pasted, const std::string& shown) {
  static constexpr std::string_view kNote = "Line cut to its first ";
  std::vector<std::size_t> notes;
  for (std::size_t at = shown.find(kNote); at != std::string::npos;
       at = shown.find(kNote, at + 1)) {
    notes.push_back(std::stoul(shown.substr(at + kNote.size())));
  }
  ASSERT_EQ(got.size(), pasted.size());
  std::size_t note = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // What reached the input, as the request sends it (without the space it may end in).
    std::string_view reached = pasted[i];
    if (got[i] != base::text::trim(pasted[i])) {
      ASSERT_LT(note, notes.size()) << "no note for a line cut to " << got[i].size() << " bytes";
      reached = reached.substr(0, notes[note++]);
    }
    EXPECT_EQ(got[i], base::text::trim(reached)) << "line " << i << ": not the leading part the "
                                                 << "note gives";
  }
  EXPECT_EQ(note, notes.size()) << "a note for a line that was not cut";
}

// A paste at the open prompt whose first line's Enter starts a turn: what the prompt read of the
// next line before the turn took the terminal and what the terminal kept of its rest are its
// leading part, and the note counts both.
TEST_F(InlineTypingTest, APasteAtTheOpenPromptKeepsTheLeadingPartOfEachLine) {
  const std::string b = numbered_words('b', 35000);
  platform_.script({"Final Answer: one.", "Final Answer: two."});
  platform_.hold_answers([](const testkit::PredictCall& call) { return call.input == "first"; });
  TerminalRun run = start();
  ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
  // Together: the prompt reads some of the paste past the Enter before the turn takes the
  // terminal.
  run.type("first\r" + b.substr(0, 3000));
  ASSERT_TRUE(model_got(run, "first")) << run.shown();
  typed_during_turn(run, b.substr(3000) + "\r");
  platform_.release_held();
  ASSERT_TRUE(run.wait_for("two.")) << run.shown();
  const std::vector<testkit::PredictCall> calls = platform_.predict_calls();
  ASSERT_EQ(calls.size(), 2u);
  expect_leading_parts({calls[0].input, calls[1].input}, {"first", b}, run.shown());
  ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
  run.type("\x15/exit\r");  // the "~" typed after the paste gone first
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// The character after Ctrl-V is text whatever it is, typed while a turn runs (the terminal's own
// mode, which keeps it in the line and drops the Ctrl-V) as at the prompt (raw mode): a line end
// in a line ended or not yet, Ctrl-D on an empty line, Ctrl-C, Ctrl-\, Ctrl-Z, ESC. The request
// holds it, and nothing is sent or ended before the Enter typed after it.
TEST_F(InlineTypingTest, TheCharacterAfterCtrlVIsTextWhateverItIs) {
  struct Case {
    std::string name;
    bool during_turn;
    std::string typed;
    std::string echo;             // the end of the terminal's echo of `typed` (during a turn)
    std::string at_prompt;        // typed once the prompt is back
    std::string want;             // the request
    std::string never_sent = {};  // a request it must not become
  };
  const std::vector<Case> cases = {
      {"Enter, during a turn", true, "abc\x16\rdef\r", "def\r\n", "", "abc\rdef", "abc"},
      {"a line feed in the line not yet ended", true, "abc\x16\ndef", "def", "\r", "abc\ndef",
       "abc"},
      {"Ctrl-D on an empty line, during a turn", true, "\x16\x04\r", "^D\r\n", "", "\x04"},
      {"Ctrl-C, during a turn", true, "abc\x16\x03zz\r", "zz\r\n", "", "abc\x03zz", "zz"},
      {"Ctrl-C in the line not yet ended, during a turn", true, "abc\x16\x03wxyz", "wxyz", "\r",
       "abc\x03wxyz", "wxyz"},
      {"Ctrl-\\ and Ctrl-Z in the line not yet ended, during a turn", true, "a\x16\x1c\x16\x1awxyz",
       "wxyz", "\r", "a\x1c\x1awxyz", "awxyz"},
      {"Ctrl-C, at the prompt", false, "abc\x16\x03zz\r", "", "", "abc\x03zz", "zz"},
      {"ESC, at the prompt", false, "abc\x16\x1bzz\r", "", "", "abc\x1bzz", "abczz"},
      {"Enter, at the prompt", false, "abc\x16\rdef\r", "", "", "abc\rdef", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.script({"Final Answer: one.", "Final Answer: two."});
    const std::string first = "first: " + c.name;
    platform_.hold_answers([&](const testkit::PredictCall& call) { return call.input == first; });
    TerminalRun run = start();
    ask(run, first);
    ASSERT_TRUE(model_got(run, first)) << run.shown();
    if (c.during_turn) {
      ASSERT_TRUE(run.wait_for("\x1b[?2004l")) << run.shown();  // keys are no longer read
      run.type(c.typed);
      ASSERT_TRUE(run.wait_for(c.echo)) << run.shown();
      platform_.release_held();
    } else {
      platform_.release_held();
      ASSERT_TRUE(run.wait_for("one.")) << run.shown();
      ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
      run.type(c.typed);
    }
    if (!c.at_prompt.empty()) {
      ASSERT_TRUE(run.wait_for("one.")) << run.shown();
      ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
      run.type(c.at_prompt);
    }
    EXPECT_TRUE(model_got(run, c.want)) << run.shown();
    EXPECT_TRUE(run.wait_for("two.")) << run.shown();
    run.leave();
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
    for (const testkit::PredictCall& call : platform_.predict_calls()) {
      EXPECT_TRUE(c.never_sent.empty() || call.input != c.never_sent) << call.input;
    }
  }
}

}  // namespace
}  // namespace zorvi::e2e
