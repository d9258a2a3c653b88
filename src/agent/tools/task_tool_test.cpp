/*
 * Exercises delegation with a scripted provider in place of a model: a route function inspects
 * each request and writes the next ReAct step, so one function plays the parent and its
 * sub-agents. Small helpers write those steps and read the transcript back, which tells a route
 * whose turn it is and how far that run has come. Background bodies run on their own threads, so
 * tests hold them with a Notify, poll the table until an entry settles, and guard what routes and
 * test both touch. Several tests also drop the tool, agent or registry in a set order to check who
 * keeps a body alive.
 */
#include "agent/tools/task_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "agent/agent.h"
#include "agent/execution/react_executor.h"
#include "agent/run_context.h"
#include "agent/subagents.h"
#include "base/json/writer.h"
#include "base/sync/notify.h"
#include "base/sync/task.h"
#include "testkit/fake_tool.h"
#include "testkit/recording_audit_sink.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

using model::ModelRequest;
using model::ModelResponse;
using model::ProviderResult;
using nlohmann::json;
using testkit::ScriptedProvider;

// The request text of a ReAct run ("Task: …").
std::string task_of(const ModelRequest& request) {
  // Takes the first user message with the prefix and cuts its 6 characters; a request without one
  // gives an empty string, which matches none of the task names used by the routes.
  for (const auto& m : request.messages) {
    if (m.role == model::ChatRole::User && m.content.starts_with("Task: ")) {
      return m.content.substr(6);
    }
  }
  return {};
}

// The last observation, if the last message is one.
std::optional<std::string> observation(const ModelRequest& request) {
  // Looks at the last message only, so it tells a run's first step (no observation yet) from the
  // step after a tool call. The request must hold at least one message.
  const std::string& last = request.messages.back().content;
  if (!last.starts_with("Observation: ")) return std::nullopt;
  return last.substr(13);
}

// Every observation of a run so far, in order.
std::vector<std::string> observations(const ModelRequest& request) {
  // The number of entries doubles as a step counter: a route that finds two knows that two tool
  // calls have returned.
  std::vector<std::string> seen;
  for (const auto& m : request.messages) {
    if (m.content.starts_with("Observation: ")) seen.push_back(m.content.substr(13));
  }
  return seen;
}

// The task id in a `task` tool's "background task {id} started".
std::string started_task_id(std::string_view text) {
  constexpr std::string_view kStarted = "background task ";
  const std::size_t at = text.find(kStarted);
  if (at == std::string_view::npos) return {};
  // 36 is the length of a hyphenated UUID: 32 hex digits and 4 hyphens. A shorter rest is returned
  // as it is, so callers parse the result before relying on it.
  return std::string(text.substr(at + kStarted.size(), 36));
}

// Writes a tool call in the text form of the ReAct executor. The tool's result comes back in the
// next request as an "Observation: " message, which the helpers above read.
ProviderResult<ModelResponse> act(std::string_view tool, const json& input) {
  return ModelResponse::text(fmt::format("Thought: delegate\nAction: {}\nAction Input: {}", tool,
                                         base::json::dump(input)));
}
ProviderResult<ModelResponse> answer(std::string_view text) {
  return ModelResponse::text(fmt::format("Thought: done\nFinal Answer: {}", text));
}

using Route = std::function<ProviderResult<ModelResponse>(const ModelRequest&)>;

// A provider answering every call through `route`, whatever task or thread makes it.
std::shared_ptr<ScriptedProvider> routed(Route route) {
  auto provider = std::make_shared<ScriptedProvider>();
  // Queues the same route 200 times, which is ample for the few model calls of a test. A null
  // route is passed where the model is not meant to be reached.
  for (int i = 0; i < 200; ++i) provider->respond(route);
  return provider;
}

ToolRegistry with_whoami() {
  ToolRegistry tools;
  tools.register_whoami();
  return tools;
}

// Passes no registry, so the tool makes one and owns it: when the last pointer to the tool goes,
// its background bodies are stopped and joined. Depth 2 leaves room for two further levels of
// delegation.
std::shared_ptr<TaskTool> task_tool(std::shared_ptr<ScriptedProvider> provider,
                                    std::uint64_t depth = 2, ToolRegistry tools = with_whoami()) {
  return std::make_shared<TaskTool>(AgentConfig{}, std::move(provider), std::move(tools), depth);
}

// Waits until the background task `id` has left Running; answers its final entry.
BackgroundTask settled(const TaskTool& tool, const base::Uuid& id) {
  // Polls every millisecond with no time limit, so a body that never records an outcome hangs the
  // test instead of failing it. A missing entry is reported and answered with a default one, whose
  // state is Running, the variant's first alternative.
  for (;;) {
    std::optional<BackgroundTask> entry = tool.entries()->find(id);
    if (!entry) ADD_FAILURE() << "no entry";
    if (!entry || !std::holds_alternative<BackgroundTask::Running>(entry->state)) {
      return entry.value_or(BackgroundTask{});
    }
    base::sleep_for(std::chrono::milliseconds(1));
  }
}

// Checks the whole reply to a background start, data and text, before giving back the id. It uses
// EXPECT because gtest's ASSERT macros need a function returning void.
base::Uuid started_id(const ToolResult& started) {
  EXPECT_TRUE(started.has_value());
  EXPECT_EQ(started->data->at("status"), "running");
  auto id = base::Uuid::parse(started->data->at("task_id").get<std::string>());
  EXPECT_TRUE(id.has_value());
  EXPECT_EQ(started->content, fmt::format("background task {} started", id->to_string()));
  return *id;
}

const AgentIdentity kCaller{"caller-id", "Caller", "the delegating agent"};

TEST(TaskTool, SchemasAndNames) {
  auto tool = task_tool(routed(nullptr));
  EXPECT_EQ(base::json::dump(tool->parameters()["properties"]["background"]["type"]),
            "\"boolean\"");
  EXPECT_EQ(tool->parameters()["required"], json::array({"task"}));
  ToolRegistry registry;
  register_task_tools(tool, registry);
  EXPECT_EQ(registry.size(), 3u);
  // The exact text can be compared because nlohmann::json keeps object keys sorted, whatever order
  // the builder added them in.
  EXPECT_EQ(base::json::dump(registry.find("task.status")->parameters()),
            "{\"properties\":{\"task_id\":{\"description\":\"The task_id returned by `task` when "
            "background was true\",\"type\":\"string\"}},\"required\":[\"task_id\"],\"type\":"
            "\"object\"}");
  EXPECT_TRUE(registry.find("task.result")->is_read_only());
  EXPECT_FALSE(registry.find("task")->is_read_only());
}

// Each row gives arguments, a model route and the expected result. Rows that fail on their
// arguments have a null route, as they end before a model call.
TEST(TaskTool, ForegroundOutcomesAndArguments) {
  struct Case {
    std::string name;
    json arguments;
    Route route;
    ToolResult expected;
  };
  // Reports which role reached the sub-agent by searching its first message for the default text.
  // An empty role counts as given, so the default must not appear.
  const Route echo_role = [](const ModelRequest& r) {
    const bool default_role =
        r.messages.front().content.find("a helpful assistant") != std::string::npos;
    return answer(default_role ? "default role" : "own role");
  };
  const std::vector<Case> cases = {
      {"answer",
       {{"task", "sum it"}},
       [](auto& r) { return answer("did: " + task_of(r)); },
       ToolOutcome::succeeded("did: sum it")},
      {"background not true stays foreground",
       {{"task", "x"}, {"background", "yes"}},
       [](auto&) { return answer("here"); },
       ToolOutcome::succeeded("here")},
      {"default role", {{"task", "x"}}, echo_role, ToolOutcome::succeeded("default role")},
      {"empty role is kept",
       {{"task", "x"}, {"role", ""}},
       echo_role,
       ToolOutcome::succeeded("own role")},
      {"provider failure",
       {{"task", "x"}},
       [](auto&) -> ProviderResult<ModelResponse> {
         return std::unexpected(model::ProviderError{model::ProviderError::Request{"down"}});
       },
       ToolOutcome::failed("subagent failed: ")},
      {"missing task",
       {{"role", "r"}},
       nullptr,
       std::unexpected(ToolError{ToolError::InvalidParameters{"Missing 'task' parameter"}})},
      {"task not a string",
       {{"task", 3}},
       nullptr,
       std::unexpected(ToolError{ToolError::InvalidParameters{"Missing 'task' parameter"}})},
      {"arguments not an object", json::array(), nullptr,
       std::unexpected(ToolError{ToolError::InvalidParameters{"Missing 'task' parameter"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider and tool for each row, so no queued response or table entry carries over.
    ToolResult result = task_tool(routed(c.route))->execute(c.arguments);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (!result) {
      EXPECT_EQ(result.error(), c.expected.error());
      continue;
    }
    EXPECT_EQ(result->success, c.expected->success);
    // Compared as a prefix, because the provider failure row fixes only "subagent failed: " and
    // leaves the provider's own wording open.
    EXPECT_TRUE(result->content.starts_with(c.expected->content)) << result->content;
    EXPECT_FALSE(result->untrusted);  // sub-agent answers are not fenced
  }
}

TEST(TaskTool, ModelOverrideReachesTheRequest) {
  auto provider = routed([](auto&) { return answer("ok"); });
  ASSERT_TRUE(task_tool(provider)->execute({{"task", "x"}, {"model", "small"}}));
  EXPECT_EQ(provider->calls().front().request.model, "small");
}

TEST(TaskTool, SubagentRunsUnderTheCallersIdentityInForegroundAndBackground) {
  testkit::ScopedAuditSink audit;
  std::atomic<int> whoami_delegated{0};
  auto provider = routed([&](const ModelRequest& r) {
    // The first request of a run has no observation and asks for whoami; the second returns what
    // whoami saw as the answer. The context is therefore checked once per run, which gives the 2
    // expected below.
    if (auto seen = observation(r)) {
      if (delegation::current_context()) ++whoami_delegated;
      return answer(*seen);
    }
    return act("whoami", json::object());
  });
  auto tool = task_tool(provider);
  // Installed on the test's thread only. The background run can answer with this identity only if
  // the start carried it over to the body's thread.
  current_agent::Scope caller(kCaller.id, kCaller);
  const std::string expected =
      R"({"id":"caller-id","name":"Caller","role":"the delegating agent"})";

  ToolResult foreground = tool->execute({{"task", "who am i"}});
  ASSERT_TRUE(foreground);
  EXPECT_EQ(foreground->content, expected);

  base::Uuid id = started_id(tool->execute({{"task", "who am i"}, {"background", true}}));
  BackgroundTask done = settled(*tool, id);
  // The body records its state after the run has returned, so once the entry is settled both runs
  // are over and the event counts below are final.
  ASSERT_TRUE(std::holds_alternative<BackgroundTask::Done>(done.state));
  EXPECT_EQ(std::get<BackgroundTask::Done>(done.state).answer, expected);
  EXPECT_EQ(whoami_delegated.load(), 2);

  // Each run reported its start (a checklist with its label) and its end, attributed to the caller.
  auto started = audit->events_of<AuditEvent::Checklist>();
  auto finished = audit->events_of<AuditEvent::SubagentFinished>();
  // The foreground run ended before the background one began, so index 0 is the first and index 1
  // the second in both lists.
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(finished.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(started[i].agent_id, "caller-id");
    EXPECT_EQ(started[i].goal, "who am i");
    EXPECT_EQ(finished[i].subagent_id, started[i].delegation->id);
    EXPECT_EQ(finished[i].answer, expected);
    EXPECT_FALSE(finished[i].stopped);
    EXPECT_FALSE(subagents::is_running(finished[i].subagent_id));
  }
  EXPECT_NE(id, started[1].delegation->id);  // the task id is not the sub-agent id
  EXPECT_EQ(id.version(), 7);
}

TEST(TaskTool, BackgroundStatusAndResultThroughTheirLifecycle) {
  base::Notify release;
  auto provider = routed([&](const ModelRequest& r) -> ProviderResult<ModelResponse> {
    const std::string task = task_of(r);
    // Holds this one task inside its model call until the test lets go, so the queries below find
    // it running without depending on timing.
    if (task == "slow") release.wait();
    if (task == "broken") {
      return std::unexpected(model::ProviderError{model::ProviderError::Request{"down"}});
    }
    return answer("answer of " + task);
  });
  auto tool = task_tool(provider);
  ToolRegistry registry;
  register_task_tools(tool, registry);
  auto status = [&](const base::Uuid& id) {
    return registry.find("task.status")->execute({{"task_id", id.to_string()}});
  };
  auto result = [&](const std::string& id) {
    return registry.find("task.result")->execute({{"task_id", id}});
  };

  base::Uuid slow = started_id(tool->execute({{"task", "slow"}, {"background", true}}));
  ToolResult running = status(slow);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->data->at("status"), "running");
  EXPECT_EQ(running->data->at("task_id"), slow.to_string());
  // Expects 0 seconds, which holds as long as this query comes within a second of the start.
  EXPECT_EQ(running->content, fmt::format("task {}: running (0s elapsed)", slow.to_string()));
  ToolResult early = result(slow.to_string());
  EXPECT_FALSE(early->success);
  EXPECT_EQ(early->content,
            fmt::format("task {} is still running; poll task.status until it reports done or "
                        "failed",
                        slow.to_string()));

  release.notify_one();
  settled(*tool, slow);
  EXPECT_EQ(status(slow)->data->at("status"), "done");
  // Any usual text form names the task; the answer can be fetched again.
  std::string upper = slow.simple();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two fetches in a row, in different spellings, show both that parsing accepts either form and
  // that reading an answer does not use it up.
  for (const std::string& form : {slow.to_string(), upper}) {
    ToolResult done = result(form);
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->content, "answer of slow");
  }

  base::Uuid broken = started_id(tool->execute({{"task", "broken"}, {"background", true}}));
  settled(*tool, broken);
  EXPECT_EQ(status(broken)->data->at("status"), "failed");
  EXPECT_FALSE(result(broken.to_string())->success);
  EXPECT_TRUE(result(broken.to_string())->content.starts_with("subagent failed: "));

  // A valid id that was never started gives an unsuccessful outcome, while "nope" below cannot be
  // parsed and is an error of the call itself.
  const base::Uuid unknown = base::Uuid::new_v7();
  EXPECT_EQ(result(unknown.to_string())->content,
            fmt::format("no background task with id {}", unknown.to_string()));
  EXPECT_FALSE(status(unknown)->success);
  ASSERT_FALSE(result("nope"));
  EXPECT_TRUE(result("nope").error().get<ToolError::InvalidParameters>()->message.starts_with(
      "invalid task_id 'nope': "));
  EXPECT_EQ(registry.find("task.status")->execute(json::object()).error(),
            ToolError{ToolError::InvalidParameters{"Missing 'task_id' parameter"}});
}

TEST(TaskTool, StoppingSubagents) {
  testkit::ScopedAuditSink audit;
  std::mutex mutex;
  // Written by the route on the sub-agent's side and read by the test, hence the mutex; `entered`
  // tells the test that a value is there.
  std::optional<base::Uuid> seen;
  base::Notify entered;
  auto provider = routed([&](const ModelRequest&) -> ProviderResult<ModelResponse> {
    {
      std::lock_guard lock(mutex);
      seen = delegation::current_context()->id;
    }
    entered.notify_one();
    base::Notify never;
    // Nobody notifies this object, so the wait can end only by the stop.
    never.wait();  // until the sub-agent's stop unwinds it
    return answer("unreachable");
  });
  auto tool = task_tool(provider);
  current_agent::Scope caller(kCaller.id, kCaller);

  // Stopping an id that belongs to no run is answered with false.
  EXPECT_FALSE(subagents::stop(base::Uuid::new_v7()));

  // Foreground: the call running in its own task returns once the sub-agent is stopped.
  std::optional<ToolResult> foreground;
  // A foreground call blocks until its sub-agent ends, so it needs a task of its own while the
  // test issues the stop. The identity scope is set again inside, as the outer one belongs to the
  // test's thread.
  base::Task caller_task("caller", [&] {
    current_agent::Scope inner(kCaller.id, kCaller);
    foreground = tool->execute({{"task", "wait"}});
  });
  entered.wait();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(subagents::stop(*seen));
  }
  // The join comes before `foreground` is read: that optional has no lock, and the task writes it
  // last.
  caller_task.join();
  ASSERT_TRUE(foreground && *foreground);
  EXPECT_EQ((*foreground)->content, "subagent stopped before it answered");
  EXPECT_FALSE((*foreground)->success);

  // Background, stopped through the group a session installs around a turn.
  subagents::TurnGroup turn;
  base::Uuid id;
  {
    // The scope covers only the start. The body took the group along when it was created, so
    // stop_all still reaches it after the scope has closed.
    auto in_turn = turn.scope();
    id = started_id(tool->execute({{"task", "wait"}, {"background", true}}));
  }
  entered.wait();
  // One run is counted: the foreground sub-agent has ended and was started outside this group.
  EXPECT_EQ(turn.stop_all(), 1u);
  BackgroundTask stopped = settled(*tool, id);
  ASSERT_TRUE(std::holds_alternative<BackgroundTask::Failed>(stopped.state));
  EXPECT_EQ(std::get<BackgroundTask::Failed>(stopped.state).text,
            "subagent stopped before it answered");

  auto finished = audit->events_of<AuditEvent::SubagentFinished>();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_TRUE(finished[0].stopped && finished[1].stopped);
  EXPECT_FALSE(finished[1].answer);
}

TEST(TaskTool, StopGivenBeforeTheRunWaitsIsNotLost) {
  auto provider = routed([](auto&) { return answer("ran anyway"); });
  // Splits registration from running, which execute() does in quick succession, to place the stop
  // exactly between them.
  std::unique_ptr<SubagentRun> run = SubagentRun::register_new("early");
  ASSERT_TRUE(subagents::stop(run->context().id));
  SubagentSetup setup{provider, ToolRegistry{}, AgentConfig{}, SubtreeBudget::create(), {}, {}};
  AgentResult<RunOutput> result = delegated_run("early", "r", setup, std::move(run));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<AgentError::Cancelled>());
  // Zero calls shows that the stop took effect before the first model request, not after an answer
  // that was then thrown away.
  EXPECT_EQ(provider->call_count(), 0u);
}

TEST(TaskTool, DepthLimitsTheDelegationTree) {
  auto provider = routed(nullptr);
  // With depth 1 the first sub-agent still gets a `task`, of depth 0, and the one below it gets
  // none. Ordinary tools such as whoami are passed down at both steps.
  auto top = task_tool(provider, 1);
  ToolRegistry first = top->child_tools(SubtreeBudget::create());
  auto first_task = std::dynamic_pointer_cast<const TaskTool>(first.find("task"));
  ASSERT_TRUE(first_task);
  EXPECT_EQ(first_task->depth(), 0u);
  EXPECT_TRUE(first.contains("task.status") && first.contains("task.result"));
  EXPECT_TRUE(first.contains("whoami"));
  ToolRegistry second = first_task->child_tools(SubtreeBudget::create());
  EXPECT_FALSE(second.contains("task") || second.contains("task.status"));
  EXPECT_TRUE(second.contains("whoami"));

  // The builder's tool copy never holds the task family itself.
  AgentConfig config;
  config.delegation_depth = 1;
  auto agent = AgentBuilder().provider(provider).config(config).build();
  ASSERT_TRUE(agent);
  auto built = std::dynamic_pointer_cast<const TaskTool>((*agent)->tools().find("task"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->depth(), 1u);
  // The top-level tool has no budget, so each of its calls opens a new one; only tools made for
  // sub-agents carry a budget over.
  EXPECT_FALSE(built->budget());
  EXPECT_TRUE((*agent)->tools().contains("task.status"));
}

// Three levels: each level delegates once, the third answers; all of them spend one budget.
TEST(TaskTool, SubtreeBudgetIsSharedAcrossThreeLevels) {
  auto provider = routed([](const ModelRequest& r) {
    const std::string task = task_of(r);
    // Checked before the task names: once a level has an observation, its delegation is done and
    // it must answer, or it would delegate again.
    if (auto seen = observation(r)) return answer(task + " <- " + *seen);
    if (task == "level1") return act("task", {{"task", "level2"}});
    if (task == "level2") return act("task", {{"task", "level3"}});
    return answer("bottom");
  });
  // Depth 2 is just enough for this chain: level1 gets a `task` of depth 1, level2 one of depth 0,
  // and level3 has none and must answer itself.
  auto top = task_tool(provider, 2);
  SubtreeBudget budget = SubtreeBudget::create(100, 100);
  // The test keeps its own copy of the budget. Its counters are held by pointer, so what the
  // sub-agents spend shows up here.
  top->set_budget(budget);
  ToolResult result = top->execute({{"task", "level1"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "level1 <- level2 <- bottom");
  // level1 and level2: two model calls and one tool call each; level3: one model call.
  EXPECT_EQ(budget.model_calls->load(), 100u - 5u);
  EXPECT_EQ(budget.tool_calls->load(), 100u - 2u);

  // With three model calls for the whole tree, the third level runs out.
  SubtreeBudget tight = SubtreeBudget::create(3, 100);
  top->set_budget(tight);
  ToolResult cut = top->execute({{"task", "level1"}});
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->content.find("shared by this delegation tree"), std::string::npos) << cut->content;
  // The refused call leaves the counter at 0; an unsigned count that went on falling would wrap to
  // a huge number.
  EXPECT_EQ(tight.model_calls->load(), 0u);
}

TEST(TaskTool, BackgroundRegistryCapacity) {
  auto tool = task_tool(routed([](auto&) { return answer("fine"); }));
  auto& entries = *tool->background()->entries();
  const auto now = std::chrono::steady_clock::now();
  std::vector<base::Uuid> ids;
  for (std::size_t i = 0; i < BackgroundRegistry::kCapacity; ++i) {
    ids.push_back(base::Uuid::new_v7());
    // Fills the table by hand rather than starting 1024 sub-agents. No lock is needed yet, because
    // no body exists that could touch it.
    entries.tasks[ids.back()] = BackgroundTask{BackgroundTask::Running{}, now};
  }
  ToolResult full = tool->execute({{"task", "x"}, {"background", true}});
  // With every entry running nothing may be evicted, so the start fails, and the size check below
  // shows that no entry was left behind.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(),
            ToolError{ToolError::ExecutionFailed{
                "background task registry at capacity (1024 tasks still running); retry once "
                "some finish"}});
  EXPECT_EQ(entries.tasks.size(), BackgroundRegistry::kCapacity);

  {
    std::lock_guard lock(entries.mutex);
    // Makes ids[5] the only finished entry and thus the only candidate to give way, although five
    // older ones are still in the table.
    entries.tasks[ids[5]].state = BackgroundTask::Done{"old"};
  }
  base::Uuid id = started_id(tool->execute({{"task", "x"}, {"background", true}}));
  settled(*tool, id);
  std::lock_guard lock(entries.mutex);
  // One entry was evicted and one added, so the table is back at 1024.
  EXPECT_EQ(entries.tasks.size(), BackgroundRegistry::kCapacity);
  EXPECT_FALSE(entries.tasks.contains(ids[5]));
}

// A sub-agent that waits until it is stopped, noting that it started and that it unwound.
struct Waiter {
  base::Notify entered;
  // Set on the sub-agent's thread and read by the test, hence atomic.
  std::atomic<bool> unwound{false};

  ProviderResult<ModelResponse> wait() {
    entered.notify_one();
    try {
      base::Notify never;
      never.wait();
    } catch (const base::Cancelled&) {
      unwound = true;
      // Rethrown so that the run really ends as stopped; swallowing the exception would let it go
      // on to an answer.
      throw;
    }
    return answer("unreachable");
  }
};

// The only entry of `registry`, which must be running.
bool one_running(const BackgroundRegistry& registry) {
  // The lock is needed because the body may be writing its outcome to this entry at the same
  // moment.
  std::lock_guard lock(registry.entries()->mutex);
  return registry.entries()->tasks.size() == 1 &&
         std::holds_alternative<BackgroundTask::Running>(
             registry.entries()->tasks.begin()->second.state);
}

// Background sub-agents belong to the session's registry: releasing the agent that started them
// (the session builds one per request) leaves them running; the session's end stops and joins
// them, and the drop guard reports them stopped.
TEST(TaskTool, BackgroundSubagentsOutliveTheAgentAndEndWithTheSession) {
  testkit::ScopedAuditSink audit;
  // Declared before the session, so it is destroyed after it: the registry's destructor joins the
  // body, which uses this object until it has unwound.
  Waiter waiter;
  auto provider = routed([&](const ModelRequest& r) -> ProviderResult<ModelResponse> {
    // One provider serves both agents. The top-level run has no delegation context and so takes
    // the delegating branch, while the sub-agent's requests go to the waiter.
    if (!delegation::current_context()) {
      if (observation(r)) return answer("started it");
      return act("task", {{"task", "forever"}, {"background", true}});
    }
    return waiter.wait();
  });
  auto session = std::make_shared<BackgroundRegistry>();
  auto agent = AgentBuilder()
                   .provider(provider)
                   .id("top")
                   .executor(std::make_unique<ReActExecutor>())
                   .background(session)
                   .build();
  ASSERT_TRUE(agent);
  auto output = (*agent)->run("go", RunInput{});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->answer, "started it");
  // Makes sure the sub-agent is inside its model call before the agent is released; otherwise the
  // checks below might pass only because it had not begun.
  waiter.entered.wait();
  agent->reset();
  EXPECT_FALSE(waiter.unwound);
  EXPECT_TRUE(one_running(*session));
  EXPECT_TRUE(audit->events_of<AuditEvent::SubagentFinished>().empty());

  // Drops the last owner of the registry. Its destructor returns after joining the body, so the
  // flag and the audit event can be checked at once, with no polling.
  session.reset();
  EXPECT_TRUE(waiter.unwound);
  auto finished = audit->events_of<AuditEvent::SubagentFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].stopped);
  EXPECT_EQ(finished[0].agent_id, "top");
  EXPECT_FALSE(subagents::is_running(finished[0].subagent_id));
}

// A foreground sub-agent that started a background one answers; its parent's call succeeds and
// the background one goes on, owned by the session alone: it outlives the sub-agent and every tool
// above it and ends with the session. It is the sub-agent's task: the top-level tools do not see
// it.
TEST(TaskTool, BackgroundChildOfAForegroundSubagentOutlivesItsAnswer) {
  Waiter waiter;
  std::optional<std::string> started;
  auto provider = routed([&](const ModelRequest& r) -> ProviderResult<ModelResponse> {
    if (task_of(r) == "forever") return waiter.wait();
    // Keeps the reply to the inner background start, since the sub-agent's own table is out of the
    // test's reach and the id appears only in this text.
    if (auto seen = observation(r)) {
      started = *seen;
      return answer("lead done");
    }
    return act("task", {{"task", "forever"}, {"background", true}});
  });
  auto session = std::make_shared<BackgroundRegistry>();
  // The session is passed in, so the tool is one owner of the registry and the test another; that
  // is what allows the tool to go first.
  auto tool = std::make_shared<TaskTool>(AgentConfig{}, provider, with_whoami(), 2, session);
  ToolRegistry top;
  register_task_tools(tool, top);
  current_agent::Scope caller(kCaller.id, kCaller);

  ToolResult lead = tool->execute({{"task", "lead"}});
  ASSERT_TRUE(lead && lead->success);
  EXPECT_EQ(lead->content, "lead done");
  waiter.entered.wait();
  ASSERT_TRUE(started);
  const std::string id = started_task_id(*started);
  ASSERT_TRUE(base::Uuid::parse(id)) << *started;
  // The id is valid and its body is running, yet it stands in the table of the sub-agent's tool,
  // so the top-level tools answer as for an unknown one.
  for (const char* name : {"task.status", "task.result"}) {
    SCOPED_TRACE(name);
    ToolResult seen = top.find(name)->execute({{"task_id", id}});
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->success);
    EXPECT_EQ(seen->content, "no background task with id " + id);
  }

  // Only the session holds it now.
  top = ToolRegistry{};
  tool.reset();
  // Still waiting after the tools are gone: the registry held by the test is what keeps the body
  // running, and dropping it below is what ends it.
  EXPECT_FALSE(waiter.unwound);
  session.reset();
  EXPECT_TRUE(waiter.unwound);
}

// Each level's task.status and task.result see the background tasks that level started, and no
// other: not the parent's, not a sub-agent's, not a sibling's.
TEST(TaskTool, EachLevelSeesOnlyTheBackgroundTasksItStarted) {
  std::string parked_id;
  std::string inner_id;
  std::map<std::string, std::vector<std::string>> seen;  // a sub-agent's task -> its observations
  std::mutex seen_mutex;
  auto provider = routed([&](const ModelRequest& r) -> ProviderResult<ModelResponse> {
    const std::string task = task_of(r);
    const std::vector<std::string> steps = observations(r);
    {
      std::lock_guard lock(seen_mutex);
      // Overwritten at each model call with the longer list, so what remains is the full sequence
      // seen by the run's last request.
      seen[task] = steps;
    }
    // Runs as a script indexed by the number of observations: query the parent's task, start
    // `inner`, query `inner`, fetch the parent's result, then answer. That leaves the four
    // observations asserted below.
    if (task == "starter") {
      switch (steps.size()) {
        case 0:
          return act("task.status", {{"task_id", parked_id}});
        case 1:
          return act("task", {{"task", "inner"}, {"background", true}});
        case 2:
          return act("task.status", {{"task_id", started_task_id(steps[1])}});
        case 3:
          return act("task.result", {{"task_id", parked_id}});
        default:
          return answer("starter done");
      }
    }
    if (task == "sibling") {
      // Two queries for a task started by another sub-agent, then the answer. The id comes from
      // the finished starter run, so this task has to run second.
      switch (steps.size()) {
        case 0:
          return act("task.status", {{"task_id", inner_id}});
        case 1:
          return act("task.result", {{"task_id", inner_id}});
        default:
          return answer("sibling done");
      }
    }
    return answer("answer of " + task);
  });
  auto tool = task_tool(provider);
  ToolRegistry top;
  register_task_tools(tool, top);

  const base::Uuid parked = started_id(tool->execute({{"task", "parked"}, {"background", true}}));
  parked_id = parked.to_string();
  // Settled first, so that task.result can succeed at the top level at the end, and "not found"
  // inside the starter cannot be mistaken for "not ready".
  settled(*tool, parked);

  ASSERT_TRUE(tool->execute({{"task", "starter"}}));
  std::vector<std::string> starter;
  {
    std::lock_guard lock(seen_mutex);
    starter = seen["starter"];
  }
  ASSERT_EQ(starter.size(), 4u);
  // Set only now, after the starter has answered; the sibling route, which reads it, is not
  // started until further down.
  inner_id = started_task_id(starter[1]);
  ASSERT_TRUE(base::Uuid::parse(inner_id)) << starter[1];
  const std::string not_parked = "no background task with id " + parked_id;
  EXPECT_NE(starter[0].find(not_parked), std::string::npos) << starter[0];
  // Only the start of the status line is checked, because `inner` may be running or done by the
  // time of the query.
  EXPECT_NE(starter[2].find("task " + inner_id + ": "), std::string::npos) << starter[2];
  EXPECT_NE(starter[3].find(not_parked), std::string::npos) << starter[3];

  ASSERT_TRUE(tool->execute({{"task", "sibling"}}));
  std::vector<std::string> sibling;
  {
    std::lock_guard lock(seen_mutex);
    sibling = seen["sibling"];
  }
  ASSERT_EQ(sibling.size(), 2u);
  const std::string not_inner = "no background task with id " + inner_id;
  for (const std::string& step : sibling)
    EXPECT_NE(step.find(not_inner), std::string::npos) << step;

  for (const char* name : {"task.status", "task.result"}) {
    SCOPED_TRACE(name);
    // The reverse direction: the top level does not see the sub-agent's task but still sees its
    // own.
    EXPECT_EQ(top.find(name)->execute({{"task_id", inner_id}})->content, not_inner);
    EXPECT_TRUE(top.find(name)->execute({{"task_id", parked_id}})->success);
  }
}

}  // namespace
}  // namespace zorvi::agent
