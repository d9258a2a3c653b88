/*
 * Runs agents against a scripted provider and scripted middleware while an audit sink records the
 * events. The AgentRun tests check the answer, the number of model calls, the hook order and the
 * started and finished events for success, failure, retry, stop and cancellation. The AgentBuilder
 * tests check defaults, tool wrapping and replacement, the missing provider and the release
 * record. Scripted replies are queued before the run, and events are read from the sink
 * afterwards.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/execution/simple_executor.h"
#include "agent/prompts.h"
#include "agent/trace/traced_tool.h"
#include "base/sync/notify.h"
#include "base/sync/task.h"
#include "base/uuid.h"
#include "testkit/fake_tool.h"
#include "testkit/recording_audit_sink.h"
#include "testkit/scripted_middleware.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

using testkit::ScriptedMiddleware;
using testkit::ScriptedProvider;

const HookResult kRetry = HookAction{HookAction::Retry{}};
HookResult stop(std::string text) { return HookAction{HookAction::Stop{std::move(text)}}; }

constexpr std::string_view kLimitText =
    "Run stopped: the model call limit (200) was reached before the task completed.";

// The tests declare their agents after the fixture, so the agents are released while the sink is
// still in place.
struct Fixture {
  testkit::ScopedAuditSink audit;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  // Outcomes are remembered per id for the whole process: every fixture has its own.
  std::string id = base::new_uuid_string();

  // An agent with id `id`, the simple executor over `middlewares`, and `config`.
  std::shared_ptr<Agent> agent(MiddlewareChain::List middlewares = {},
                               AgentConfig config = AgentConfig{}) {
    auto built = AgentBuilder()
                     .provider(provider)
                     .id(id)
                     .config(config)
                     .executor(std::make_unique<SimpleExecutor>(std::move(middlewares)))
                     .build();
    return std::move(built.value());
  }

  std::vector<AuditEvent::AgentRun> runs() const {
    return audit->events_of<AuditEvent::AgentRun>();
  }
  std::vector<AuditEvent::AgentOutcome> outcomes() const {
    return audit->events_of<AuditEvent::AgentOutcome>();
  }
};

TEST(AgentRun, SimpleAnswerIsReportedStartedAndFinished) {
  Fixture f;
  f.provider->reply("hello");
  auto agent = AgentBuilder().provider(f.provider).build().value();
  const RunInput input{{model::ChatMessage::user("earlier")}, "ctx"};
  const AgentResult<RunOutput> output = agent->run("say hello", input);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, (RunOutput{"hello", {}, 1, true}));

  ASSERT_EQ(f.provider->call_count(), 1u);
  const model::ModelRequest request = f.provider->calls()[0].request;
  EXPECT_EQ(request.messages, simple_messages("say hello", input.history, input.context,
                                              "A helpful AI assistant", agent->tools()));
  // The registry holds tools, but this executor offers none through the request itself; the
  // registry is passed to `simple_messages` instead.
  EXPECT_TRUE(request.tools.empty());
  EXPECT_FALSE(request.stop);
  EXPECT_EQ(request.max_tokens, 1024u);

  const auto runs = f.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].agent_id, agent->id());
  EXPECT_TRUE(std::holds_alternative<AuditEvent::RunStarted>(runs[0].phase));
  EXPECT_EQ(runs[1].agent_id, agent->id());
  EXPECT_EQ(std::get<AuditEvent::RunCompleted>(runs[1].phase).answer, "hello");
}

TEST(AgentRun, ProviderFailureFailsTheRun) {
  Fixture f;
  const model::ProviderError error{model::ProviderError::RateLimited{30}};
  f.provider->fail(error);
  const AgentResult<RunOutput> output = f.agent()->run("x", RunInput{});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), AgentError{AgentError::Provider{error}});
  EXPECT_EQ(output.error().message(), "provider error: " + error.message());
  EXPECT_NE(output.error().message().find("30"), std::string::npos);
  EXPECT_EQ(std::get<AuditEvent::RunFailed>(f.runs().at(1).phase).error, output.error().message());
}

TEST(AgentRun, RetriesAreBoundedByMaxIterations) {
  Fixture f;
  auto middleware = std::make_shared<ScriptedMiddleware>();
  // Ten retries and ten replies are more than the run can use, so the limit ends it and not the
  // script.
  for (int i = 0; i < 10; ++i) middleware->after_model(kRetry);
  for (int i = 0; i < 10; ++i) f.provider->reply("again");
  AgentConfig config;
  config.max_iterations = 3;
  const AgentResult<RunOutput> output = f.agent({middleware}, config)->run("x", RunInput{});
  // The first call is not counted as a retry: 1 + 3 allowed retries make 4 calls, and the fourth
  // request for a retry fails the run.
  EXPECT_EQ(f.provider->call_count(), 4u);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), AgentError{AgentError::MaxIterationsExceeded{3}});
  EXPECT_EQ(output.error().message(), "max iterations exceeded: 3");
}

TEST(AgentRun, StopBeforeTheModelCallRecordsALimitStop) {
  Fixture f;
  auto middleware = std::make_shared<ScriptedMiddleware>();
  middleware->before_model(stop(std::string(kLimitText)));
  const AgentResult<RunOutput> output = f.agent({middleware})->run("x", RunInput{});
  ASSERT_TRUE(output);
  // The stop text becomes the answer of a successful run, and the third field is 1 although the
  // provider was never called.
  EXPECT_EQ(*output, (RunOutput{std::string(kLimitText), {}, 1, true}));
  EXPECT_EQ(f.provider->call_count(), 0u);
  // The temporary agent is already released here, yet its release adds no second outcome: the
  // limit stop came first for this id.
  ASSERT_EQ(f.outcomes().size(), 1u);
  EXPECT_EQ(f.outcomes()[0].agent_id, f.id);
  EXPECT_EQ(f.outcomes()[0].code, copy_audit::kOutcomeLimitStop);
}

TEST(AgentRun, StopAfterTheModelCallRecordsNothing) {
  Fixture f;
  f.provider->reply("ignored");
  auto middleware = std::make_shared<ScriptedMiddleware>();
  middleware->after_model(stop(std::string(kLimitText)));
  // Held by name so that the agent is still alive at the check below; its release would otherwise
  // record an outcome.
  auto agent = f.agent({middleware});
  EXPECT_EQ(agent->run("x", RunInput{})->answer, kLimitText);
  EXPECT_TRUE(f.outcomes().empty());
}

TEST(AgentRun, OnFinishSeesTheAnswerAndARetryKeepsIt) {
  Fixture f;
  f.provider->reply("first").reply("second");
  auto middleware = std::make_shared<ScriptedMiddleware>();
  // The first finish asks for another round and the second ends the run with its own text, so the
  // answer is neither "first" nor "second".
  middleware->finish(kRetry).finish(stop("replaced"));
  const AgentResult<RunOutput> output = f.agent({middleware})->run("x", RunInput{});
  EXPECT_EQ(output->answer, "replaced");

  std::vector<ScriptedMiddleware::Seen> finishes;
  for (const auto& seen : middleware->seen()) {
    if (seen.hook == "on_finish") finishes.push_back(seen);
  }
  ASSERT_EQ(finishes.size(), 2u);
  EXPECT_EQ(finishes[0].messages.back(), model::ChatMessage::assistant("first"));
  // The retried call still carries the first answer.
  EXPECT_EQ(f.provider->calls()[1].request.messages.back(), model::ChatMessage::assistant("first"));
  // Two full rounds: a retry from `on_finish` goes back to the start, so `before_model_call` runs
  // again.
  EXPECT_EQ(middleware->hooks(),
            (std::vector<std::string>{"before_model_call", "after_model_call", "on_finish",
                                      "before_model_call", "after_model_call", "on_finish"}));
}

TEST(AgentRun, ModelErrorHookDecides) {
  Fixture f;
  const model::ProviderError error{model::ProviderError::Request{"down"}};
  // Two failures for two hook actions: the first is retried, the second is stopped and turned into
  // an answer, so the run succeeds with "gave up" instead of failing.
  f.provider->fail(error).fail(error);
  auto middleware = std::make_shared<ScriptedMiddleware>();
  middleware->model_error(kRetry).model_error(stop("gave up"));
  auto agent = f.agent({middleware});
  EXPECT_EQ(agent->run("x", RunInput{})->answer, "gave up");
  EXPECT_EQ(f.provider->call_count(), 2u);
}

TEST(AgentRun, DroppedRunSendsNoFinishedEvent) {
  Fixture f;
  // The provider signals this once it has been called, which proves that the run is under way
  // before it is cancelled.
  base::Notify calling;
  f.provider->respond(
      [&](const model::ModelRequest&) -> model::ProviderResult<model::ModelResponse> {
        calling.notify_one();
        base::sleep_for(std::chrono::hours(1));
        return model::ModelResponse::text("never");
      });
  auto agent = f.agent();
  bool returned = false;
  {
    base::Task run("run", [&] {
      (void)agent->run("x", RunInput{});
      returned = true;
    });
    // Without this wait the task could be cancelled before `run` reported its start, and the
    // single event expected below might be missing.
    calling.wait();
  }
  // Cancellation unwinds through `run`, so neither the assignment after it nor the finish event is
  // reached.
  EXPECT_FALSE(returned);
  const auto runs = f.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AuditEvent::RunStarted>(runs[0].phase));
}

TEST(AgentBuilder, DefaultsFillTheIdentity) {
  testkit::ScopedAuditSink audit;
  auto agent = AgentBuilder().provider(std::make_shared<ScriptedProvider>()).build();
  ASSERT_TRUE(agent);
  const Agent& a = **agent;
  EXPECT_EQ(a.name(), "Agent");
  EXPECT_EQ(a.description(), "A helpful AI assistant");
  ASSERT_EQ(a.id().size(), 36u);
  // In the 8-4-4-4-12 layout index 14 is the first digit of the third group (8 + 1 + 4 + 1), which
  // holds the version.
  EXPECT_EQ(a.id()[14], '4');
  EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(dynamic_cast<const SimpleExecutor*>(&a.executor()), nullptr);
  EXPECT_TRUE(a.tools().contains("whoami"));
  EXPECT_EQ(a.config(), AgentConfig{});
  EXPECT_EQ(a.config().delegation_depth, 5u);

  const auto created = audit->events_of<AuditEvent::AgentCreated>();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].agent_id, a.id());
  EXPECT_EQ(created[0].description, "A helpful AI assistant");
}

TEST(AgentBuilder, WithoutDelegationOnlyWhoami) {
  AgentConfig config;
  config.delegation_depth = 0;
  auto agent = AgentBuilder().provider(std::make_shared<ScriptedProvider>()).config(config).build();
  // With depth 0 the task family is left out, and `whoami` remains because the builder's
  // constructor registers it.
  EXPECT_EQ((*agent)->tools().names(), std::vector<std::string>{"whoami"});
}

TEST(AgentBuilder, ToolsAreWrappedAndReplaceByName) {
  auto first = std::make_shared<testkit::FakeTool>("grep");
  auto second = std::make_shared<testkit::FakeTool>("grep");
  // Replaces the `whoami` that a new builder already holds, just as the second `grep` replaces the
  // first.
  auto whoami = std::make_shared<testkit::FakeTool>("whoami");
  // The depth is left at its default of 5, so it is this name alone that keeps the task family
  // out.
  auto task = std::make_shared<testkit::FakeTool>("task");
  auto agent = AgentBuilder()
                   .provider(std::make_shared<ScriptedProvider>())
                   .tool(first)
                   .tool(second)
                   .tool(whoami)
                   .tool(task)
                   .build();
  const ToolRegistry& tools = (*agent)->tools();
  EXPECT_EQ(tools.size(), 3u);  // grep, whoami, task: a present "task" adds no task family
  for (const auto& [name, expected] :
       {std::pair<std::string, std::shared_ptr<const AgentTool>>{"grep", second},
        {"whoami", whoami},
        {"task", task}}) {
    // The registry holds wrappers, so the original is compared through `inner()`; comparing
    // pointers shows which of the two `grep` tools stayed.
    const auto* traced = dynamic_cast<const TracedTool*>(tools.find(name).get());
    ASSERT_NE(traced, nullptr) << name;
    EXPECT_EQ(traced->inner(), expected) << name;
  }
}

TEST(AgentBuilder, MissingProviderIsAConfigurationError) {
  testkit::ScopedAuditSink audit;
  auto agent = AgentBuilder().name("x").build();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), AgentError{AgentError::Configuration{"Provider is required"}});
  EXPECT_TRUE(audit->events().empty());
}

TEST(AgentBuilder, GivenIdentityIsKeptAndReleaseIsRecordedOnce) {
  testkit::ScopedAuditSink audit;
  {
    auto agent = AgentBuilder()
                     .provider(std::make_shared<ScriptedProvider>())
                     .id("")
                     .name("Coder")
                     .description("writes code")
                     .build();
    // An empty id counts as given and is not replaced with a UUID.
    EXPECT_EQ((*agent)->id(), "");
    EXPECT_EQ((*agent)->name(), "Coder");
    EXPECT_EQ((*agent)->description(), "writes code");
  }
  // A new suffix each time keeps the count right when the test is repeated in one process.
  const std::string id = "released-agent-" + base::new_uuid_string();
  { auto agent = AgentBuilder().provider(std::make_shared<ScriptedProvider>()).id(id).build(); }
  { auto agent = AgentBuilder().provider(std::make_shared<ScriptedProvider>()).id(id).build(); }
  // Counts only this id, because the agent from the block above was released too and may have left
  // an outcome of its own.
  std::size_t released = 0;
  for (const auto& outcome : audit->events_of<AuditEvent::AgentOutcome>()) {
    if (outcome.agent_id == id) {
      ++released;
      EXPECT_EQ(outcome.code, copy_audit::kOutcomeReleased);
    }
  }
  // Two agents with the same id were released, but only the first release is recorded.
  EXPECT_EQ(released, 1u);
}

}  // namespace
}  // namespace zorvi::agent
