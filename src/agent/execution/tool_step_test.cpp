/*
 * Drives tool_step with fake tools and checks both the outcome the model would read and what is
 * left in StepMemory. Most tests pass one StepMemory through several calls, because the memory of
 * earlier failures is what changes later answers. Call counts on the fake tool tell a real run
 * from an answer out of memory, and a recording sink shows which calls were audited.
 */
#include "agent/execution/tool_step.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/run_context.h"
#include "base/sync/notify.h"
#include "base/sync/task.h"
#include "testkit/fake_tool.h"
#include "testkit/recording_audit_sink.h"

namespace zorvi::agent {
namespace {

using nlohmann::json;

model::ToolCall call(std::string id, std::string name, json parameters) {
  return model::ToolCall{std::move(id), std::move(name), std::move(parameters)};
}

ToolRegistry registry_of(std::initializer_list<std::shared_ptr<const AgentTool>> tools) {
  ToolRegistry registry;
  for (const auto& tool : tools) registry.register_tool(tool);
  return registry;
}

// The tools are registered out of alphabetical order, so the expected text also pins the sorting.
TEST(ToolStep, UnknownToolListsTheRegisteredOnes) {
  StepMemory memory;
  const ToolRegistry tools = registry_of({std::make_shared<testkit::FakeTool>("whoami"),
                                          std::make_shared<testkit::FakeTool>("calculator"),
                                          std::make_shared<testkit::FakeTool>("task")});
  const ToolOutcome outcome = tool_step(memory, call("1", "grep", json::object()), tools);
  EXPECT_EQ(outcome, (ToolOutcome{"tool not found: grep; the tools are: calculator, task, whoami",
                                  std::nullopt, false, true}));
  // An empty registry still gives the full sentence with nothing after the colon. The parameters
  // are the bare number 1, so a call need not carry a JSON object to be answered.
  EXPECT_EQ(tool_step(memory, call("2", "ls", 1), ToolRegistry()).content,
            "tool not found: ls; the tools are: ");
  // Both unknown tools count as failed calls, so asking for either again with the same parameters
  // would be answered from memory.
  ASSERT_EQ(memory.failed_calls.size(), 2u);
  EXPECT_EQ(memory.failed_calls[0].call.name, "grep");
}

TEST(ToolStep, ErrorsBecomeUntrustedFailedOutcomes) {
  StepMemory memory;
  auto slow = testkit::FakeTool::failing("slow", ToolError{ToolError::Timeout{1500}});
  auto lost = testkit::FakeTool::failing("lost", ToolError{ToolError::NotFound{"file.txt"}});
  const ToolRegistry tools = registry_of({slow, lost});
  EXPECT_EQ(tool_step(memory, call("1", "slow", json::object()), tools),
            (ToolOutcome{"tool timed out after 1500ms", std::nullopt, false, true}));
  // A NotFound from the tool itself also lists the tools.
  EXPECT_EQ(tool_step(memory, call("2", "lost", json::object()), tools).content,
            "tool not found: file.txt; the tools are: lost, slow");
}

TEST(ToolStep, RepeatedFailingCallIsAnsweredFromMemory) {
  StepMemory memory;
  auto tool = testkit::FakeTool::answering("edit", ToolOutcome::failed("no such line"));
  const ToolRegistry tools = registry_of({tool});
  // Kept in a variable for the first call only; the repeat below parses the same members in
  // another order to show that key order does not matter.
  const json params = json::parse(R"({"path":"a.txt","line":3})");

  EXPECT_EQ(tool_step(memory, call("1", "edit", params), tools).content, "no such line");
  // Same name and JSON-equal parameters (keys in another order), another id: not run.
  const ToolOutcome again =
      tool_step(memory, call("2", "edit", json::parse(R"({"line":3,"path":"a.txt"})")), tools);
  EXPECT_EQ(again, (ToolOutcome{"Already tried; it failed: no such line. Do something else, or "
                                "give the Final Answer.",
                                std::nullopt, false, true}));
  // Still one run after two calls: the second answer came without touching the tool.
  EXPECT_EQ(tool->call_count(), 1u);
  EXPECT_EQ(memory.repeats, 1u);
  EXPECT_EQ(memory.repeated_step, "edit (no such line)");
  EXPECT_EQ(memory.failed_calls.size(), 1u);  // an answer from memory is not remembered again

  // Other parameters run normally: a changed value, 3.0 instead of 3, another array order.
  tool_step(memory, call("3", "edit", json{{"path", "a.txt"}, {"line", 4}}), tools);
  // nlohmann's own == treats 3 and 3.0 as equal, so this line fails if the lookup ever uses it in
  // place of base::json::equal.
  tool_step(memory, call("4", "edit", json{{"path", "a.txt"}, {"line", 3.0}}), tools);
  tool_step(memory, call("5", "edit", json::array({1, 2})), tools);
  tool_step(memory, call("6", "edit", json::array({2, 1})), tools);
  // One run for the first call plus four for the changed parameters; the repeat adds none.
  EXPECT_EQ(tool->call_count(), 5u);
  EXPECT_EQ(memory.repeats, 1u);
  EXPECT_EQ(repeated_failure_answer(memory),
            "Stopped: the model kept asking for a step that fails: edit (no such line).");
  // With no repeated step the sentence is still formed, with nothing between the colon and the
  // full stop.
  EXPECT_EQ(repeated_failure_answer(StepMemory{}),
            "Stopped: the model kept asking for a step that fails: .");
}

// The tool's text reads like an error on purpose: only the outcome's success flag decides what is
// remembered, so the identical second call runs again.
TEST(ToolStep, SuccessIsNeverRemembered) {
  StepMemory memory;
  auto tool = testkit::FakeTool::answering("run", ToolOutcome::succeeded("error: it failed"));
  const ToolRegistry tools = registry_of({tool});
  tool_step(memory, call("1", "run", json::object()), tools);
  tool_step(memory, call("2", "run", json::object()), tools);
  EXPECT_EQ(tool->call_count(), 2u);
  EXPECT_TRUE(memory.failed_calls.empty());
}

TEST(ToolStep, AuditsCallsOnlyWhileAnAgentRuns) {
  testkit::ScopedAuditSink audit;
  StepMemory memory;
  const ToolRegistry tools =
      registry_of({testkit::FakeTool::answering("run", ToolOutcome::failed("x"))});
  // No agent scope is open here, so the call runs and fails without leaving an event.
  tool_step(memory, call("1", "run", json::object()), tools);
  EXPECT_TRUE(audit->events().empty());
  {
    current_agent::Scope running("agent-1", AgentIdentity{"agent-1", "A", "r"});
    // The parameters differ from the first call's. With the same ones the failure would be
    // answered from memory, and that path emits no audit event.
    tool_step(memory, call("2", "run", json{{"a", 1}}), tools);
  }
  const auto calls = audit->events_of<AuditEvent::ToolCall>();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].agent_id, "agent-1");
  EXPECT_EQ(calls[0].tool, "run");
  EXPECT_FALSE(calls[0].success);
  EXPECT_GT(calls[0].time_ms, 0u);
}

TEST(ToolStep, CancelledToolLeavesTheMemoryAsItWas) {
  base::Notify started;
  auto blocking = std::make_shared<testkit::FakeTool>("wait", [&](const json&) -> ToolResult {
    started.notify_one();
    base::sleep_for(std::chrono::hours(1));
    return ToolOutcome::failed("never");
  });
  const ToolRegistry tools = registry_of({blocking});
  StepMemory memory;
  // A seeded entry lets the test tell memory that was left alone from memory that was cleared.
  memory.failed_calls.push_back(FailedCall{call("0", "other", 1), "earlier"});
  bool returned = false;
  {
    base::Task task("step", [&] {
      tool_step(memory, call("1", "wait", json::object()), tools);
      returned = true;
    });
    // Waits until the tool is really running; without this the task could be dropped before the
    // step reached the tool, and the test would prove nothing.
    started.wait();
  }  // dropping the task cancels the tool
  EXPECT_FALSE(returned);
  ASSERT_EQ(memory.failed_calls.size(), 1u);
  EXPECT_EQ(memory.failed_calls[0].failure, "earlier");
  EXPECT_EQ(memory.repeats, 0u);
}

}  // namespace
}  // namespace zorvi::agent
