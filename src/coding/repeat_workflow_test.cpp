/*
 * Runs the repeat operations and the tool against a fake platform, comparing returned values and
 * texts and, where it matters, the recorded requests. The fixture loads a bar on which a-1 is this
 * session's agent and sets local time to UTC, so printed run times do not depend on the machine.
 * Tests replace single routes or the workflow list to reach a given case. Calls of the tool that
 * may ask a question need a second thread in the session's place, because the tool blocks until it
 * is answered.
 */
#include "coding/repeat_workflow.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "coding/repeat_schedule.h"
#include "coding/repeat_tool.h"
#include "testkit/fake_platform.h"
#include "testkit/scoped_env.h"

namespace zorvi::coding {
namespace {

using testkit::FakePlatform;
using testkit::RecordedRequest;
using testkit::reply;
using testkit::reply_json;

constexpr std::string_view kBarPath = "/api/v1/me/agents/bar";

// Agents of the bar: an ended one of this session, then two live ones of it, then another
// session's.
std::string bar_answer(std::optional<std::string> work = "fix the flaky test ") {
  // The default work ends in a space, so a save that trimmed it would send a different body. An
  // absent `work` becomes JSON null for every agent.
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  auto agent = [&](std::string id, std::string terminal, bool ended) {
    agents.push_back({{"id", id},
                      {"title", "Title of " + id},
                      {"work", work ? nlohmann::ordered_json(*work) : nlohmann::ordered_json()},
                      {"status", "idle"},
                      {"group", 0},
                      {"terminal", terminal},
                      {"ended", ended},
                      {"steps_done", 0},
                      {"steps_total", 0}});
  };
  // The order is what the tests rely on: a search that ignored `ended` would pick a-ended, and one
  // that took the last match would pick a-2.
  agent("a-ended", "t-1", true);
  agent("a-1", "t-1", false);
  agent("a-2", "t-1", false);
  agent("b-1", "t-2", false);
  return nlohmann::ordered_json{{"revision", 1}, {"agents", agents}}.dump();
}

// Local times of the texts are UTC in these tests.
class RepeatTest : public ::testing::Test {
 protected:
  // TZ is set by the member first; tzset then makes the C library read it.
  RepeatTest() : tz_("TZ", "UTC0") {
    tzset();
    platform.server().on("GET", std::string(kBarPath), reply_json(200, bar_answer()));
  }
  ~RepeatTest() override { tzset(); }

  // The zone here, Europe/Berlin, differs from the one in weekday_check, so a test can tell which
  // of the two was used.
  RepeatContext context(std::optional<std::string> terminal = "t-1") {
    return RepeatContext(platform.url(), "tok", "Europe/Berlin", std::move(terminal));
  }
  // Matches the path exactly as it was recorded, so an id with a space has to be asked for in its
  // encoded form.
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : platform.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // A check built by hand, so save tests need no check request. Its Asia/Tokyo belongs in the
  // confirmation sentence and must not turn up in the saved schedule.
  static ScheduleCheck weekday_check() {
    return {"0 9 * * 1-5", "every weekday at 09:00", "Asia/Tokyo", {"Mon 09:00"}};
  }

  // Declared before the platform, so TZ is in place before the fake is built.
  testkit::ScopedEnv tz_;
  FakePlatform platform;
};

TEST_F(RepeatTest, SessionAgentIsTheFirstLiveAgentOfThisTerminal) {
  auto agent = session_agent(context());
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(agent->id, "a-1");

  // No row of the bar has terminal t-9, so the bar is read and nothing matches.
  EXPECT_EQ(session_agent(context("t-9")).error(), kRepeatNoAgent);

  // Cleared so that the empty list below speaks only of the call without a terminal.
  platform.server().clear_requests();
  EXPECT_EQ(session_agent(context(std::nullopt)).error(), kRepeatNeedsTerminal);
  EXPECT_TRUE(platform.requests().empty());

  // A bare 404 gets a fixed sentence, while the 500 after it carries a message in its body, and
  // that message is the whole text.
  platform.server().on("GET", std::string(kBarPath), reply(404));
  EXPECT_EQ(session_agent(context()).error(), "the portal does not know that agent");
  platform.server().on("GET", std::string(kBarPath),
                       reply_json(500, R"({"error":{"message":"bar is down"}})"));
  EXPECT_EQ(session_agent(context()).error(), "bar is down");
}

TEST_F(RepeatTest, FindWorkflowTakesTheFirstMadeFromTheAgent) {
  // w-0 has no `from_agent` and must be passed over; w-1 and w-2 both name a-1, so only list order
  // decides between them.
  platform.set_workflows(R"([
    {"id":"w-0","title":"none","steps":[],"paused":false},
    {"id":"w-1","title":"first","from_agent":"a-1","steps":[],"paused":false},
    {"id":"w-2","title":"second","from_agent":"a-1","steps":[],"paused":true}])");
  auto found = find_workflow(context(), "a-1");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "w-1");
  // No match is a success holding nothing, not an error.
  EXPECT_EQ(find_workflow(context(), "a-2").value(), std::nullopt);
  EXPECT_EQ(require_workflow(context()).value().id, "w-1");

  // The one workflow now belongs to a-2. That agent shares the terminal, but a-1 is the session's
  // agent, so the workflow does not count.
  platform.set_workflows(R"([{"id":"w-1","title":"first","from_agent":"a-2","steps":[],)"
                         R"("paused":false}])");
  EXPECT_EQ(require_workflow(context()).error(), kRepeatNoWorkflow);
  platform.server().on("GET", "/api/v1/me/workflows", reply(404));
  EXPECT_EQ(find_workflow(context(), "a-1").error(), "the portal does not know that agent");
}

TEST_F(RepeatTest, CheckScheduleSendsTheRuleInTheContextsZone) {
  // The two times are 86400 seconds, one day, apart and print as Sun 09:00 and Mon 09:00. Sunday
  // is outside the rule 1-5, which shows that the times are taken from the answer and not worked
  // out from the rule.
  platform.set_check_next({FakePlatform::kWorkflowNextAt, FakePlatform::kWorkflowNextAt + 86400});
  // Outer spaces, capitals and the one-digit hour are all evened out: the wording becomes "every
  // weekday at 09:00".
  auto check = check_schedule(context(), " Every Weekday at 9:00 ");
  ASSERT_TRUE(check.has_value()) << check.error();
  EXPECT_EQ(
      *check,
      (ScheduleCheck{
          "0 9 * * 1-5", "every weekday at 09:00", "Europe/Berlin", {"Sun 09:00", "Mon 09:00"}}));
  const auto sent = requests_to("POST", "/api/v1/me/workflows/check");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"rule":"0 9 * * 1-5","zone":"Europe/Berlin"})");
  EXPECT_EQ(repeat_card_lines(*check),
            (std::vector<std::string>{
                "Repeat this agent's work as a workflow on a compute computer",
                "every weekday at 09:00 Europe/Berlin \u2014 next: Sun 09:00, Mon 09:00"}));

  // The zone and the times are the answer's; its rule is not used.
  platform.server().on("POST", "/api/v1/me/workflows/check",
                       reply_json(200, R"({"rule":"x","zone":"Asia/Tokyo","next":[]})"));
  // The answer's rule is "x", yet the check keeps "0 * * * *" from the phrase; an empty `next`
  // leaves the card line ending in a space.
  check = check_schedule(context(), "hourly");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(*check, (ScheduleCheck{"0 * * * *", "every hour", "Asia/Tokyo", {}}));
  EXPECT_EQ(repeat_card_lines(*check)[1], "every hour Asia/Tokyo \u2014 next: ");
}

TEST_F(RepeatTest, CheckScheduleFailures) {
  auto refused = check_schedule(context(), "every 2 hours");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("\"every 2 hours\" is not a time ZORVI can repeat on."));
  // The phrase is refused while it is being read, so not even the check request goes out.
  EXPECT_TRUE(platform.requests().empty());

  // Status 200 but no `next`: a body that cannot be decoded fails the check like any other client
  // error.
  platform.server().on("POST", "/api/v1/me/workflows/check",
                       reply_json(200, R"({"rule":"x","zone":"UTC"})"));
  auto undecodable = check_schedule(context(), "hourly");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error(), "HTTP error: error decoding response body");

  platform.server().on("POST", "/api/v1/me/workflows/check",
                       reply_json(422, R"({"error":{"message":"no such zone"}})"));
  EXPECT_EQ(check_schedule(context(), "hourly").error(), "no such zone");
}

TEST_F(RepeatTest, SaveCreatesAWorkflowFromTheAgentsWork) {
  // No workflow is stored for a-1, so the save takes the create path.
  auto saved = save_repeat(context(), weekday_check());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved,
            "Saved: \"Title of a-1\" runs every weekday at 09:00 (Asia/Tokyo) as a workflow on a "
            "compute computer; next Sun 09:00.");
  const auto created = requests_to("POST", "/api/v1/me/workflows");
  ASSERT_EQ(created.size(), 1u);
  // The context's zone is stored, not the zone of the check's answer; the work as the bar has it.
  EXPECT_EQ(created[0].body,
            R"({"title":"Title of a-1","steps":[{"instruction":"fix the flaky test ",)"
            R"("workspace":"default","model":null,"mode":"manual"}],)"
            R"("schedule":{"rule":"0 9 * * 1-5","zone":"Europe/Berlin"},"from_agent":"a-1"})");
  EXPECT_EQ(created[0].header("Content-Type"), "application/json");
}

TEST_F(RepeatTest, SaveUpdatesTheExistingWorkflowKeepingItsTitleAndSteps) {
  // The id holds a space, which must appear as %20 in the request path. The first step has no
  // workspace or mode and the second has both, so the body shows defaults filled in beside values
  // kept.
  platform.set_workflows(R"([{"id":"w 1","title":"Nightly","from_agent":"a-1","paused":false,)"
                         R"("steps":[{"instruction":"old work","model":"zorvi-large"},)"
                         R"({"instruction":"two","workspace":"ws","model":null,"mode":"auto"}]}])");
  auto saved = save_repeat(context(), weekday_check());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The fake keeps the stored workflow's missing next_at: nothing is scheduled yet.
  EXPECT_EQ(*saved,
            "Saved: \"Nightly\" runs every weekday at 09:00 (Asia/Tokyo) as a workflow on a "
            "compute computer; next not scheduled.");
  EXPECT_TRUE(requests_to("POST", "/api/v1/me/workflows").empty());
  const auto replaced = requests_to("PUT", "/api/v1/me/workflows/w%201");
  ASSERT_EQ(replaced.size(), 1u);
  // Title and steps are the stored ones, not "Title of a-1" and the agent's current work; the
  // replacement carries the whole definition, not just the schedule.
  EXPECT_EQ(replaced[0].body,
            R"({"title":"Nightly","steps":[)"
            R"({"instruction":"old work","workspace":"default","model":"zorvi-large",)"
            R"("mode":"manual"},)"
            R"({"instruction":"two","workspace":"ws","model":null,"mode":"auto"}],)"
            R"("schedule":{"rule":"0 9 * * 1-5","zone":"Europe/Berlin"},"from_agent":"a-1"})");
}

TEST_F(RepeatTest, SaveRefusals) {
  // Absent, empty and white space only all count as no work; U+3000 is the ideographic space, so
  // the blank test has to know more than ASCII.
  for (std::optional<std::string> work :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \u3000\n")}) {
    platform.server().on("GET", std::string(kBarPath), reply_json(200, bar_answer(work)));
    EXPECT_EQ(save_repeat(context(), weekday_check()).error(), kRepeatNoWork);
  }
  // The bar still answers with blank work here, but the missing terminal is refused before the bar
  // is read.
  EXPECT_EQ(save_repeat(context(std::nullopt), weekday_check()).error(), kRepeatNeedsTerminal);
  EXPECT_TRUE(requests_to("POST", "/api/v1/me/workflows").empty());

  // The bar needs real work again, otherwise the save would stop before the POST whose refusal is
  // tested.
  platform.server().on("GET", std::string(kBarPath), reply_json(200, bar_answer()));
  platform.server().on("POST", "/api/v1/me/workflows",
                       reply_json(403, R"({"error":{"message":"workflows are off"}})"));
  EXPECT_EQ(save_repeat(context(), weekday_check()).error(), "workflows are off");
}

// What the person does with the question.
enum class ProposalAnswer { Yes, No, Drop };

// `question` stays empty when the tool refused before asking.
struct ToolCall {
  agent::ToolResult result;
  std::optional<RunEvent::Proposal> question;  // its reply end moved out
};

// One call of the tool while a session answers the one question it may get.
ToolCall call_tool(const std::shared_ptr<const RepeatContext>& context, ProposalAnswer person,
                   nlohmann::json arguments) {
  auto [events, inbox] = base::make_channel<RunEvent>();
  std::optional<RunEvent::Proposal> asked;
  // The thread owns the inbox and writes `asked` through a reference, so `asked` may be read only
  // after the join.
  std::thread session([&, person, inbox = std::move(inbox)]() mutable {
    auto event = inbox.recv();
    // No event arrives when the tool finishes without asking and its sender is gone.
    if (!event) return;
    auto& proposal = std::get<RunEvent::Proposal>(event->value);
    // The reply end is taken out before the proposal is stored. For Drop it is destroyed unused
    // when the thread's function ends, which wakes the waiting tool without an answer.
    auto reply = std::move(proposal.reply);
    asked = std::move(proposal);
    if (person != ProposalAnswer::Drop) reply.send(person == ProposalAnswer::Yes);
  });
  std::optional<agent::ToolResult> result;
  {
    // The inner scope destroys the tool, and its sender with it, before the join. Otherwise a call
    // that never asks would leave the thread waiting in recv and the join would hang.
    RepeatTool tool(context, std::move(events));
    result = tool.execute(std::move(arguments));
  }
  session.join();
  return {std::move(*result), std::move(asked)};
}

TEST_F(RepeatTest, ToolSavesOnlyOnYes) {
  platform.set_check_next({FakePlatform::kWorkflowNextAt});
  auto shared = std::make_shared<const RepeatContext>(platform.url(), "tok", "UTC",
                                                      std::optional<std::string>("t-1"));

  auto no = call_tool(shared, ProposalAnswer::No, {{"when", "every weekday at 9:00"}});
  ASSERT_TRUE(no.result.has_value());
  EXPECT_EQ(*no.result, agent::ToolOutcome::succeeded(std::string(kRepeatNotSaved)));
  ASSERT_TRUE(no.question.has_value());
  EXPECT_EQ(no.question->question, "Save this repeat?");
  EXPECT_EQ(no.question->label, "Repeat");
  EXPECT_EQ(
      no.question->details,
      (std::vector<std::string>{"Repeat this agent's work as a workflow on a compute computer",
                                "every weekday at 09:00 UTC \u2014 next: Sun 09:00"}));
  auto dropped = call_tool(shared, ProposalAnswer::Drop, {{"when", "hourly"}});
  EXPECT_EQ(*dropped.result, agent::ToolOutcome::succeeded(std::string(kRepeatNotSaved)));
  // Covers both calls above: neither a no nor a dropped question reaches the create request.
  EXPECT_TRUE(requests_to("POST", "/api/v1/me/workflows").empty());

  auto yes = call_tool(shared, ProposalAnswer::Yes, {{"when", "every weekday at 9:00"}});
  EXPECT_EQ(*yes.result,
            agent::ToolOutcome::succeeded(
                "Saved: \"Title of a-1\" runs every weekday at 09:00 (UTC) as a workflow on a "
                "compute computer; next Sun 09:00."));
  // Exactly one, so the two refused offers left nothing behind and the yes saved once.
  EXPECT_EQ(requests_to("POST", "/api/v1/me/workflows").size(), 1u);
}

TEST_F(RepeatTest, ToolReportsFailuresWithTheirOwnText) {
  auto shared = std::make_shared<const RepeatContext>(platform.url(), "tok", "UTC", std::nullopt);

  // No `when`: the empty phrase, refused without a question.
  for (nlohmann::json arguments :
       {nlohmann::json::object(), nlohmann::json{{"when", 9}}, nlohmann::json::array()}) {
    // The person would say yes, so a failure here can only come from the phrase. An empty object,
    // a number and an array all end as the same empty phrase.
    auto refused = call_tool(shared, ProposalAnswer::Yes, arguments);
    EXPECT_EQ(*refused.result, agent::ToolOutcome::failed(schedule_to_cron("").error()));
    EXPECT_FALSE(refused.question.has_value());
  }

  // Not on the Terminal page: asked all the same, refused after the yes.
  auto yes = call_tool(shared, ProposalAnswer::Yes, {{"when", "daily at noon"}});
  EXPECT_TRUE(yes.question.has_value());
  EXPECT_EQ(*yes.result, agent::ToolOutcome::failed(std::string(kRepeatNeedsTerminal)));

  // The session's channel is closed: as for a no.
  auto [events, inbox] = base::make_channel<RunEvent>();
  { auto gone = std::move(inbox); }
  // The sender is still open but its receiver was destroyed above, so the send fails at once. The
  // tool returns before it would wait, and no second thread is needed.
  RepeatTool tool(shared, events);
  EXPECT_EQ(*tool.execute({{"when", "hourly"}}),
            agent::ToolOutcome::succeeded(std::string(kRepeatNotSaved)));
  EXPECT_TRUE(requests_to("POST", "/api/v1/me/workflows").empty());
}

TEST(RepeatToolDefinition, OffersOneTextParameter) {
  // Only the definition is read, so neither the address nor the channel, whose receiver is gone
  // after this statement, is used.
  RepeatTool tool(
      std::make_shared<const RepeatContext>("http://127.0.0.1:9", "tok", "UTC", std::nullopt),
      base::make_channel<RunEvent>().first);
  EXPECT_EQ(tool.name(), "repeat.propose");
  EXPECT_FALSE(tool.is_read_only());
  const auto schema = tool.parameters();
  EXPECT_EQ(schema["required"], nlohmann::json::array({"when"}));
  EXPECT_EQ(schema["properties"]["when"]["type"], "string");
  EXPECT_EQ(schema["properties"]["when"]["description"],
            "When it repeats: " + std::string(kScheduleExamples));
}

}  // namespace
}  // namespace zorvi::coding
