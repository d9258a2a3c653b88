// A signed-in coding session in a trusted project folder holding notes.txt ("hello"), driven on a
// pseudo-terminal, and the scripted model's replies for a turn that edits that file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/terminal_run.h"

namespace zorvi::e2e {

// The model's replies for one turn that edits notes.txt: the first call of a turn decides that
// the request needs tools, the second asks for the edit, the third answers.
inline const std::string kWork = "WORK";
inline const std::string kEdit =
    "Thought: change the greeting.\nAction: edit_file\nAction Input: "
    "{\"path\": \"notes.txt\", \"old_text\": \"hello\", \"new_text\": \"goodbye\"}";
inline const std::string kDone = "Final Answer: The greeting is changed.";

class ProjectSessionTest : public ZorviTest {
 protected:
  void SetUp() override {
    sign_in_config("stored");
    project_ = home_.home() / "project";
    std::filesystem::create_directories(project_);
    std::ofstream(project_ / "notes.txt") << "hello\n";
    const std::filesystem::path trusted = home_.config() / "zorvi-cli" / "trusted-folders";
    std::filesystem::create_directories(trusted.parent_path());
    std::ofstream(trusted) << std::filesystem::canonical(project_).string() << "\n";
  }

  // The session on the inline screen.
  TerminalRun start_inline() const { return TerminalRun({}, project_, inline_env()); }
  std::vector<std::string> inline_env() const {
    return {"ZORVI_SCREEN=inline", "NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm",
            "BROWSER=" + browser_};
  }
  std::string notes() const { return testkit::read_file(project_ / "notes.txt"); }
  // Types a request once the inline screen's prompt reads keys.
  void ask(TerminalRun& run, std::string_view text) const {
    ASSERT_TRUE(run.wait_for_inline_keys()) << run.shown();
    run.type(text);
    run.type("\r");
  }

  std::filesystem::path project_;
};

}  // namespace zorvi::e2e
