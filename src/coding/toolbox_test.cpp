/*
 * Checks the toolbox from its definition text up to the finished tool objects. The first tests pin
 * the wording, order and parsing of the definitions; the middle ones call run_toolbox_tool and
 * cut_result directly; the last drives a FolderTool with a recording hook and a real event
 * channel. The tests that touch files each make their own TestProject, so they share no files.
 * Tools are picked by their index in the definition order, so reordering the definitions breaks
 * several tests at once.
 */
#include "coding/toolbox.h"

#include <gtest/gtest.h>

#include <mutex>

#include "coding/test_project.h"

namespace zorvi::coding {
namespace {

using testing::call;
using testing::TestProject;

TEST(ToolboxDefinitions, AreSixCompactLinesInOrder) {
  std::vector<std::string> names;
  std::string_view rest = kToolboxDefinitions;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    // An ordered_json keeps the keys as written. The plain json type would sort them, and the dump
    // compared below would differ from the line even when the text is right.
    const auto value = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(value.dump(), line);  // no spaces outside the texts, keys in the written order
    names.push_back(value["function"]["name"]);
  }
  // The order is part of the check because the tests below take tools[1] for read_file and
  // tools[4] for write_file.
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "search", "edit_file",
                                             "write_file", "run"}));
  EXPECT_TRUE(kToolboxDefinitions.starts_with(
      R"({"type":"function","function":{"name":"list_files","description":"List files and folders under a folder of the project (skips .git, target, node_modules).","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Folder relative to the project, '.' for the top"}},"required":["path"]}}})"
      "\n"));
}

TEST(BuildToolbox, MakesOneToolPerDefinition) {
  TestProject p;
  auto [events, inbox] = base::make_channel<RunEvent>();
  // The null hook covers a session without authorship reports.
  auto tools = build_toolbox(std::make_shared<ToolboxContext>(p.context()), events, nullptr);
  ASSERT_EQ(tools.size(), 6U);
  EXPECT_EQ(tools[1]->name(), "read_file");
  EXPECT_EQ(tools[1]->description(), "Read a text file with line numbers.");
  EXPECT_EQ(tools[1]->parameters()["required"], nlohmann::json::array({"path"}));
  // Comparing a whole nested property shows that the parameters reach the tool as the complete
  // schema, not just as its top level.
  EXPECT_EQ(tools[1]->parameters()["properties"]["line_count"],
            (nlohmann::json{{"type", "integer"}, {"description", "How many lines, at most 400"}}));
  for (const auto& tool : tools) EXPECT_FALSE(tool->is_read_only()) << tool->name();
}

TEST(RunToolboxTool, DispatchesByExactName) {
  TestProject p;
  p.write("a.txt", "alpha\n");
  EXPECT_EQ(run_toolbox_tool(p.context(), call("read_file", {{"path", "a.txt"}})),
            ToolboxResult::ok("    1  alpha"));
  // A path of one space counts as blank and lists the top folder.
  EXPECT_EQ(run_toolbox_tool(p.context(), call("list_files", {{"path", " "}})),
            ToolboxResult::ok("a.txt"));
  // Here the path is missing altogether and the search still covers the project; the upper-case
  // text shows that case is ignored.
  EXPECT_EQ(run_toolbox_tool(p.context(), call("search", {{"text", "ALPHA"}})),
            ToolboxResult::ok("a.txt:1: alpha"));
  // A wrong case, an unknown name and an empty name must all reach the same failure, with the name
  // repeated just as it was given.
  for (std::string name : {"Read_file", "grep", ""}) {
    EXPECT_EQ(run_toolbox_tool(p.context(), call(name, {{"path", "a.txt"}})),
              ToolboxResult::fail("there is no tool called " + name +
                                  "; use one of list_files, read_file, search, edit_file, "
                                  "write_file, run"));
  }
}

// The system would take each text up to its NUL: "keep.txt\0.bak" would name keep.txt, and
// "rm -f keep.txt\0 --version" would remove it.
TEST(RunToolboxTool, ATextHoldingNulFailsClearlyAndTouchesNothing) {
  TestProject p;
  p.write("keep.txt", "kept\n");
  // The length is given because a string built from the bare literal would stop at the NUL: 8
  // characters of "keep.txt", the NUL and 4 of ".bak" make 13. The command below needs 25 for the
  // same reason.
  const std::string path = std::string("keep.txt\0.bak", 13);
  const std::string path_refusal = path + " cannot be used: the path holds a NUL character";
  struct Case {
    std::string tool;
    nlohmann::json arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"write_file", {{"path", path}, {"content", "new\n"}}, path_refusal},
      {"edit_file", {{"path", path}, {"old_text", "kept"}, {"new_text", "new"}}, path_refusal},
      {"read_file", {{"path", path}}, path_refusal},
      {"list_files", {{"path", path}}, path_refusal},
      {"search", {{"text", "kept"}, {"path", path}}, path_refusal},
      {"run",
       {{"command", std::string("rm -f keep.txt\0 --version", 25)}},
       "the command could not start: it holds a NUL character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_toolbox_tool(p.context(), call(c.tool, c.arguments)),
              ToolboxResult::fail(c.expected))
        << c.tool;
    // The file is read again after each tool, so a case that changed it is named in the failure.
    EXPECT_EQ(p.read("keep.txt"), "kept\n") << c.tool;
  }
  // One entry in the project folder means that no call created a second file under some form of
  // the refused path.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.project()),
                          std::filesystem::directory_iterator()),
            1);
}

// The cases sit on both sides of the limit: exactly 6000 bytes stays whole and 6001 loses one
// character. The others cover a character lying across the limit, a long failure left uncut, and
// omitted characters with a short and with a long text.
TEST(CutResult, KeepsAtMost6000BytesOnACharacterBoundary) {
  struct Case {
    ToolboxResult result;
    std::string expected;
  };
  const std::string euro = "€";  // three bytes
  const Case cases[] = {
      {ToolboxResult::ok(std::string(6000, 'a')), std::string(6000, 'a')},
      {ToolboxResult::ok(std::string(6001, 'a')),
       std::string(6000, 'a') + "\n… 1 more characters not shown"},
      {ToolboxResult::ok(std::string(5999, 'a') + euro + "bc"),
       std::string(5999, 'a') + "\n… 3 more characters not shown"},
      {ToolboxResult::fail(std::string(7000, 'a')), std::string(7000, 'a')},
      {ToolboxResult{false, "short", 12, false}, "short\n… 12 more characters not shown"},
      {ToolboxResult{false, std::string(6002, 'a'), 5, false},
       std::string(6000, 'a') + "\n… 7 more characters not shown"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_result(c.result), c.expected);
}

// Keeps the hook's calls in the order they arrive. Both the writer and the reader take the mutex,
// and calls returns a copy, so the caller's list does not change under it.
class RecordingHook : public AuthorshipHook {
 public:
  void before(const ToolInvocation& invocation) override { record("before " + invocation.name); }
  void after(const ToolInvocation& invocation) override { record("after " + invocation.name); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(text));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// One inbox serves the whole test, so each event must be taken before the next call for the steps
// to match up.
TEST(FolderTool, RunsTheHookAroundTheCallAndReportsTheStep) {
  TestProject p;
  auto [events, inbox] = base::make_channel<RunEvent>();
  auto hook = std::make_shared<RecordingHook>();
  auto tools = build_toolbox(std::make_shared<ToolboxContext>(p.context()), events, hook);
  auto& write = tools[4];

  auto outcome = write->execute({{"path", "x.txt"}, {"content", "a\n"}});
  // The outer result says whether a ToolError occurred; success or failure of the tool itself is
  // inside the outcome. Both are checked, here and for the failing call below.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, agent::ToolOutcome::succeeded("wrote x.txt (1 lines)"));
  EXPECT_EQ(hook->calls(), (std::vector<std::string>{"before write_file", "after write_file"}));
  // No waiting is needed, since execute sends the event before it returns.
  auto event = inbox.try_recv();
  ASSERT_TRUE(event);
  auto& step = std::get<RunEvent::StepResult>(event->value);
  EXPECT_EQ(step.tool, "write_file");
  EXPECT_EQ(step.output, "wrote x.txt (1 lines)");
  EXPECT_FALSE(step.failed);
  EXPECT_EQ(step.subagent, std::nullopt);

  // A failure is an unsuccessful outcome, never a ToolError; a sub-agent's step carries its id.
  const auto id = base::Uuid::new_v4();
  // The scope lasts until the end of the test, so the calls below run as the sub-agent, whereas
  // the write above ran outside any delegation and reported no id.
  auto scope = agent::delegation::scope(agent::DelegationContext{"sub", id, std::nullopt, 0});
  auto failed = tools[1]->execute({{"path", "../x"}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  auto second = inbox.try_recv();
  ASSERT_TRUE(second);
  auto& failed_step = std::get<RunEvent::StepResult>(second->value);
  EXPECT_TRUE(failed_step.failed);
  EXPECT_EQ(failed_step.subagent, id.to_string());

  // A session that stopped listening does not change the result.
  { auto gone = std::move(inbox); }
  // The receiver was destroyed with the block above, so the event has nowhere to go, yet the call
  // must still give an outcome.
  EXPECT_TRUE(tools[0]->execute({{"path", "."}}));
}

}  // namespace
}  // namespace zorvi::coding
