#include "agent/middleware/goal_checklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/run_context.h"
#include "testkit/recording_audit_sink.h"

namespace zorvi::agent {
namespace {

using nlohmann::json;

model::ToolCall call(std::string name) {
  return model::ToolCall{"c", std::move(name), json::object()};
}

std::vector<std::string> texts(const GoalChecklist& checklist) {
  std::vector<std::string> out;
  for (const auto& item : checklist.items) out.push_back(item.id + " " + item.text);
  return out;
}

std::vector<PlanStatus> statuses(const GoalChecklist& checklist) {
  std::vector<PlanStatus> out;
  for (const auto& item : checklist.items) out.push_back(item.status);
  return out;
}

class GoalChecklistTest : public ::testing::Test {
 protected:
  GoalChecklist read_plan(const std::string& answer) {
    ExecutionContext context;
    EXPECT_TRUE(middleware.after_model_call(context, model::ModelResponse::text(answer))
                    ->is<HookAction::Continue>());
    EXPECT_TRUE(context.checklist.has_value());
    return context.checklist.value_or(GoalChecklist{});
  }

  // A settled tool call as the executors make it.
  ToolCallResult settle(ExecutionContext& context, const std::string& tool, bool success) {
    EXPECT_TRUE(middleware.on_tool_call(context, call(tool)));
    ToolCallResult action = middleware.before_tool_call(context, call(tool));
    ++context.tool_calls;
    EXPECT_TRUE(middleware.after_tool_call(
        context, call(tool), success ? ToolOutcome::succeeded("ok") : ToolOutcome::failed("no")));
    return action;
  }

  testkit::ScopedAuditSink audit;
  current_agent::Scope running{"agent-1", AgentIdentity{"agent-1", "Agent", "helper"}};
  GoalChecklistMiddleware middleware;
};

TEST_F(GoalChecklistTest, ReadsAPlan) {
  struct Case {
    std::string name;
    std::string answer;
    std::string goal;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"the usual plan",
       "Plan: tidy the imports\n1. read the file\n2) edit it\n- run the tests\nThat's it.",
       "tidy the imports",
       {"s1 read the file", "s2 edit it", "s3 run the tests"}},
      {"lines without a marker before the first item",
       "Thought: first\n  PLAN:   refactor  \r\n\nsome words\n* only item\n",
       "refactor",
       {"s1 only item"}},
      {"no plan", "Thought: just do it\n- a\n- b", "", {}},
      {"header without list lines", "Plan: something\nno list here", "", {}},
      {"markers that are no items", "Plan: g\n3.x\n42\n-dash\n*\n7. real", "g", {"s1 real"}},
      {"a marker with nothing after it ends the list", "Plan: g\n- a\n-\n- b", "g", {"s1 a"}},
      {"only the first plan line counts",
       "Plan: first\nnothing\nPlan: second\n- x",
       "first",
       {"s1 x"}},
  };
  for (const auto& c : cases) {
    const GoalChecklist checklist = read_plan(c.answer);
    EXPECT_EQ(checklist.goal, c.goal) << c.name;
    EXPECT_EQ(texts(checklist), c.items) << c.name;
  }
  EXPECT_TRUE(audit->events().empty());  // reading a plan publishes nothing
}

TEST_F(GoalChecklistTest, ClipsTextsAndCountsItems) {
  std::string answer = "Plan: " + std::string(250, 'g');
  for (int i = 0; i < 60; ++i) answer += "\n- " + std::string(250, 'x') + "\u00E9";
  const GoalChecklist checklist = read_plan(answer);
  EXPECT_EQ(checklist.goal, std::string(200, 'g'));
  ASSERT_EQ(checklist.items.size(), 50u);
  EXPECT_EQ(checklist.items[0].text, std::string(200, 'x'));
  EXPECT_EQ(checklist.items[49].id, "s50");
  EXPECT_EQ(clip_text(std::string(199, 'a') + "\u00E9\u00E9"), std::string(199, 'a') + "\u00E9");
}

TEST_F(GoalChecklistTest, StepsFollowTheToolCalls) {
  ExecutionContext context;
  middleware.after_model_call(context,
                              model::ModelResponse::text("Plan: fix it\n1. read\n2. edit"));
  EXPECT_TRUE(settle(context, "read_file", true)->is<ToolCallAction::Continue>());
  EXPECT_EQ(statuses(*context.checklist),
            (std::vector<PlanStatus>{PlanStatus::Done, PlanStatus::Pending}));
  settle(context, "edit_file", false);
  settle(context, "run", true);  // no pending step: a step of its own
  EXPECT_EQ(texts(*context.checklist),
            (std::vector<std::string>{"s1 read", "s2 edit", "s3 Use run"}));
  EXPECT_EQ(statuses(*context.checklist),
            (std::vector<PlanStatus>{PlanStatus::Done, PlanStatus::Failed, PlanStatus::Done}));
  // A second plan is not read once there are items.
  middleware.after_model_call(context, model::ModelResponse::text("Plan: other\n- x"));
  EXPECT_EQ(context.checklist->goal, "fix it");

  // Published: at the first call, then each step's start and end.
  const auto published = audit->events_of<AuditEvent::Checklist>();
  ASSERT_EQ(published.size(), 7u);
  EXPECT_EQ(published[0].agent_id, "agent-1");
  EXPECT_EQ(published[0].goal, "fix it");
  EXPECT_EQ(published[0].items[0].status, PlanStatus::Pending);
  EXPECT_EQ(published[1].items[0].status, PlanStatus::Active);
  EXPECT_EQ(published[6].items[2].status, PlanStatus::Done);
  EXPECT_EQ(published[6].delegation, std::nullopt);
}

TEST_F(GoalChecklistTest, FinishClosesOpenStepsOrDropsTheChecklist) {
  ExecutionContext worked;
  middleware.after_model_call(worked, model::ModelResponse::text("Plan: g\n- a\n- b\n- c"));
  settle(worked, "x", false);
  EXPECT_TRUE(middleware.before_tool_call(worked, call("y"))->is<ToolCallAction::Continue>());
  audit->clear();
  EXPECT_TRUE(middleware.on_finish(worked, "done")->is<HookAction::Continue>());
  EXPECT_EQ(statuses(*worked.checklist),
            (std::vector<PlanStatus>{PlanStatus::Failed, PlanStatus::Done, PlanStatus::Done}));
  EXPECT_EQ(audit->events_of<AuditEvent::Checklist>().size(), 1u);

  // A run that answers without any tool call leaves no checklist and publishes nothing.
  audit->clear();
  ExecutionContext talked;
  middleware.after_model_call(talked, model::ModelResponse::text("Plan: g\n- a"));
  EXPECT_TRUE(middleware.on_finish(talked, "hello")->is<HookAction::Continue>());
  EXPECT_FALSE(talked.checklist.has_value());
  EXPECT_TRUE(audit->events().empty());
}

TEST_F(GoalChecklistTest, DelegationNeedsTwoStepsNotStarted) {
  ExecutionContext context;
  middleware.after_model_call(context, model::ModelResponse::text("Plan: g\n- a\n- b\n- c"));
  EXPECT_TRUE(settle(context, "task", true)->is<ToolCallAction::Continue>());
  EXPECT_TRUE(settle(context, "task", true)->is<ToolCallAction::Continue>());
  // One pending step left: refused, nothing marked.
  const ToolCallResult refused = middleware.before_tool_call(context, call("task"));
  EXPECT_EQ(*refused, (ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed(
                          "Not delegated: a subagent takes one part of a plan that still has at "
                          "least 2 parts not started (1 now). Do this yourself.")}}));
  EXPECT_EQ(context.checklist->items[2].status, PlanStatus::Pending);

  ExecutionContext no_plan;
  EXPECT_EQ(middleware.before_tool_call(no_plan, call("task"))
                ->get<ToolCallAction::Skip>()
                ->outcome.content,
            "Not delegated: a subagent takes one part of a plan that still has at least 2 parts "
            "not started (0 now). Do this yourself.");
  EXPECT_FALSE(no_plan.checklist.has_value());
}

TEST_F(GoalChecklistTest, ToolCallBeforeAPlanTakesNoPlan) {
  ExecutionContext context;
  middleware.after_model_call(context, model::ModelResponse::text("Thought: look"));
  settle(context, "read_file", true);
  middleware.after_model_call(context, model::ModelResponse::text("Plan: late\n- a\n- b"));
  EXPECT_EQ(context.checklist->goal, "");
  EXPECT_EQ(texts(*context.checklist), (std::vector<std::string>{"s1 Use read_file"}));
}

TEST_F(GoalChecklistTest, PublishNeedsAnAgentIdAndSomethingToShow) {
  ExecutionContext context;
  GoalChecklistMiddleware::publish(context);  // no checklist
  context.checklist.emplace();
  GoalChecklistMiddleware::publish(context);  // empty
  EXPECT_TRUE(audit->events().empty());
  context.checklist->goal = "g";
  {
    auto delegated = delegation::scope(DelegationContext{"sub", base::Uuid::new_v7(), {}, 0});
    GoalChecklistMiddleware::publish(context);
  }
  const auto published = audit->events_of<AuditEvent::Checklist>();
  ASSERT_EQ(published.size(), 1u);
  ASSERT_TRUE(published[0].delegation.has_value());
  EXPECT_EQ(published[0].delegation->label, "sub");
}

}  // namespace
}  // namespace zorvi::agent
