/*
 * Pins down what `approval::check` returns, logs and audits when no gate is installed and for the
 * five decisions a gate can make, and how nested scopes choose the gate. The fixture supplies an
 * audit sink, a log capture, a scripted gate and a current agent id. The gate is created but not
 * installed, so a test that wants it consulted installs it and queues its decisions with `then`
 * before calling `check`.
 */
#include "agent/approval/approval.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/run_context.h"
#include "base/log/capture.h"
#include "base/sync/task.h"
#include "testkit/recording_audit_sink.h"
#include "testkit/scripted_approval_gate.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using nlohmann::json;

model::ToolCall call_of(std::string name, json parameters = json::object()) {
  return model::ToolCall{"call-1", std::move(name), std::move(parameters)};
}

// `running` makes an agent id current for the test body; without it `check` would emit no approval
// event and the audit expectations would fail.
class ApprovalCheck : public ::testing::Test {
 protected:
  testkit::ScopedAuditSink audit;
  log::Capture capture{"agent=trace"};
  std::shared_ptr<testkit::ScriptedApprovalGate> gate =
      std::make_shared<testkit::ScriptedApprovalGate>();
  current_agent::Scope running{"agent-1", AgentIdentity{"agent-1", "Agent", "helper"}};
};

TEST_F(ApprovalCheck, NoGateNotGovernedRunsEveryCall) {
  model::ToolCall call = call_of("run");
  EXPECT_EQ(approval::check(call), ApprovalVerdict{ApprovalVerdict::Proceed{}});
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE(audit->events().empty());
}

TEST_F(ApprovalCheck, GovernedWithoutGateHalts) {
  auto governed = approval::governed();
  model::ToolCall call = call_of("write_file");
  EXPECT_EQ(approval::check(call),
            ApprovalVerdict{ApprovalVerdict::Halt{
                "tool 'write_file' denied: no policy gate installed for a governed run"}});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "agent::execution::approval::scope");
  EXPECT_EQ(events[0].message, "governed run has no policy gate installed; denying the tool call");
  EXPECT_EQ(events[0].field("tool"), log::Value("write_file"));
  auto approvals = audit->events_of<AuditEvent::Approval>();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].agent_id, "agent-1");
  EXPECT_EQ(approvals[0].tool, "write_file");
  EXPECT_EQ(approvals[0].reason, "no policy gate installed for a governed run");
  // The literal pins the value of `kRunHalted`, so renumbering the constant fails here.
  EXPECT_EQ(approvals[0].code, 1);
}

TEST_F(ApprovalCheck, DecisionsOfTheGate) {
  const std::string reason = "The person declined this step. Stop and ask what they want instead.";
  // Decisions are used in the order queued, one per `check`, so the five calls below must keep
  // this order.
  gate->then({ApprovalDecision::Allow{}})
      .then({ApprovalDecision::Deny{reason}})
      .then({ApprovalDecision::Halt{"not allowed"}})
      .then({ApprovalDecision::Rewrite{json{{"cmd", "ls"}}}})
      .then({ApprovalDecision::Answer{"done already"}});
  auto installed = approval::with_gate(gate);
  auto governed = approval::governed();  // a gate is there: the mark changes nothing

  model::ToolCall allow = call_of("run", json{{"cmd", "rm -rf x"}});
  EXPECT_EQ(approval::check(allow), ApprovalVerdict{ApprovalVerdict::Proceed{}});
  EXPECT_EQ(allow.parameters, (json{{"cmd", "rm -rf x"}}));

  model::ToolCall deny = call_of("run");
  // A denial still proceeds; the failed outcome carries the refusal as the call's result, so the
  // tool does not run.
  EXPECT_EQ(approval::check(deny), ApprovalVerdict{ApprovalVerdict::Proceed{ToolOutcome::failed(
                                       "tool 'run' denied by operator: " + reason)}});

  model::ToolCall halt = call_of("run");
  EXPECT_EQ(approval::check(halt),
            ApprovalVerdict{ApprovalVerdict::Halt{
                "tool 'run' denied by policy, halting the run: not allowed"}});

  model::ToolCall rewrite = call_of("run", json{{"cmd", "rm -rf x"}});
  EXPECT_EQ(approval::check(rewrite), ApprovalVerdict{ApprovalVerdict::Proceed{}});
  EXPECT_EQ(rewrite.parameters, (json{{"cmd", "ls"}}));

  model::ToolCall answer = call_of("run");
  EXPECT_EQ(approval::check(answer),
            ApprovalVerdict{ApprovalVerdict::Proceed{ToolOutcome::succeeded("done already")}});

  EXPECT_EQ(gate->asked().size(), 5u);
  EXPECT_EQ(gate->asked()[0].parameters, (json{{"cmd", "rm -rf x"}}));

  auto approvals = audit->events_of<AuditEvent::Approval>();
  // Two of the five decisions are audited: Deny with code 0, then Halt with code 1.
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0].reason, reason);
  EXPECT_EQ(approvals[0].code, 0);
  EXPECT_EQ(approvals[1].reason, "not allowed");
  EXPECT_EQ(approvals[1].code, 1);

  auto events = capture.events();
  // Three are logged: Deny, Halt and Rewrite. Allow and Answer add no event, which puts the
  // rewrite at index 2.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "tool call denied by the operator");
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("reason"), log::Value(reason));
  EXPECT_EQ(events[1].message, "tool call denied by policy; halting the run");
  EXPECT_EQ(events[1].level, log::Level::Warn);
  EXPECT_EQ(events[2].message, "approval gate rewrote call arguments before dispatch");
  EXPECT_EQ(events[2].level, log::Level::Info);
  EXPECT_EQ(events[2].field("tool"), log::Value("run"));
}

TEST_F(ApprovalCheck, NoAuditEventWithoutAnAgentId) {
  // The fixture's agent id is set in the test's own task; the expectation rests on the new task
  // not seeing it. The gate is therefore installed inside the task too.
  base::Task outside("outside", [&] {
    auto installed = approval::with_gate(gate);
    gate->then({ApprovalDecision::Deny{"no"}});
    model::ToolCall call = call_of("run");
    EXPECT_TRUE(approval::check(call).is<ApprovalVerdict::Proceed>());
  });
  // Joined before the sink is read, so an event the task might emit cannot be missed.
  outside.join();
  EXPECT_TRUE(audit->events().empty());
}

TEST_F(ApprovalCheck, GovernedScopeInstallsGateAndMark) {
  {
    approval::GovernedScope governed(gate);
    EXPECT_EQ(approval::current_gate(), gate);
    EXPECT_TRUE(approval::is_governed());
    {
      // Losing the gate inside a governed run halts instead of running the call.
      auto lost = approval::with_gate(nullptr);
      model::ToolCall call = call_of("run");
      EXPECT_TRUE(approval::check(call).is<ApprovalVerdict::Halt>());
    }
  }
  // Both settings end with the scope, so neither leaks into later work on this task.
  EXPECT_EQ(approval::current_gate(), nullptr);
  EXPECT_FALSE(approval::is_governed());
}

TEST_F(ApprovalCheck, InnerScopeWithoutGateHidesTheOuterGate) {
  auto installed = approval::with_gate(gate);
  // The Deny stays queued through the inner block: were the outer gate consulted there, it would
  // use up the Deny and the first expectation would fail.
  gate->then({ApprovalDecision::Deny{"no"}});
  {
    auto hidden = approval::with_gate(nullptr);
    model::ToolCall call = call_of("run");
    // No governed mark is set here, so a null gate means proceed, where the previous test's marked
    // scope halts.
    EXPECT_EQ(approval::check(call), ApprovalVerdict{ApprovalVerdict::Proceed{}});
  }
  model::ToolCall call = call_of("run");
  EXPECT_FALSE(approval::check(call).get<ApprovalVerdict::Proceed>()->outcome->success);
}

}  // namespace
}  // namespace zorvi::agent
