/*
 * Checks the rules of run-context values: absent by default, shadowed and restored by nested
 * scopes, invisible to other tasks, and carried across only by a snapshot. The tests install
 * values with the scope functions, read them back through the public readers, and start real tasks
 * where the task boundary matters. expect_all_absent() is the shared baseline, run before scopes
 * open or after they close to show that nothing leaked.
 */
#include "agent/run_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/approval/approval.h"
#include "base/sync/task.h"
#include "testkit/scripted_approval_gate.h"

namespace zorvi::agent {
namespace {

// Lists the nine values one by one, so a value added to the run context needs its own line here or
// a leak of it goes unnoticed.
void expect_all_absent() {
  EXPECT_EQ(current_agent::id(), std::nullopt);
  EXPECT_EQ(current_agent::identity(), std::nullopt);
  EXPECT_EQ(delegation::current_context(), std::nullopt);
  EXPECT_EQ(approval::current_gate(), nullptr);
  EXPECT_FALSE(approval::is_governed());
  EXPECT_EQ(conversation::current_id(), std::nullopt);
  EXPECT_EQ(current_run::run_id(), std::nullopt);
  EXPECT_EQ(accountable_user::current(), std::nullopt);
  EXPECT_EQ(current_identity::get(), std::nullopt);
}

// Every call makes a fresh id, so two contexts with the same label still compare unequal.
DelegationContext delegation_of(std::string label, std::optional<base::Uuid> parent) {
  return DelegationContext{std::move(label), base::Uuid::new_v7(), parent, 0};
}

TEST(RunContext, AbsentOutsideEveryScope) { expect_all_absent(); }

TEST(RunContext, ScopesNestAndRestore) {
  {
    current_agent::Scope outer("a1", AgentIdentity{"a1", "Agent", "helper"});
    auto d1 = delegation::scope(delegation_of("outer task", std::nullopt));
    // Copied out now, because the inner delegation scope shadows this context and its id could
    // then no longer be read from the slot.
    const base::Uuid outer_id = delegation::current_context()->id;
    {
      // A delegated run inside another: its parent is the outer one's id.
      auto d2 = delegation::scope(delegation_of("inner task", outer_id));
      EXPECT_EQ(delegation::current_context()->label, "inner task");
      EXPECT_EQ(delegation::current_context()->parent, outer_id);
      EXPECT_EQ(current_agent::id(), "a1");  // the delegating agent's id stays
    }
    EXPECT_EQ(delegation::current_context()->label, "outer task");
    EXPECT_EQ(delegation::current_context()->parent, std::nullopt);
    {
      current_agent::Scope inner("a2", AgentIdentity{"a2", "Other", "x"});
      EXPECT_EQ(current_agent::identity()->name, "Other");
    }
    EXPECT_EQ(current_agent::id(), "a1");
    EXPECT_EQ(current_agent::identity(), (AgentIdentity{"a1", "Agent", "helper"}));
  }
  expect_all_absent();
}

TEST(RunContext, ValuesBelongToTheTask) {
  auto gate = std::make_shared<testkit::ScriptedApprovalGate>();
  auto g = approval::with_gate(gate);
  current_agent::Scope running("a1", AgentIdentity{"a1", "Agent", "helper"});
  // Set in the task body, so the test fails if the body never ran. The join comes before the read,
  // which keeps the two accesses ordered.
  bool checked = false;
  base::Task other("other", [&] {
    expect_all_absent();
    checked = true;
  });
  other.join();
  EXPECT_TRUE(checked);
  // The other task's run has not disturbed the values installed here.
  EXPECT_EQ(approval::current_gate(), gate);
}

TEST(RunContext, SnapshotCarriesEveryValueIntoASpawnedTask) {
  auto gate = std::make_shared<testkit::ScriptedApprovalGate>();
  const base::Uuid user = base::Uuid::new_v4();
  const CurrentIdentity who{"someone", base::Uuid::new_v4(), std::nullopt};
  const DelegationContext child = delegation_of("child", std::nullopt);

  RunContextSnapshot snapshot;
  {
    current_agent::Scope running("a1", AgentIdentity{"a1", "Agent", "helper"});
    auto g = approval::with_gate(gate);
    auto governed = approval::governed();
    auto c = conversation::scope("conv-1");
    auto r = current_run::scope("run-1");
    auto u = accountable_user::scope(user);
    auto i = current_identity::scope(who);
    // Taken while the guards are alive. They die at the closing brace, so whatever the child sees
    // later must come from the snapshot itself.
    snapshot = RunContextSnapshot::capture();
  }
  // No delegation scope was open at capture, so this field was empty until now.
  snapshot.delegation = child;  // the spawned run's own delegation context

  base::Task task("child", [&] {
    // Shows the new task starts bare, so the values checked next can only have come from the
    // installed snapshot.
    expect_all_absent();
    {
      RunContextScope installed(snapshot);
      EXPECT_EQ(current_agent::id(), "a1");
      EXPECT_EQ(current_agent::identity()->role, "helper");
      EXPECT_EQ(approval::current_gate(), gate);
      EXPECT_TRUE(approval::is_governed());
      EXPECT_EQ(conversation::current_id(), "conv-1");
      EXPECT_EQ(current_run::run_id(), "run-1");
      EXPECT_EQ(accountable_user::current(), user);
      EXPECT_EQ(current_identity::get(), who);
      EXPECT_EQ(delegation::current_context(), child);
    }
    expect_all_absent();
  });
  task.join();
}

TEST(RunContext, EmptySnapshotInstallsNothing) {
  // Captured before the conversation scope opens, so the snapshot holds no conversation and
  // installing it must leave "outer" visible.
  RunContextSnapshot snapshot = RunContextSnapshot::capture();
  EXPECT_EQ(snapshot.gate, nullptr);
  EXPECT_FALSE(snapshot.governed);
  auto c = conversation::scope("outer");
  {
    RunContextScope installed(snapshot);
    EXPECT_EQ(conversation::current_id(), "outer");  // absent values do not hide outer ones
    EXPECT_FALSE(approval::is_governed());
  }
}

}  // namespace
}  // namespace zorvi::agent
