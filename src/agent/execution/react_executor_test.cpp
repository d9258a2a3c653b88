/*
 * Checks whole runs of the executor against a scripted provider, from the requests sent to the
 * result, audit events and spans left behind. Most cases build a ReactFixture, queue the model's
 * replies in order, run the agent in a governed scope and then read back what the provider, tool,
 * gate and audit sink saw. Replies are queued before the run, and some cases queue more than
 * should be used, so that the call count shows where the run ended. Two cases call the executor
 * directly, without an agent, to control the tool registry and the run input.
 */
#include "agent/execution/react_executor.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/agent.h"
#include "agent/approval/approval.h"
#include "agent/middleware/call_limit.h"
#include "agent/middleware/goal_checklist.h"
#include "agent/run_context.h"
#include "agent/trace/trace_text.h"
#include "agent/trace/traced_provider.h"
#include "base/log/capture.h"
#include "base/sync/notify.h"
#include "base/sync/task.h"
#include "base/uuid.h"
#include "testkit/fake_tool.h"
#include "testkit/recording_audit_sink.h"
#include "testkit/scripted_approval_gate.h"
#include "testkit/scripted_middleware.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using model::ChatMessage;
using nlohmann::json;
using testkit::ScriptedProvider;

constexpr std::string_view kQuestion = "What do my notes say?";
// Becomes the agent's description, and through it the persona in the expected prompts.
constexpr std::string_view kReactRole = "a coding agent";

// The plan lines feed the checklist middleware, while the action lines give the loop a tool call;
// one reply serves both checks.
const std::string kPlanAndRead =
    "Thought: I should look first.\n"
    "Plan: read the notes\n"
    "1. Read notes.txt\n"
    "2. Answer\n"
    "Action: read\n"
    "Action Input: {\"path\": \"notes.txt\"}";
// Queued several times in a row, this text asks for the same call with the same input, which is
// what the repeated-failure case needs.
const std::string kRead =
    "Thought: read it.\nAction: read\nAction Input: {\"path\": \"notes.txt\"}";
const std::string kFinal = "Thought: I know it now.\nFinal Answer: The notes say hello.";

ReActExecutor::Options options(bool answer_first, bool strict = false) {
  ReActExecutor::Options o;
  o.answer_first = answer_first;
  o.strict = strict;
  return o;
}

// An agent running the ReAct executor over a scripted provider (traced as "model-a") with a
// `read` tool, under a scripted approval gate in a governed scope.
struct ReactFixture {
  // Collects the audit events that the cases read back through `audit`.
  testkit::ScopedAuditSink audit;
  // The inner provider is kept here so that a case can script it and inspect its calls, although
  // the agent only sees the traced wrapper.
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  // agent() registers whatever tool this points to at that moment, so a case that swaps it must do
  // so before building the agent.
  std::shared_ptr<testkit::FakeTool> read =
      testkit::FakeTool::answering("read", ToolOutcome::succeeded("hello from notes"));
  std::shared_ptr<testkit::ScriptedApprovalGate> gate =
      std::make_shared<testkit::ScriptedApprovalGate>();
  // A new id for each fixture, compared with the agent id in the audit events.
  std::string id = base::new_uuid_string();

  // Builds the agent with the fixture's id, tool and provider. `.value()` expects the build to
  // succeed, so a bad setup does not go on into the run.
  std::shared_ptr<Agent> agent(MiddlewareChain::List middlewares, ReActExecutor::Options o,
                               AgentConfig config = {}) {
    config.delegation_depth = 0;
    return AgentBuilder()
        .provider(std::make_shared<TracedProvider>(provider, "model-a"))
        .id(id)
        .name("Coder")
        .description(std::string(kReactRole))
        .config(config)
        .executor(std::make_unique<ReActExecutor>(std::move(middlewares), std::move(o)))
        .tool(read)
        .build()
        .value();
  }

  // The gate is in force only for the length of this call, since the scope ends on return.
  AgentResult<RunOutput> run(const Agent& agent, std::string_view task = kQuestion) {
    approval::GovernedScope governed(gate);
    return agent.run(task, RunInput{});
  }

  // The prompt the executor completes for `agent`'s runs.
  ReActPrompt prompt(const Agent& agent) const {
    // Mirrors how Run::execute completes a default prompt, skills left empty. A change there has
    // to be made here as well, or the exact message comparisons fail.
    ReActPrompt p;
    p.persona = agent.description();
    p.tools = tool_definitions(agent.tools());
    p.agent_id = agent.id();
    p.agent_name = agent.name();
    return p;
  }

  // Returns the requests in call order, so index 0 is the probe when there is one and the first
  // loop call otherwise.
  std::vector<model::ModelRequest> requests() const {
    std::vector<model::ModelRequest> out;
    for (const auto& call : provider->calls()) out.push_back(call.request);
    return out;
  }
};

// Keeps the events of one target in the order they were logged, so events from other parts of the
// agent do not disturb the comparison.
std::vector<std::string> messages_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.target == target) out.push_back(event.message);
  }
  return out;
}

// The full path in three model calls: the probe reply is not a direct answer, the second reply
// plans and reads the file, and the third answers. The later blocks check the same run from the
// side of the requests, the audit trail, the spans and the log.
TEST(ReActRun, ProbePlanToolObservationFinalAnswer) {
  log::Capture capture;
  trace_text::ScopedCaptureForTesting off(false);
  ReactFixture f;
  f.provider->reply("WORK").reply(kPlanAndRead).reply(kFinal);
  AgentConfig config;
  // Expected on the probe request only, because the loop's requests carry the observation stop
  // instead.
  config.stop = {"END"};
  auto agent = f.agent({std::make_shared<GoalChecklistMiddleware>()}, options(true), config);

  const AgentResult<RunOutput> output = f.run(*agent);
  ASSERT_TRUE(output) << output.error().message();
  const model::ToolCall expected_call{R"({"path":"notes.txt"})", "read",
                                      json{{"path", "notes.txt"}}};
  // Two steps for three model calls: the probe is not counted once the loop takes over.
  EXPECT_EQ(*output, (RunOutput{"The notes say hello.", {expected_call}, 2, true}));
  EXPECT_EQ(f.read->calls(), (std::vector<json>{json{{"path", "notes.txt"}}}));
  // One tool call, so the gate is asked once, and with the very call that ends up in the result.
  ASSERT_EQ(f.gate->asked().size(), 1u);
  EXPECT_EQ(f.gate->asked()[0], expected_call);

  // The exact requests: the probe, then the protocol conversation growing by reply and
  // observation.
  const auto requests = f.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].messages, answer_probe_messages(kReactRole, kQuestion, {}, std::nullopt));
  EXPECT_EQ(requests[0].stop, std::vector<std::string>{"END"});
  const ReActPrompt prompt = f.prompt(*agent);
  // The loop starts from the system and task messages alone; the probe's question and its reply
  // must leave no trace here.
  std::vector<ChatMessage> conversation = {react_system_message(prompt),
                                           react_task_message(prompt, kQuestion)};
  EXPECT_EQ(requests[1].messages, conversation);
  conversation.push_back(ChatMessage::assistant(kPlanAndRead));
  conversation.push_back(ChatMessage::user("Observation: hello from notes"));
  EXPECT_EQ(requests[2].messages, conversation);
  // Tools are described in the prompt text, so the request's own tool list stays empty for the
  // probe and the loop alike.
  for (const auto& request : requests) {
    EXPECT_TRUE(request.tools.empty());
    EXPECT_EQ(request.max_tokens, 1024u);
    EXPECT_FALSE(request.model);
  }
  EXPECT_EQ(requests[1].stop, std::vector<std::string>{"Observation:"});
  EXPECT_EQ(requests[2].stop, std::vector<std::string>{"Observation:"});

  // Audit: created, started, the checklist as it moves, the tool call, finished.
  const auto events = f.audit->events();
  // Eight events: one created, one started, four checklist states, one tool call and one finished.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_TRUE(events[0].is<AuditEvent::AgentCreated>());
  EXPECT_TRUE(
      std::holds_alternative<AuditEvent::RunStarted>(events[1].get<AuditEvent::AgentRun>()->phase));
  // Checks that the event at this index is a checklist for this agent and goal, and returns its
  // item states for comparison.
  const auto checklist = [&](std::size_t at) {
    const auto* c = events[at].get<AuditEvent::Checklist>();
    EXPECT_NE(c, nullptr) << at;
    EXPECT_EQ(c->agent_id, f.id);
    EXPECT_EQ(c->goal, "read the notes");
    std::vector<PlanStatus> statuses;
    for (const PlanItem& item : c->items) statuses.push_back(item.status);
    return statuses;
  };
  using S = std::vector<PlanStatus>;
  // The first item turns active before the tool call and done after it. The second goes straight
  // from pending to done, in the last checklist event before the run finishes.
  EXPECT_EQ(checklist(2), (S{PlanStatus::Pending, PlanStatus::Pending}));
  EXPECT_EQ(checklist(3), (S{PlanStatus::Active, PlanStatus::Pending}));
  const auto* tool_call = events[4].get<AuditEvent::ToolCall>();
  ASSERT_NE(tool_call, nullptr);
  EXPECT_EQ(tool_call->agent_id, f.id);
  EXPECT_EQ(tool_call->tool, "read");
  EXPECT_TRUE(tool_call->success);
  EXPECT_EQ(checklist(5), (S{PlanStatus::Done, PlanStatus::Pending}));
  EXPECT_EQ(checklist(6), (S{PlanStatus::Done, PlanStatus::Done}));
  EXPECT_EQ(events[2].get<AuditEvent::Checklist>()->items[0].text, "Read notes.txt");
  const auto* finished = events[7].get<AuditEvent::AgentRun>();
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(std::get<AuditEvent::RunCompleted>(finished->phase).answer, "The notes say hello.");

  // Spans: the run, one step per model call with its chat span inside, the tool span.
  const auto run = capture.span("react.execute");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->target, "agent::execution::react");
  EXPECT_FALSE(run->recorded("task"));  // capture is off
  EXPECT_EQ(run->field("task_len"), log::Value(kQuestion.size()));
  EXPECT_EQ(run->field("role"), log::Value(kReactRole));
  // The config leaves the limit unset, so this is the default.
  EXPECT_EQ(run->field("max_iterations"), log::Value(std::uint64_t{10}));
  EXPECT_TRUE(run->closed);
  const auto steps = capture.spans_named("react.step");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].field("messages"), log::Value(requests[0].messages.size()));
  // The third call sends four messages: system, task, the first loop reply and its observation.
  EXPECT_EQ(steps[2].field("messages"), log::Value(std::size_t{4}));
  EXPECT_EQ(steps[0].field("provider"), log::Value("scripted"));
  const auto chats = capture.spans_named("chat");
  ASSERT_EQ(chats.size(), 3u);
  for (const auto& chat : chats) {
    // The chat span must sit inside the step span, which shows that the step is still entered
    // while the provider runs.
    EXPECT_EQ(capture.ancestry(chat),
              (std::vector<std::string>{"chat", "react.step", "react.execute"}));
    EXPECT_EQ(chat.field("otel.name"), log::Value("chat model-a"));
  }
  const auto tool_span = capture.span("execute_tool");
  ASSERT_TRUE(tool_span);
  // No step span in between: it covers the model call alone and has closed before the tool is
  // settled.
  EXPECT_EQ(capture.ancestry(*tool_span),
            (std::vector<std::string>{"execute_tool", "react.execute"}));
  EXPECT_EQ(tool_span->field("gen_ai.tool.name"), log::Value("read"));

  // The probe adds nothing to this list, since a reply that is not a direct answer is passed over
  // silently. The tool step gives four of the messages after the opening one, and the answering
  // step gives the last three.
  EXPECT_EQ(messages_of(capture, "agent::execution::react"),
            (std::vector<std::string>{"Starting ReAct execution", "Executing step", "LLM response",
                                      "Executing tool", "Tool result", "Executing step",
                                      "LLM response", "Reached final answer"}));
}

// A direct answer ends the run after one model call. The result is trimmed, counts as one step and
// lists no tool calls.
TEST(ReActRun, DirectAnswerFromTheProbe) {
  log::Capture capture;
  ReactFixture f;
  f.provider->reply("  Hello there!  ");
  auto middleware = std::make_shared<testkit::ScriptedMiddleware>();
  middleware->finish(HookAction{HookAction::Retry{}});  // ignored after the probe
  const AgentResult<RunOutput> output = f.run(*f.agent({middleware}, options(true)));
  EXPECT_EQ(*output, (RunOutput{"Hello there!", {}, 1, true}));
  EXPECT_EQ(f.provider->call_count(), 1u);
  EXPECT_EQ(capture.spans_named("react.step").size(), 1u);
  // The probe runs both hooks even though the loop is never entered.
  EXPECT_EQ(middleware->hooks(), (std::vector<std::string>{"before_model_call", "on_finish"}));
  EXPECT_EQ(capture.events_with_message("Answered without tools").size(), 1u);
}

// A provider error in the probe costs a warning, not the run; the next queued reply is then read
// by the loop.
TEST(ReActRun, FailedProbeGoesToTheLoop) {
  log::Capture capture;
  ReactFixture f;
  f.provider->fail(model::ProviderError{model::ProviderError::Request{"down"}})
      .reply("Final Answer: ok");
  auto agent = f.agent({}, options(true));
  EXPECT_EQ(f.run(*agent)->answer, "ok");
  const auto warned = capture.events_with_message("First call failed; going to the tool loop");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("error"), log::Value("provider error: request failed: down"));
  const ReActPrompt prompt = f.prompt(*agent);
  // The loop's conversation is back in place after the failed call, without the probe's messages.
  EXPECT_EQ(f.requests()[1].messages,
            (std::vector<ChatMessage>{react_system_message(prompt),
                                      react_task_message(prompt, kQuestion)}));
}

// Asks for the probe but passes an empty registry, so the first request is already a loop request.
TEST(ReActExecutor, NoProbeWithoutTools) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->reply("Final Answer: done");
  const ReActExecutor executor({}, options(true));
  // History and context are both set, to pin their places: the history follows the system message,
  // and the context stands just before the task.
  const RunInput input{{ChatMessage::user("before")}, "the project"};
  AgentConfig config;
  config.stop = {"END"};
  const auto output =
      executor.execute(kQuestion, input, kReactRole, *provider, ToolRegistry(), config);
  EXPECT_EQ(output->answer, "done");
  ASSERT_EQ(provider->call_count(), 1u);
  // No agent is current in a direct call, so the expected prompt leaves the identity fields at
  // their defaults.
  ReActPrompt prompt;
  prompt.persona = std::string(kReactRole);
  EXPECT_EQ(provider->calls()[0].request.messages,
            (std::vector<ChatMessage>{react_system_message(prompt), ChatMessage::user("before"),
                                      ChatMessage::system("Additional context:\nthe project"),
                                      react_task_message(prompt, kQuestion)}));
  EXPECT_EQ(provider->calls()[0].request.stop, std::vector<std::string>{"Observation:"});
}

// With a limit of zero the loop fails before its first model call, hence the call count of 0.
TEST(ReActExecutor, ZeroIterations) {
  auto provider = std::make_shared<ScriptedProvider>();
  AgentConfig config;
  config.max_iterations = 0;
  EXPECT_EQ(ReActExecutor({}, options(false))
                .execute(kQuestion, RunInput{}, kReactRole, *provider, ToolRegistry(), config)
                .error(),
            AgentError{AgentError::MaxIterationsExceeded{0}});
  EXPECT_EQ(provider->call_count(), 0u);

  // The probe still answers directly.
  ToolRegistry tools;
  // One registered tool is enough to make the probe run.
  tools.register_whoami();
  provider->reply("Sure.");
  EXPECT_EQ(ReActExecutor({}, options(true))
                .execute(kQuestion, RunInput{}, kReactRole, *provider, tools, config)
                ->answer,
            "Sure.");
}

// Five replies are queued and two are used. Each asks with a different number, so no two calls are
// the same, and the run ends on the step limit.
TEST(ReActRun, IterationLimitEndsTheRun) {
  log::Capture capture;
  ReactFixture f;
  for (int i = 0; i < 5; ++i)
    f.provider->reply("Action: read\nAction Input: {\"n\": " + std::to_string(i) + "}");
  AgentConfig config;
  config.max_iterations = 2;
  const auto output = f.run(*f.agent({}, options(false), config));
  EXPECT_EQ(output.error(), AgentError{AgentError::MaxIterationsExceeded{2}});
  EXPECT_EQ(f.provider->call_count(), 2u);
  const auto warned = capture.events_with_message("Hit max iterations");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("max"), log::Value(std::uint64_t{2}));
}

// The limit allows two model calls, and the third step is stopped before the provider is reached.
// That gives three steps, two calls and an answer that carries the stop text.
TEST(ReActRun, ModelCallLimitStopsTheRun) {
  ReactFixture f;
  for (int i = 0; i < 5; ++i)
    f.provider->reply("Action: read\nAction Input: {\"n\": " + std::to_string(i) + "}");
  auto agent =
      f.agent({std::make_shared<CallLimit>(std::nullopt, 2, std::nullopt)}, options(false));
  const auto output = f.run(*agent);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->answer,
            "Run stopped: the model call limit (2) was reached before the task completed.");
  EXPECT_TRUE(output->answered);
  EXPECT_EQ(output->steps, 3u);
  EXPECT_EQ(output->tool_calls.size(), 2u);
  EXPECT_EQ(f.provider->call_count(), 2u);
  // A limit stop is also audited, once and under the agent's id.
  const auto outcomes = f.audit->events_of<AuditEvent::AgentOutcome>();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].agent_id, f.id);
  EXPECT_EQ(outcomes[0].code, copy_audit::kOutcomeLimitStop);
}

// The second call is over the limit of one. The tool is not run for it, and the model reads the
// limit as an observation and goes on to answer.
TEST(ReActRun, ToolCallLimitSkipsTheCall) {
  ReactFixture f;
  f.provider->reply(kRead)
      .reply("Action: read\nAction Input: {\"path\": \"other.txt\"}")
      .reply(kFinal);
  auto agent =
      f.agent({std::make_shared<CallLimit>(std::nullopt, std::nullopt, 1)}, options(false));
  const auto output = f.run(*agent);
  EXPECT_EQ(output->answer, "The notes say hello.");
  EXPECT_EQ(f.read->call_count(), 1u);
  EXPECT_EQ(f.requests()[2].messages.back(),
            ChatMessage::user("Observation: Tool error - tool call limit reached (1); answer "
                              "with the information you already have"));
}

// A denial becomes the call's observation and the run continues. The call is listed in the result
// although the tool never ran.
TEST(ReActRun, DeniedCallIsAnsweredAndTheRunGoesOn) {
  ReactFixture f;
  f.gate->then(ApprovalDecision{ApprovalDecision::Deny{"not now"}});
  f.provider->reply(kRead).reply(kFinal);
  const auto output = f.run(*f.agent({}, options(false)));
  EXPECT_EQ(output->answer, "The notes say hello.");
  EXPECT_EQ(output->tool_calls.size(), 1u);
  EXPECT_EQ(f.read->call_count(), 0u);
  EXPECT_EQ(f.requests()[1].messages.back(),
            ChatMessage::user("Observation: Tool error - tool 'read' denied by operator: not now"));
  const auto approvals = f.audit->events_of<AuditEvent::Approval>();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].code, AuditEvent::kDeniedRunGoesOn);
}

// Unlike a denial, a halt ends the run with an error: the tool is not run and the second reply
// stays unused.
TEST(ReActRun, HaltedCallEndsTheRun) {
  ReactFixture f;
  f.gate->then(ApprovalDecision{ApprovalDecision::Halt{"stop everything"}});
  f.provider->reply(kRead).reply(kFinal);
  const auto output = f.run(*f.agent({}, options(false)));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(),
            "policy denied: tool 'read' denied by policy, halting the run: stop everything");
  EXPECT_EQ(f.read->call_count(), 0u);
  EXPECT_EQ(f.provider->call_count(), 1u);
  const auto outcomes = f.audit->events_of<AuditEvent::AgentOutcome>();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].code, copy_audit::kOutcomeHalted);
  const auto runs = f.audit->events_of<AuditEvent::AgentRun>();
  // The failed run is audited with the same text that the caller receives.
  EXPECT_EQ(std::get<AuditEvent::RunFailed>(runs.back().phase).error, output.error().message());
}

// The replies are unreadable, a tool call, unreadable, unreadable. The tool call does not reset
// the count, so the fourth reply is the third unreadable one and ends the run at step four.
TEST(ReActRun, UnreadableRepliesEndTheRunWithoutAnAnswer) {
  ReactFixture f;
  f.provider->reply("hmm").reply(kRead).reply("well").reply("so");
  const auto output = f.run(*f.agent({}, options(false, /*strict=*/true)));
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, (RunOutput{"The model did not give an answer. Please ask again.",
                                output->tool_calls, 4, false}));
  const ChatMessage correction = ChatMessage::user(
      "No Action or Final Answer. Reply: Thought + Final Answer, or Thought + Action + Action "
      "Input.");
  // Index 1 is the request after the first unreadable reply and index 3 the one after the second;
  // index 2 follows the tool call.
  EXPECT_EQ(f.requests()[1].messages.back(), correction);
  EXPECT_EQ(f.requests()[3].messages.back(), correction);
}

// The same failing call is asked for three times but run once. The third request ends the run,
// with all three calls listed and the final reply unused.
TEST(ReActRun, RepeatedFailingCallEndsTheRun) {
  ReactFixture f;
  // Swapped before agent() is called, so the failing tool is the one registered.
  f.read = testkit::FakeTool::answering("read", ToolOutcome::failed("no such file"));
  f.provider->reply(kRead).reply(kRead).reply(kRead).reply(kFinal);
  const auto output = f.run(*f.agent({}, options(false)));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->answer,
            "Stopped: the model kept asking for a step that fails: read (no such file).");
  EXPECT_FALSE(output->answered);
  EXPECT_EQ(output->steps, 3u);
  EXPECT_EQ(output->tool_calls.size(), 3u);
  EXPECT_EQ(f.read->call_count(), 1u);
  EXPECT_EQ(f.provider->call_count(), 3u);
}

// The retry asks again without starting a new step, so two model calls still count as one step.
TEST(ReActRun, RetryAfterAFinalAnswerStaysInTheStep) {
  ReactFixture f;
  auto middleware = std::make_shared<testkit::ScriptedMiddleware>();
  middleware->finish(HookAction{HookAction::Retry{}});
  f.provider->reply("Final Answer: first").reply("Final Answer: second");
  const auto output = f.run(*f.agent({middleware}, options(false)));
  EXPECT_EQ(output->answer, "second");
  EXPECT_EQ(output->steps, 1u);
  // The rejected answer stays in the conversation as the last message; nothing is added after it.
  EXPECT_EQ(f.requests()[1].messages.back(), ChatMessage::assistant("Final Answer: first"));
}

// Cancels a run while its second model call is waiting, and checks that it leaves no finish event
// and no open span.
TEST(ReActRun, CancelledRunEndsWithoutAResult) {
  ReactFixture f;
  base::Notify calling;
  f.provider->reply(kRead).respond(
      [&](const model::ModelRequest&) -> model::ProviderResult<model::ModelResponse> {
        // Signals that the call is in flight; the long sleep then holds it there until the task is
        // cancelled.
        calling.notify_one();
        base::sleep_for(std::chrono::hours(1));
        return model::ModelResponse::text("never");
      });
  auto agent = f.agent({}, options(false));
  log::Capture capture;
  bool returned = false;
  {
    base::Task run("run", [&] {
      (void)f.run(*agent);
      returned = true;
    });
    // Without this wait the task could be dropped before the run reached the model call.
    calling.wait();
  }  // dropping the task cancels the model call in flight
  // The cancelled call never returns to the task body, so the line after run() is not reached.
  EXPECT_FALSE(returned);
  const auto runs = f.audit->events_of<AuditEvent::AgentRun>();
  ASSERT_EQ(runs.size(), 1u);  // started, never finished
  EXPECT_TRUE(std::holds_alternative<AuditEvent::RunStarted>(runs[0].phase));
  for (const auto& span : capture.spans()) EXPECT_TRUE(span.closed) << span.name;
  // Cancellation is not recorded as a provider error on the chat span that was cut short.
  EXPECT_FALSE(capture.spans_named("chat").back().recorded("error.type"));
}

}  // namespace
}  // namespace zorvi::agent
