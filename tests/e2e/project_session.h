// A signed-in coding session in a trusted project folder holding notes.txt ("hello"), driven on a
// pseudo-terminal, and the scripted model's replies for a turn that edits that file.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_otlp_collector.h"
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

// Checks the trace of a session whose first turn was stopped at its question, as exported to
// `collector` by the time the session ended: that turn's span ends cancelled (with message text
// capture on, "the turn was stopped before it ended"), and no span records a run halted by
// policy.
inline void expect_turn_traced_as_stopped(const testkit::FakeOtlpCollector& collector,
                                          bool capture) {
  std::vector<testkit::CollectedSpan> turns;
  const std::vector<testkit::CollectedSpan> spans = collector.spans();
  std::copy_if(spans.begin(), spans.end(), std::back_inserter(turns), [](const auto& span) {
    return span.attribute("gen_ai.operation.name") == base::log::Value("invoke_agent");
  });
  const auto turn = std::min_element(turns.begin(), turns.end(), [](const auto& a, const auto& b) {
    return a.start_unix_nano < b.start_unix_nano;
  });
  ASSERT_NE(turn, turns.end()) << spans.size() << " spans, none of a turn";
  EXPECT_EQ(turn->attribute("error.type").to_string(), "cancelled");
  EXPECT_EQ(turn->status_code, 2);
  EXPECT_EQ(turn->status_message, capture ? "the turn was stopped before it ended" : "");
  for (const testkit::CollectedSpan& span : spans) {
    for (const testkit::CollectedEvent& event : span.events) {
      EXPECT_EQ(event.name.find("denied by policy"), std::string::npos)
          << span.name << ": " << event.name;
    }
  }
}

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
