/*
 * Checks the middleware chain and the limit, budget and fixed-model middlewares without an
 * executor: the tests call hooks directly and compare the answers. The chain tests use a scripted
 * middleware that logs its name whenever it is asked, so the log shows both the order of asking
 * and the place where the chain stopped. The limit tests set by hand the context counters that an
 * executor would maintain. The shared-budget tests read the atomic counts instead, and one of them
 * spends a budget from several tasks at once.
 */
#include "agent/middleware/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "agent/middleware/call_limit.h"
#include "agent/middleware/fixed_model.h"
#include "agent/middleware/subtree_budget.h"
#include "agent/run_context.h"
#include "base/sync/task.h"
#include "testkit/recording_audit_sink.h"

namespace zorvi::agent {
namespace {

using nlohmann::json;

const model::ToolCall kCall{"c1", "run", json::object()};

// Answers every hook with what it was given and writes its name into `log`.
class Scripted : public ExecutorMiddleware {
 public:
  // `log` is borrowed and must outlive the object. Several instances write into one vector, which
  // is what makes the order of asking visible.
  Scripted(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  // One value answers the four hooks that return a HookResult. It is public so that a test can
  // change it through its own pointer, even after the object has been put into a chain.
  HookResult hook = HookAction{HookAction::Continue{}};
  ToolCallResult tool_hook = ToolCallAction{ToolCallAction::Continue{}};
  // Value-initialised, this means success, so a fresh object lets both status hooks pass.
  HookStatus status = {};

  HookResult before_model_call(ExecutionContext&) const override { return note(hook); }
  HookResult after_model_call(ExecutionContext&, const model::ModelResponse&) const override {
    return note(hook);
  }
  HookResult on_model_error(ExecutionContext&, const model::ProviderError&) const override {
    return note(hook);
  }
  HookStatus on_tool_call(ExecutionContext&, const model::ToolCall&) const override {
    return note(status);
  }
  ToolCallResult before_tool_call(ExecutionContext&, const model::ToolCall&) const override {
    return note(tool_hook);
  }
  HookStatus after_tool_call(ExecutionContext&, const model::ToolCall&,
                             const ToolOutcome&) const override {
    return note(status);
  }
  HookResult on_finish(ExecutionContext&, std::string_view) const override { return note(hook); }

 private:
  template <class T>
  T note(const T& answer) const {
    // Writing through the pointer lets the const hooks log. No lock guards the vector, so a log
    // must stay within one thread.
    log_->push_back(name_);
    return answer;
  }
  std::string name_;
  std::vector<std::string>* log_;
};

// With nobody to ask, each runner has to fall through to Continue or success. A chain holding one
// plain base-class object must give the same answers.
TEST(MiddlewareChain, EmptyChainGoesOn) {
  MiddlewareChain chain;
  ExecutionContext context;
  const model::ModelResponse response;
  const model::ProviderError error{model::ProviderError::Request{"x"}};
  EXPECT_TRUE(chain.before_model_call(context)->is<HookAction::Continue>());
  EXPECT_TRUE(chain.after_model_call(context, response)->is<HookAction::Continue>());
  EXPECT_TRUE(chain.on_model_error(context, error)->is<HookAction::Continue>());
  EXPECT_TRUE(chain.on_tool_call(context, kCall).has_value());
  EXPECT_TRUE(chain.before_tool_call(context, kCall)->is<ToolCallAction::Continue>());
  EXPECT_TRUE(chain.after_tool_call(context, kCall, ToolOutcome::succeeded("x")).has_value());
  EXPECT_TRUE(chain.on_finish(context, "answer")->is<HookAction::Continue>());
  // The defaults of a middleware that overrides nothing behave the same.
  MiddlewareChain defaults({std::make_shared<ExecutorMiddleware>()});
  EXPECT_TRUE(defaults.before_model_call(context)->is<HookAction::Continue>());
  EXPECT_TRUE(defaults.before_tool_call(context, kCall)->is<ToolCallAction::Continue>());
  EXPECT_TRUE(defaults.after_tool_call(context, kCall, ToolOutcome::failed("x")).has_value());
}

TEST(MiddlewareChain, FirstAnswerThatIsNotContinueWins) {
  struct Case {
    std::string name;
    HookResult first;
    std::vector<std::string> asked;
  };
  // `asked` is the log expected for each answer of b. Only a Continue from b lets the chain reach
  // c; a Stop, a Retry and an error all end the asking at b.
  const std::vector<Case> cases = {
      {"continue", HookAction{HookAction::Continue{}}, {"a", "b", "c"}},
      {"stop", HookAction{HookAction::Stop{"enough"}}, {"a", "b"}},
      {"retry", HookAction{HookAction::Retry{}}, {"a", "b"}},
      {"error", std::unexpected(AgentError{AgentError::Internal{"boom"}}), {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto a = std::make_shared<Scripted>("a", &log);
    auto b = std::make_shared<Scripted>("b", &log);
    auto last = std::make_shared<Scripted>("c", &log);
    b->hook = c.first;
    // c would stop the run with its own text, so a chain that went on past b would show it in the
    // result as well as in the log.
    last->hook = HookAction{HookAction::Stop{"from c"}};
    MiddlewareChain chain({a, b, last});
    ExecutionContext context;
    const HookResult got = chain.before_model_call(context);
    EXPECT_EQ(log, c.asked) << c.name;
    if (c.name == "continue") {
      EXPECT_EQ(got, HookResult(HookAction{HookAction::Stop{"from c"}}));
    } else {
      EXPECT_EQ(got, c.first) << c.name;
    }
    // The log has to start empty again for the second runner. on_finish gives the same `hook`
    // values as before_model_call, so both the answer and the order must match the first round.
    log.clear();
    EXPECT_EQ(chain.on_finish(context, "x"), got) << c.name;
    EXPECT_EQ(log, c.asked) << c.name;
  }
}

TEST(MiddlewareChain, ToolHooksStopAtSkipOrError) {
  std::vector<std::string> log;
  auto a = std::make_shared<Scripted>("a", &log);
  auto b = std::make_shared<Scripted>("b", &log);
  auto c = std::make_shared<Scripted>("c", &log);
  b->tool_hook = ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed("no")}};
  // `status` answers on_tool_call as well as after_tool_call, so this one denial has to end both
  // of those runners.
  b->status = std::unexpected(AgentError{AgentError::PolicyDenied{"x"}});
  MiddlewareChain chain({a, b, c});
  ExecutionContext context;
  EXPECT_EQ(chain.before_tool_call(context, kCall),
            ToolCallResult(ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed("no")}}));
  EXPECT_EQ(chain.on_tool_call(context, kCall).error(), AgentError{AgentError::PolicyDenied{"x"}});
  EXPECT_FALSE(chain.after_tool_call(context, kCall, ToolOutcome::succeeded("")).has_value());
  // Three runners each asked a, then b. A "c" in the log would mean that one of them went on past
  // the Skip or the error.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
}

TEST(ExecutionContext, RunTokensSaturate) {
  ExecutionContext context;
  context.add_usage(std::nullopt);
  EXPECT_EQ(context.run_tokens, 0u);
  context.add_usage(model::TokenUsage::of(3, 4));
  EXPECT_EQ(context.run_tokens, 7u);
  // The two counts of this call overflow by themselves: UINT64_MAX - 2 + 5 would wrap to 2, and
  // with the 7 already held the total would be 9. The sum must stay at the maximum instead, or a
  // huge usage would look like a small one to a token budget.
  context.add_usage(model::TokenUsage::of(UINT64_MAX - 2, 5));
  EXPECT_EQ(context.run_tokens, UINT64_MAX);
}

TEST(CallLimit, BeforeModelCall) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> tokens;
    std::optional<std::uint32_t> calls;
    std::uint32_t made;
    std::uint64_t used;
    std::optional<std::string> stop;
  };
  const std::string calls_text =
      "Run stopped: the model call limit ({}) was reached before the task completed.";
  // The hook is asked before the next call, so a limit of 3 passes with 2 calls made and stops
  // with 3. The token budget has the same edge: 499999 of 500000 passes and 500000 stops. Usage is
  // added only after a call has returned, so one call can carry the total far past the budget, as
  // in the case with 9999 of 10. When both limits are reached, the text of the call limit is
  // expected.
  const std::vector<Case> cases = {
      {"no limits", std::nullopt, std::nullopt, 1000, 1000000, std::nullopt},
      {"limit 0 stops at once", std::nullopt, 0, 0, 0,
       "Run stopped: the model call limit (0) was reached before the task completed."},
      {"third call allowed", std::nullopt, 3, 2, 0, std::nullopt},
      {"fourth call stopped", std::nullopt, 3, 3, 0,
       "Run stopped: the model call limit (3) was reached before the task completed."},
      {"under the budget", 500000, std::nullopt, 9, 499999, std::nullopt},
      {"budget reached", 500000, std::nullopt, 9, 500000,
       "Run stopped: the run token budget (500000 tokens) was reached before the task completed."},
      {"budget passed", 10, std::nullopt, 1, 9999,
       "Run stopped: the run token budget (10 tokens) was reached before the task completed."},
      {"call limit text first", 10, 2, 2, 50,
       "Run stopped: the model call limit (2) was reached before the task completed."},
  };
  for (const auto& c : cases) {
    // The third argument is the tool call limit, left unset here because this test asks only the
    // model-call hook.
    CallLimit limit(c.tokens, c.calls, std::nullopt);
    ExecutionContext context;
    context.model_calls = c.made;
    context.run_tokens = c.used;
    const HookResult got = limit.before_model_call(context);
    // ASSERT rather than EXPECT, because the lines below dereference `got`, which must not be done
    // when it holds an error.
    ASSERT_TRUE(got) << c.name;
    if (c.stop) {
      EXPECT_EQ(*got, HookAction{HookAction::Stop{*c.stop}}) << c.name;
    } else {
      EXPECT_TRUE(got->is<HookAction::Continue>()) << c.name;
    }
  }
}

TEST(CallLimit, BeforeToolCall) {
  CallLimit limit(std::nullopt, std::nullopt, 2);
  ExecutionContext context;
  // `tool_calls` holds the calls already settled, so with a limit of 2 the first and second call
  // go on.
  for (std::uint32_t settled : {0u, 1u}) {
    context.tool_calls = settled;
    EXPECT_TRUE(limit.before_tool_call(context, kCall)->is<ToolCallAction::Continue>());
  }
  // From 2 settled calls onwards the next one is skipped. Counts beyond the limit matter too: a
  // test for equality alone would let call 4 through again.
  for (std::uint32_t settled : {2u, 3u, 40u}) {
    context.tool_calls = settled;
    EXPECT_EQ(*limit.before_tool_call(context, kCall),
              (ToolCallAction{ToolCallAction::Skip{ToolOutcome{
                  "tool call limit reached (2); answer with the information you already have",
                  std::nullopt, false, false}}}));
  }
  // Only the third limit governs tool calls: with it unset, a call goes on even after 1000 settled
  // ones.
  CallLimit unlimited(1, 1, std::nullopt);
  context.tool_calls = 1000;
  EXPECT_TRUE(unlimited.before_tool_call(context, kCall)->is<ToolCallAction::Continue>());
}

TEST(CallLimit, RecordLimitStopRecognisesTheTwoBeginnings) {
  struct Case {
    std::string text;
    bool recorded;
  };
  // Only the beginning of the text decides, compared with regard to case. The shared-budget text
  // is recorded because it opens with the same words as the single-run one, while a text that
  // breaks off before "limit" or starts with a small "r" is not.
  const std::vector<Case> cases = {
      {"Run stopped: the model call limit (200) was reached before the task completed.", true},
      {"Run stopped: the run token budget (5 tokens) was reached before the task completed.", true},
      {"Run stopped: the model call limit", true},  // exactly the 33 bytes
      {"Run stopped: the model call", false},
      {"Run stopped: the model call limit shared by this delegation tree was reached before the "
       "task completed.",
       true},
      {"run stopped: the model call limit (1)", false},
      {"Stopped by a middleware", false},
  };
  testkit::ScopedAuditSink audit;
  for (const auto& c : cases) {
    // A fresh id for each case, so the check of `agent_id` cannot be met by an event left from an
    // earlier one.
    const std::string id = base::new_uuid_string();
    // record_limit_stop gets only the text, so the agent id has to come from this scope, which
    // ends with the loop round.
    current_agent::Scope running(id, AgentIdentity{id, "Agent", "helper"});
    record_limit_stop(c.text);
    const auto outcomes = audit->events_of<AuditEvent::AgentOutcome>();
    // Emptied after every case so that the expected count is one event or none, not a running
    // total.
    audit->clear();
    if (c.recorded) {
      ASSERT_EQ(outcomes.size(), 1u) << c.text;
      EXPECT_EQ(outcomes[0].agent_id, id);
      EXPECT_EQ(outcomes[0].code, 1);
    } else {
      EXPECT_TRUE(outcomes.empty()) << c.text;
    }
  }
  record_limit_stop(cases[0].text);  // no agent id: nothing
  EXPECT_TRUE(audit->events().empty());
}

TEST(SubtreeBudget, SpendsSharedCounts) {
  const SubtreeBudget budget = SubtreeBudget::create(1, 2);
  EXPECT_EQ(SubtreeBudget::create().model_calls->load(), 200u);
  EXPECT_EQ(SubtreeBudget::create().tool_calls->load(), 400u);
  // Two sub-agents sharing one model call: exactly one gets it.
  SubtreeBudgetMiddleware first(budget);
  // Both middlewares copy the pointers held by `budget`, so they spend the same counts although
  // each run has its own context.
  SubtreeBudgetMiddleware second(budget);
  ExecutionContext a;
  ExecutionContext b;
  EXPECT_TRUE(first.before_model_call(a)->is<HookAction::Continue>());
  const HookResult stopped = second.before_model_call(b);
  EXPECT_EQ(*stopped, (HookAction{HookAction::Stop{
                          "Run stopped: the model call limit shared by this delegation tree was "
                          "reached before the task completed."}}));
  // record_limit_stop recognises a stop by its beginning, so the shared text must keep this
  // constant as its opening.
  EXPECT_TRUE(stopped->get<HookAction::Stop>()->text.starts_with(kModelCallLimitStop));
  EXPECT_EQ(budget.model_calls->load(), 0u);

  EXPECT_TRUE(first.before_tool_call(a, kCall)->is<ToolCallAction::Continue>());
  EXPECT_TRUE(second.before_tool_call(b, kCall)->is<ToolCallAction::Continue>());
  // The two units went to one middleware each. The third request gets a Skip, not a Stop, so the
  // run can still answer with what it has.
  EXPECT_EQ(*first.before_tool_call(a, kCall),
            (ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed(
                "tool call limit shared by this delegation tree reached; answer with the "
                "information you already have")}}));
  // A refused request must leave the count alone. Taking one from an unsigned 0 would wrap to
  // 4294967295 and open the budget again.
  EXPECT_EQ(budget.tool_calls->load(), 0u);
}

TEST(SubtreeBudget, NoUnitIsHandedOutTwice) {
  constexpr std::uint32_t kUnits = 5000;
  constexpr int kRuns = 8;
  constexpr int kAttemptsPerRun = 1000;  // 8000 attempts for 5000 units
  const SubtreeBudget budget = SubtreeBudget::create(kUnits, kUnits);
  std::atomic<int> granted_model{0};
  std::atomic<int> granted_tool{0};
  std::latch start(kRuns);  // every run begins spending at the same moment
  {
    // The tasks capture the latch, the counters and the budget by reference, so all of them are
    // declared outside this block and the tasks are joined before it ends.
    std::vector<base::Task> runs;
    for (int r = 0; r < kRuns; ++r) {
      // The name is built here, outside the body. The body captures by reference and must not use
      // `r`, which changes while earlier tasks are already running.
      runs.emplace_back("run" + std::to_string(r), [&] {
        // Each run has its own middleware and context, so the counts in `budget` are the only
        // budget state the runs compete for.
        SubtreeBudgetMiddleware middleware(budget);
        ExecutionContext context;
        // Blocks until kRuns tasks have arrived, so the number of tasks started must equal the
        // latch's count or they wait for ever.
        start.arrive_and_wait();
        for (int i = 0; i < kAttemptsPerRun; ++i) {
          if (middleware.before_model_call(context)->is<HookAction::Continue>()) ++granted_model;
          if (middleware.before_tool_call(context, kCall)->is<ToolCallAction::Continue>()) {
            ++granted_tool;
          }
        }
      });
    }
    for (auto& run : runs) run.join();
  }
  // With more attempts than units the budget must run out exactly: fewer grants would mean lost
  // units, more would mean a unit handed out twice.
  EXPECT_EQ(granted_model.load(), static_cast<int>(kUnits));
  EXPECT_EQ(granted_tool.load(), static_cast<int>(kUnits));
  EXPECT_EQ(budget.model_calls->load(), 0u);
  EXPECT_EQ(budget.tool_calls->load(), 0u);
}

TEST(FixedModel, SetsTheOverrideBeforeEveryCall) {
  FixedModel fixed("qwen3.5-2b");
  ExecutionContext context;
  context.model_override = "something else";
  EXPECT_TRUE(fixed.before_model_call(context)->is<HookAction::Continue>());
  EXPECT_EQ(context.model_override, "qwen3.5-2b");
  // Clearing the override between the calls shows that the hook sets it each time, not just on the
  // first call.
  context.model_override.reset();
  EXPECT_TRUE(fixed.before_model_call(context)->is<HookAction::Continue>());
  EXPECT_EQ(context.model_override, "qwen3.5-2b");
}

}  // namespace
}  // namespace zorvi::agent
