// The demo stand-in as run.sh uses it: the program is started, its address read from its first
// line, and the coding agent (the ReAct executor with the project toolbox, as a session builds
// it) works on a copy of the sample project against it.
#include "demo_platform.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/approval/approval.h"
#include "agent/coding_config.h"
#include "base/sync/channel.h"
#include "coding/toolbox.h"
#include "model/serving_provider.h"
#include "os/files.h"
#include "os/process.h"
#include "os/signals.h"
#include "testkit/scripted_approval_gate.h"
#include "testkit/temp_home.h"

namespace zorvi::demo {
namespace {

namespace fs = std::filesystem;
using agent::ApprovalDecision;

// The program, started once for all the tests here.
class DemoProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a pipe or socket whose other end has closed would otherwise raise SIGPIPE and end
    // the whole test process; ignored, the write fails with an error the caller can handle.
    os::ignore_sigpipe();
    os::ProcessSpec spec;
    spec.argv = {DEMO_PLATFORM_BINARY};
    // The program also writes a "listening on" message to stderr. Discarding it keeps it out of
    // the test log and leaves stdout as the one pipe to read.
    spec.stderr_mode = os::OutputMode::Null;
    auto started = os::Process::spawn(spec);
    ASSERT_TRUE(started) << started.error().message();
    // Stored before the address is read: a failed ASSERT below returns from this function at once,
    // and the teardown can then still end the child through program_.
    program_ = new os::Process(std::move(*started));
    std::string line;
    // The program flushes both its lines together once it is listening, so an address read here
    // can be connected to without retrying. The deadline turns a child that hangs at startup into
    // a failure instead of a stuck suite.
    auto read = program_->stdout_pipe()->read_line(
        line, 1024, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(read && *read > 0) << "no address line";
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
    ASSERT_TRUE(line.ends_with("\n")) << line;
    // read_line leaves the newline on the line, as the check above shows. It has to go before the
    // text can serve as a base URL.
    line.pop_back();
    url_ = new std::string(line);
    std::string token;
    read = program_->stdout_pipe()->read_line(
        token, 1024, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(read && *read > 0) << "no token line";
    EXPECT_EQ(token, std::string(kDemoToken) + "\n");
  }
  static void TearDownTestSuite() {
    delete program_;  // kills it
    program_ = nullptr;
    delete url_;
    url_ = nullptr;
  }

  static std::string url() { return url_ ? *url_ : std::string(); }
  static int port() { return std::stoi(url().substr(url().rfind(':') + 1)); }

  // Static because the suite's setup and teardown are static and gtest builds a new fixture object
  // for each test; both tests share this one process and address.
  static os::Process* program_;
  static std::string* url_;
};

os::Process* DemoProgram::program_ = nullptr;
std::string* DemoProgram::url_ = nullptr;

TEST_F(DemoProgram, ServesTheDemoAccountToItsTokenOnly) {
  httplib::Client client("127.0.0.1", port());
  const httplib::Headers token{{"Authorization", "Bearer " + std::string(kDemoToken)}};
  // A well-formed bearer header with another token, so a 401 below comes from the token's value
  // and not from a missing or malformed header.
  const httplib::Headers other{{"Authorization", "Bearer someone-else"}};

  auto models = client.Get("/api/v1/me/models", token);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  const auto listed = nlohmann::json::parse(models->body);
  // Fatal on a mismatch, because the next line indexes element 0.
  ASSERT_EQ(listed["models"].size(), 1U) << models->body;
  EXPECT_EQ(listed["models"][0]["id"], kDemoModel);
  EXPECT_EQ(listed["default"], kDemoModel);

  // What a session's start asks for answers; a wrong token is refused everywhere.
  for (const char* path :
       {"/api/v1/me", "/api/v1/me/models", "/api/v1/me/history", "/api/v1/me/delegation",
        "/api/v1/me/budget/overview", "/api/v1/me/agents/bar"}) {
    auto good = client.Get(path, token);
    // A httplib result is false when no response arrived at all, so this must hold before the
    // status is read through it.
    ASSERT_TRUE(good) << path;
    EXPECT_EQ(good->status, 200) << path;
    auto refused = client.Get(path, other);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 401) << path;
  }
  // The body is valid JSON with a user message, which leaves the token as the reason for refusal.
  auto predict =
      client.Post("/api/v1/models/zorvi-demo/predict", other,
                  R"({"messages":[{"role":"user","content":"Task: hi"}]})", "application/json");
  ASSERT_TRUE(predict);
  EXPECT_EQ(predict->status, 401);
}

struct TurnCase {
  std::string name;
  std::optional<std::string> readme;  // none: the sample's
  std::vector<ApprovalDecision> gate;
  std::vector<std::string> tools;  // the calls settled, in order
  bool fixed = false;              // the README ends up with the typo fixed
  std::string answer;              // a part of the final answer
};

// One agent turn against the program, in a copy of the sample project.
TEST_F(DemoProgram, TheScriptedModelWorksThroughTheToolbox) {
  // In the declined case the two Allows stand for list_files and read_file, so the Deny falls on
  // edit_file. That call is still expected in the tool list, because a refused call counts as
  // settled.
  const std::vector<TurnCase> cases = {
      {"approved",
       std::nullopt,
       {ApprovalDecision{ApprovalDecision::Allow{}}},
       {"list_files", "read_file", "edit_file"},
       true,
       "Fixed a typo in README.md: it now says \"prints the greeting\""},
      {"declined",
       std::nullopt,
       {ApprovalDecision{ApprovalDecision::Allow{}}, ApprovalDecision{ApprovalDecision::Allow{}},
        ApprovalDecision{ApprovalDecision::Deny{"not now"}}},
       {"list_files", "read_file", "edit_file"},
       false,
       "README.md stays as it was"},
      {"nothing to fix",
       "# greet\n\nIt prints the greeting you ask for.\n",
       {},
       {"list_files", "read_file"},
       true,
       "nothing to change"},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path project = dir.path() / "project";
    // Each case gets its own temporary directory and copy, so an approved edit changes neither the
    // sample project nor the next case's starting point.
    fs::copy(DEMO_PROJECT_DIR, project, fs::copy_options::recursive);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back below. Binary mode keeps the bytes exactly as given.
    if (c.readme) std::ofstream(project / "README.md", std::ios::binary) << *c.readme;
    const std::string before = testkit::read_file(project / "README.md");

    model::ServingProvider::Options options;
    options.base_url = url();
    options.model = std::string(kDemoModel);
    options.token = std::string(kDemoToken);
    auto provider = std::make_shared<model::ServingProvider>(std::move(options));
    agent::AgentBuilder builder = agent::CodingAgentConfig{}.build(provider, true);
    // Nothing here reads inbox, but it stays in scope until the case ends, so the receiving end
    // outlives the tools' run.
    auto [events, inbox] = base::make_channel<coding::RunEvent>();
    for (auto& tool : coding::build_toolbox(
             std::make_shared<coding::ToolboxContext>(coding::ToolboxContext{project}), events,
             nullptr)) {
      // tool() is called on an rvalue builder, so its result must be assigned back before the next
      // tool is added.
      builder = std::move(builder).tool(tool);
    }
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().message();

    auto gate = std::make_shared<testkit::ScriptedApprovalGate>(c.gate);
    // Has to be a named object that lives across run(): an unnamed temporary would be gone before
    // the first tool call.
    const agent::approval::GovernedScope governed(gate);
    auto output = (*built)->run("Have a look at this project", agent::RunInput{});
    ASSERT_TRUE(output) << output.error().message();

    std::vector<std::string> tools;
    for (const auto& call : output->tool_calls) tools.push_back(call.name);
    // Compares the whole sequence, so a missing, extra or reordered call fails the case.
    EXPECT_EQ(tools, c.tools);
    EXPECT_TRUE(output->answered);
    EXPECT_NE(output->answer.find(c.answer), std::string::npos) << output->answer;

    const std::string after = testkit::read_file(project / "README.md");
    // Only the approved case goes this way. "Nothing to fix" has fixed set too, but its README
    // never held the typo, so like the declined case it must come out byte for byte the same.
    if (c.fixed && !c.readme) {
      EXPECT_EQ(after.find(kTypo), std::string::npos) << after;
      EXPECT_NE(after.find(kTypoFixed), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(DemoReply, TheProbeIsToldTheRequestNeedsWorkAndOddTurnsEndWithAnAnswer) {
  // Calls demo_reply directly, without the running program. A system message asking for WORK gets
  // that bare word, with no Thought or Final Answer around it.
  EXPECT_EQ(demo_reply({{"system",
                         "You are X.\n\nAnswer the request yourself, now, if you can "
                         "… reply with the single word WORK and nothing else."},
                        {"user", "fix the readme"}}),
            "WORK");
  // No request to work on, a listing without a README, a failed edit: each ends the turn.
  const std::vector<std::vector<testkit::PredictMessage>> ends = {
      {{"system", "You are X."}},
      {{"user", "Task: look"},
       {"assistant", "Thought: t\nAction: list_files\nAction Input: {\"path\":\".\"}"},
       {"user", "Observation: src/\nsrc/main.cpp"}},
      {{"user", "Task: look"},
       {"assistant",
        "Thought: t\nAction: edit_file\nAction Input: {\"path\":\"README.md\",\"old_text\":\"a\"}"},
       {"user", "Observation: Tool error - old_text does not appear in README.md; read again"}},
  };
  for (const auto& messages : ends) {
    const std::string reply = demo_reply(messages);
    // The leading newline requires the marker to start a line after some earlier text. Together
    // with the absence of an "Action:" line, this means the turn ends here and no further tool is
    // called.
    EXPECT_NE(reply.find("\nFinal Answer: "), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\nAction:"), std::string::npos) << reply;
  }
  // ends[2] is the failed edit. The answer must quote the observation as far as "README.md"; what
  // becomes of the "; read again" after it is left open.
  EXPECT_NE(demo_reply(ends[2]).find("I could not change README.md: Tool error - old_text does "
                                     "not appear in README.md"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvi::demo
