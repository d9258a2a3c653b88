/*
 * Drives the executor through whole agent runs with a scripted provider, fake tools and a scripted
 * approval gate. A test queues the model's replies and, where needed, the gate's decisions, and
 * then runs the agent. It checks the result from several sides: the returned output, the requests
 * the provider received, the calls the tools saw, the audit events and the log. The second request
 * matters most, since it shows how the answers to the first reply's tool calls were fed back to
 * the model.
 */
#include "agent/execution/native_tool_executor.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/agent.h"
#include "agent/approval/approval.h"
#include "agent/middleware/goal_checklist.h"
#include "agent/prompts.h"
#include "agent/trace/traced_provider.h"
#include "base/log/capture.h"
#include "base/uuid.h"
#include "testkit/fake_tool.h"
#include "testkit/recording_audit_sink.h"
#include "testkit/scripted_approval_gate.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using model::ChatMessage;
using model::ToolCall;
using nlohmann::json;
using testkit::ScriptedProvider;

constexpr std::string_view kTask = "Tidy the notes.";
constexpr std::string_view kRole = "a tidy agent";

// The executor goes by the presence of tool calls and does not read the finish reason, which is
// set here so that the reply is consistent.
model::ModelResponse asking(std::string content, std::vector<ToolCall> calls) {
  model::ModelResponse response = model::ModelResponse::text(std::move(content));
  response.tool_calls = std::move(calls);
  response.finish_reason = model::FinishReason::ToolUse;
  return response;
}

// For tests that build their own agent; depth 0 matches what the fixture's `agent` sets.
AgentConfig no_delegation() {
  AgentConfig config;
  config.delegation_depth = 0;
  return config;
}

// Holds what a run touches, so that a test can script it beforehand and inspect it afterwards. The
// provider, tools and gate are shared pointers, because the agent or the approval scope uses the
// same objects the test looks at.
struct NativeFixture {
  testkit::ScopedAuditSink audit;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<testkit::FakeTool> read = std::make_shared<testkit::FakeTool>("read");
  std::shared_ptr<testkit::FakeTool> fetch = testkit::FakeTool::answering(
      "fetch", ToolOutcome{"page text", std::nullopt, true, /*untrusted=*/true});
  std::shared_ptr<testkit::ScriptedApprovalGate> gate =
      std::make_shared<testkit::ScriptedApprovalGate>();
  std::string id = base::new_uuid_string();

  std::shared_ptr<Agent> agent(MiddlewareChain::List middlewares = {}, AgentConfig config = {}) {
    // Overrides the depth in whatever config the test passes. The tool count then stays
    // predictable: the span in the first test reports three.
    config.delegation_depth = 0;
    return AgentBuilder()
        .provider(std::make_shared<TracedProvider>(provider, "model-a"))
        .id(id)
        .description(std::string(kRole))
        .config(config)
        .executor(std::make_unique<NativeToolExecutor>(std::move(middlewares)))
        .tool(read)
        .tool(fetch)
        .build()
        .value();
  }

  AgentResult<RunOutput> run(const Agent& agent, const RunInput& input = {}) {
    // The scope is a local so that it lives until the run has returned; the gate has to be in
    // force while the tools are being settled.
    approval::GovernedScope governed(gate);
    return agent.run(kTask, input);
  }

  std::vector<model::ModelRequest> requests() const {
    std::vector<model::ModelRequest> out;
    for (const auto& call : provider->calls()) out.push_back(call.request);
    return out;
  }
};

// The shape in which the executor returns a tool result: a user message that carries the id of the
// call.
ChatMessage answering(std::string id, std::string content) {
  ChatMessage message = ChatMessage::user(std::move(content));
  message.tool_call_id = std::move(id);
  return message;
}

TEST(NativeRun, SettlesEveryCallInOrderAndAnswers) {
  log::Capture capture;
  NativeFixture f;
  // The three calls differ in id and path, so an answer that is swapped or lost shows up in the
  // comparison below.
  const std::vector<ToolCall> calls = {{"c1", "read", json{{"path", "a"}}},
                                       {"c2", "read", json{{"path", "b"}}},
                                       {"c3", "read", json{{"path", "c"}}}};
  // The first reply carries both a written plan and the calls. The checklist middleware takes its
  // goal, "tidy", from that plan.
  f.provider->reply(asking("Plan: tidy\n- read a\n- read b\n- read c", calls)).reply("All tidy.");
  AgentConfig config;
  config.stop = {"END"};
  config.temperature = 0.5f;
  auto agent = f.agent({std::make_shared<GoalChecklistMiddleware>()}, config);
  // One history message and a context, so that both have to appear in the opening conversation.
  const RunInput input{{ChatMessage::user("earlier")}, "project X"};
  const auto output = f.run(*agent, input);
  ASSERT_TRUE(output) << output.error().message();
  // Two steps: step 0 settles the three calls and step 1 gives the answer.
  EXPECT_EQ(*output, (RunOutput{"All tidy.", calls, 2, true}));

  const auto requests = f.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Spelled out by hand rather than taken from the run: system text with the context appended,
  // then history, then the task.
  std::vector<ChatMessage> conversation = {
      ChatMessage::system("You are a tidy agent.\n\nAdditional context:\nproject X"),
      ChatMessage::user("earlier"), ChatMessage::user(std::string(kTask))};
  EXPECT_EQ(requests[0].messages, conversation);
  ChatMessage asked = ChatMessage::assistant("Plan: tidy\n- read a\n- read b\n- read c");
  asked.tool_calls = calls;
  conversation.push_back(asked);
  conversation.push_back(answering("c1", R"({"path":"a"})"));
  conversation.push_back(answering("c2", R"({"path":"b"})"));
  conversation.push_back(answering("c3", R"({"path":"c"})"));
  // The second request repeats the first conversation and adds the asking message and three
  // answers in call order. These results are not marked untrusted, so they appear without a fence.
  EXPECT_EQ(requests[1].messages, conversation);
  for (const auto& request : requests) {
    EXPECT_EQ(request.tools, tool_definitions(agent->tools()));
    EXPECT_EQ(request.stop, std::vector<std::string>{"END"});
    EXPECT_EQ(request.temperature, 0.5f);
  }

  // Audit: the checklist follows the three calls; every call is reported.
  const auto tool_calls = f.audit->events_of<AuditEvent::ToolCall>();
  ASSERT_EQ(tool_calls.size(), 3u);
  const auto checklists = f.audit->events_of<AuditEvent::Checklist>();
  ASSERT_FALSE(checklists.empty());
  EXPECT_EQ(checklists.front().goal, "tidy");
  // The last checklist event has all its items done, after three successful calls for a plan of
  // three items.
  for (const PlanItem& item : checklists.back().items) EXPECT_EQ(item.status, PlanStatus::Done);
  const auto runs = f.audit->events_of<AuditEvent::AgentRun>();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(std::get<AuditEvent::RunCompleted>(runs[1].phase).answer, "All tidy.");

  const auto run = capture.span("native_tools.execute");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->target, "agent::execution::native_tools");
  EXPECT_EQ(run->field("tools"), log::Value(std::size_t{3}));  // read, fetch, whoami
  EXPECT_EQ(run->field("task_len"), log::Value(kTask.size()));
  EXPECT_EQ(capture.spans_named("chat").size(), 2u);
  for (const auto& span : capture.spans_named("chat")) {
    // Holds because the executor enters its span before it asks the model.
    EXPECT_EQ(capture.parent_of(span)->name, "native_tools.execute");
  }
  EXPECT_EQ(capture.spans_named("execute_tool").size(), 3u);
  std::vector<std::string> events;
  for (const auto& event : capture.events()) {
    if (event.target == "agent::execution::native_tools") events.push_back(event.message);
  }
  // The exact sequence fixes the order of work: a tool's result is logged before the next tool
  // starts, and the second step begins after all three.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Starting native tool-use execution", "Executing step", "Executing tool",
                        "Tool result", "Executing tool", "Tool result", "Executing tool",
                        "Tool result", "Executing step", "Reached final answer"}));
}

TEST(NativeRun, UntrustedResultsAreFencedAndFailuresPassUnchanged) {
  NativeFixture f;
  auto broken = testkit::FakeTool::answering("broken", ToolOutcome::failed("it broke"));
  f.provider->reply(asking("", {{"c1", "fetch", json::object()}, {"c2", "broken", 1}}))
      .reply("done");
  // Built by hand because the fixture's agent offers only its own two tools, and this test needs
  // the failing one as well.
  auto agent = AgentBuilder()
                   .provider(f.provider)
                   .config(no_delegation())
                   .executor(std::make_unique<NativeToolExecutor>())
                   .tool(f.fetch)
                   .tool(broken)
                   .build()
                   .value();
  ASSERT_TRUE(f.run(*agent));
  const auto messages = f.requests()[1].messages;
  // The answers are the last two messages in call order, so the fetched page is second from the
  // end.
  const std::string& fenced = messages[messages.size() - 2].content;
  EXPECT_TRUE(fenced.starts_with("The tool returned EXTERNAL, UNTRUSTED data."));
  EXPECT_NE(fenced.find("\npage text\n"), std::string::npos);
  // A failed outcome does not end the run; its text goes to the model as a plain answer.
  EXPECT_EQ(messages.back(), answering("c2", "it broke"));
}

TEST(NativeRun, StepLimitEndsTheRun) {
  log::Capture capture;
  NativeFixture f;
  // Five replies are queued, more than the limit allows, so it is the limit and not an empty
  // script that ends the run. Each has different arguments, which keeps the repeated-failure stop
  // out of the way.
  for (int i = 0; i < 5; ++i) {
    f.provider->reply(asking("", {{"c" + std::to_string(i), "read", json{{"n", i}}}}));
  }
  AgentConfig config;
  config.max_iterations = 2;
  // Steps 0 and 1 each ask the model, and step 2 fails the limit test, which gives two provider
  // calls and one warning.
  EXPECT_EQ(f.run(*f.agent({}, config)).error(), AgentError{AgentError::MaxIterationsExceeded{2}});
  EXPECT_EQ(f.provider->call_count(), 2u);
  EXPECT_EQ(capture.events_with_message("Hit max iterations").size(), 1u);

  config.max_iterations = 0;
  // A fresh fixture starts the provider's call count at zero, so the check below shows that the
  // model was not asked at all.
  NativeFixture none;
  EXPECT_EQ(none.run(*none.agent({}, config)).error(),
            AgentError{AgentError::MaxIterationsExceeded{0}});
  EXPECT_EQ(none.provider->call_count(), 0u);
}

TEST(NativeRun, RewrittenArgumentsRunAndAreReported) {
  NativeFixture f;
  // The decision replaces the arguments before the tool runs.
  f.gate->then(ApprovalDecision{ApprovalDecision::Rewrite{json{{"path", "safe"}}}});
  const ToolCall original{"c1", "read", json{{"path", "/etc/shadow"}}};
  f.provider->reply(asking("", {original})).reply("done");
  const auto output = f.run(*f.agent());
  ASSERT_TRUE(output);
  EXPECT_EQ(f.read->calls(), (std::vector<json>{json{{"path", "safe"}}}));
  EXPECT_EQ(output->tool_calls, (std::vector<ToolCall>{{"c1", "read", json{{"path", "safe"}}}}));
  // Index 2 is the asking message, after the system message and the task. It still holds the
  // arguments as the model sent them, unlike the output checked above.
  EXPECT_EQ(f.requests()[1].messages[2].tool_calls, std::vector<ToolCall>{original});
}

TEST(NativeRun, DeniedFirstCallSecondStillRuns) {
  NativeFixture f;
  // One decision is scripted, for the first call; the second goes through without one.
  f.gate->then(ApprovalDecision{ApprovalDecision::Deny{"no"}});
  f.provider->reply(asking("", {{"c1", "read", json{{"n", 1}}}, {"c2", "read", json{{"n", 2}}}}))
      .reply("done");
  const auto output = f.run(*f.agent());
  ASSERT_TRUE(output);
  EXPECT_EQ(f.read->calls(), (std::vector<json>{json{{"n", 2}}}));
  const auto messages = f.requests()[1].messages;
  // The denied call is still answered under its own id, so the model learns the reason and both
  // calls have a reply.
  EXPECT_EQ(messages[messages.size() - 2], answering("c1", "tool 'read' denied by operator: no"));
  EXPECT_EQ(messages.back(), answering("c2", R"({"n":2})"));
}

TEST(NativeRun, HaltOnTheSecondCallEndsTheRun) {
  NativeFixture f;
  // The first call is allowed so that the halt comes in the middle of a batch, after one tool has
  // already run.
  f.gate->then(ApprovalDecision{ApprovalDecision::Allow{}})
      .then(ApprovalDecision{ApprovalDecision::Halt{"enough"}});
  f.provider->reply(asking("", {{"c1", "read", json{{"n", 1}}}, {"c2", "read", json{{"n", 2}}}}))
      .reply("done");
  const auto output = f.run(*f.agent());
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().is<AgentError::PolicyDenied>());
  EXPECT_EQ(f.read->call_count(), 1u);
  // The queued "done" is not used: a halt returns an error from the run, where a denial lets it go
  // on.
  EXPECT_EQ(f.provider->call_count(), 1u);
  const auto outcomes = f.audit->events_of<AuditEvent::AgentOutcome>();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].code, copy_audit::kOutcomeHalted);
}

TEST(NativeRun, RepeatedFailingCallStopsTheRun) {
  NativeFixture f;
  auto broken = testkit::FakeTool::answering("broken", ToolOutcome::failed("no"));
  const ToolCall call{"x", "broken", json::object()};
  // All three calls sit in one reply, so the stop has to come from repeats counted within a single
  // step. The second reply should stay unused.
  f.provider->reply(asking("", {call, call, call})).reply("never asked");
  auto agent = AgentBuilder()
                   .provider(f.provider)
                   .config(no_delegation())
                   .executor(std::make_unique<NativeToolExecutor>())
                   .tool(broken)
                   .build()
                   .value();
  const auto output = f.run(*agent);
  // All three calls are reported although the tool ran once. The step count is 1, and the final
  // false marks a run that ended without an answer from the model.
  EXPECT_EQ(*output,
            (RunOutput{"Stopped: the model kept asking for a step that fails: broken (no).",
                       {call, call, call},
                       1,
                       false}));
  // The repeats were settled without running the tool again.
  EXPECT_EQ(broken->call_count(), 1u);
}

}  // namespace
}  // namespace zorvi::agent
