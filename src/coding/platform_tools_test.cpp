/*
 * Drives both tools against a fake platform that records the requests it gets, then checks the
 * outcome text, the question put to the person and what was sent. For the access tool, the fixture
 * plays the session on a second thread, since the tool blocks until its question is answered.
 * Tests set the log and, where needed, the platform's replies first, then make the call, and read
 * the recorded question and requests after it.
 */
#include "coding/platform_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "coding/test_project.h"
#include "testkit/fake_platform.h"

namespace zorvi::coding {
namespace {

using testing::TestProject;
using testkit::FakePlatform;
using testkit::reply;
using testkit::reply_json;

// Spelled out again here instead of shared with the tool, so an accidental change of the wording
// fails a test.
const agent::ToolResult kNothingToWiden = agent::ToolOutcome::succeeded(
    "Nothing this session was refused needs a change to the policy; the refusal came from "
    "something else (a file permission, or a request the policy already allows).");

// What the person does with the access question.
enum class Person { Yes, No, Drop };

// Each test gets its own project folder, fake platform and recorded question, while the calls
// within one test share them.
class AccessToolTest : public ::testing::Test {
 protected:
  void write_log(const std::string& text) { p.write(".zorvi/denials.jsonl", text); }

  // Runs one call while a session answers the one question it may get.
  agent::ToolResult call_tool(Person person, nlohmann::json arguments = nlohmann::json::object()) {
    auto [events, inbox] = base::make_channel<RunEvent>();
    // A thread of its own is needed because execute() waits for the reply: on one thread the
    // question would never be answered. The receiving end moves into the thread, so it lives as
    // long as the session does.
    std::thread session([&, person, inbox = std::move(inbox)]() mutable {
      auto event = inbox.recv();
      // An empty receive means the tool went away without asking, and `question` is left as it
      // was.
      if (!event) return;
      auto& proposal = std::get<RunEvent::Proposal>(event->value);
      question = Question{proposal.question, proposal.label, proposal.details};
      // For Drop nothing is sent. The event is destroyed when the lambda returns, its reply end
      // with it, and that ends the tool's wait without an answer.
      if (person != Person::Drop) proposal.reply.send(person == Person::Yes);
    });
    // Declared outside the block because the result must outlive the tool, which has to be
    // destroyed before the join: while its sender lived, a session that got no question would wait
    // on.
    std::optional<agent::ToolResult> result;
    {
      // The tool holds the only sender: the session's receive ends when the tool is gone.
      AccessTool tool(platform.url(), "tok", p.project(), std::move(events));
      result = tool.execute(std::move(arguments));
    }
    // The session thread writes `question`, so tests may read it only after this join.
    session.join();
    return std::move(*result);
  }

  // Proposals are the PUT requests, and every access call also fetches the policy with a GET, so
  // counting all requests would not show whether something was proposed.
  std::vector<testkit::RecordedRequest> puts() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : platform.requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }

  TestProject p;
  FakePlatform platform;
  struct Question {
    std::string question;
    std::string label;
    std::vector<std::string> details;
  };
  // Not cleared between calls, so a check that it is empty covers all the calls made so far in the
  // test.
  std::optional<Question> question;
};

TEST_F(AccessToolTest, WithoutRefusalsNothingIsAsked) {
  // The argument is a string, not an object, and changes nothing: the tool ignores its arguments.
  EXPECT_EQ(call_tool(Person::Yes, "not an object"), kNothingToWiden);
  EXPECT_FALSE(question);
  // The one request is the policy fetch, which happens even with no log in the project.
  ASSERT_EQ(platform.requests().size(), 1U);
  EXPECT_EQ(platform.requests()[0].header("Authorization"), "Bearer tok");

  platform.server().on("GET", "/api/v1/me/sandbox-policy", reply(500, "boom"));
  EXPECT_EQ(
      call_tool(Person::Yes),
      agent::ToolOutcome::failed("the sandbox policy could not be read: Server error 500: boom"));
}

TEST_F(AccessToolTest, AsksAboutUncoveredRefusalsOnlyAndProposesTheMergedPolicy) {
  // The granted policy already covers the database address in the log below but allows no web
  // host, so just one of the two refused targets is new.
  platform.server().on(
      "GET", "/api/v1/me/sandbox-policy",
      reply_json(200, R"({"version":3,"policy":{"files":{"read":[],"write":["{workspace}"]},)"
                      R"("network":{"direct":["10.0.0.5:5432"],"http":[]},"process":)"
                      R"({"max_processes":64,"max_open_files":4096,"gpu":false}}})"));
  // Four lines that come down to one widening: the first is already granted, the second is not a
  // refusal and is skipped, and the last two are the same.
  write_log(
      "{\"kind\":\"connect\",\"address\":\"10.0.0.5:5432\"}\n"
      "not a refusal\n"
      "{\"kind\":\"web\",\"host\":\"api.test\",\"port\":443}\n"
      "{\"kind\":\"web\",\"host\":\"api.test\",\"port\":443}\n");
  EXPECT_EQ(call_tool(Person::Yes),
            agent::ToolOutcome::succeeded(
                "Granted: the policy is now version 4. It applies from the next session."));
  ASSERT_TRUE(question);
  EXPECT_EQ(question->question, "Ask for this access?");
  EXPECT_EQ(question->label, "Sandbox");
  EXPECT_EQ(question->details,
            (std::vector<std::string>{
                "any requests to api.test:443/ (for example: POST api.test:443/)"}));
  ASSERT_EQ(puts().size(), 1U);
  // The body is the merged policy itself, without the version wrapper the GET reply has. The old
  // direct grant and write folder are still in it, and the repeated refusal added one web entry.
  const auto body = nlohmann::json::parse(puts()[0].body);
  EXPECT_EQ(body["network"]["direct"], nlohmann::json::array({"10.0.0.5:5432"}));
  EXPECT_EQ(body["network"]["http"].size(), 1U);
  EXPECT_EQ(body["files"]["write"], nlohmann::json::array({"{workspace}"}));
}

TEST_F(AccessToolTest, ALogThatIsNotARegularFileInTheProjectCountsAsEmpty) {
  const std::filesystem::path log = p.project() / ".zorvi" / "denials.jsonl";
  // Holds a real refusal, so following the link to it would raise a question and fail the test.
  const auto outside = TestProject::write_at(
      p.outside() / "denials.jsonl", "{\"kind\":\"web\",\"host\":\"api.test\",\"port\":443}\n");
  // Opening a FIFO that has no writer normally blocks, and /dev/zero never ends, so a reader that
  // took them for plain files would hang here or read without end.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", log); }},
      {"a link out of the project", [&] { std::filesystem::create_symlink(outside, log); }},
  };
  std::filesystem::create_directories(log.parent_path());
  for (const auto& [name, make] : cases) {
    // Removes the link itself and not its target, so the outside file stays in place.
    std::filesystem::remove(log);
    make();
    EXPECT_EQ(call_tool(Person::Yes), kNothingToWiden) << name;
    EXPECT_FALSE(question) << name;
  }
  EXPECT_TRUE(puts().empty());
}

TEST_F(AccessToolTest, ANoOrNoAnswerSendsNothing) {
  write_log("{\"kind\":\"web\",\"host\":\"api.test\",\"port\":443}\n");
  const auto not_asked = agent::ToolOutcome::succeeded(
      "The person did not ask for this access; the policy is unchanged.");
  EXPECT_EQ(call_tool(Person::No), not_asked);
  EXPECT_EQ(call_tool(Person::Drop), not_asked);
  // A session that no longer takes events cannot be asked.
  auto [events, inbox] = base::make_channel<RunEvent>();
  { auto gone = std::move(inbox); }
  // Needs no session thread: with the receiving end gone the send fails, and the tool returns
  // before it would wait for an answer.
  EXPECT_EQ(AccessTool(platform.url(), "tok", p.project(), events).execute({}), not_asked);
  EXPECT_TRUE(puts().empty());
}

TEST_F(AccessToolTest, ReportsWhatBecameOfTheProposal) {
  write_log("{\"kind\":\"web\",\"host\":\"api.test\",\"port\":443}\n");
  struct Case {
    testkit::Reply answer;
    agent::ToolOutcome expected;
  };
  // Covers both accepted statuses and two failures. The last case shows that a 200 is not enough:
  // a status the client does not know is a decoding error. The proposal id and the negative
  // version are printed just as they arrive.
  const Case cases[] = {
      {reply_json(200, R"({"status":"awaiting_approval","proposal_id":"p-9 x","widenings":[]})"),
       agent::ToolOutcome::succeeded("Asked: an operator must approve it (proposal p-9 x). It "
                                     "applies from the next session after approval.")},
      {reply_json(200, R"({"status":"applied","version":-2})"),
       agent::ToolOutcome::succeeded(
           "Granted: the policy is now version -2. It applies from the next session.")},
      {reply(403, "operators only"),
       agent::ToolOutcome::failed(
           "the request could not be sent: Server error 403: operators only")},
      {reply_json(200, R"({"status":"rejected"})"),
       agent::ToolOutcome::failed("the request could not be sent: HTTP error: error decoding "
                                  "response body")},
  };
  // The log stays in place and every pass asks again, so each reply is met by a fresh proposal for
  // the same refusal.
  for (const auto& c : cases) {
    platform.server().on("PUT", "/api/v1/me/sandbox-policy", c.answer);
    EXPECT_EQ(call_tool(Person::Yes), c.expected);
  }
}

TEST(PromoteSubagentTool, PromotesOnBehalfOfTheAskingRun) {
  FakePlatform platform;
  PromoteSubagentTool tool(platform.url(), "tok", "run-1");
  // The id contains a space and a slash, which must be percent-encoded to stay within one path
  // segment: "sub 1/a" becomes "sub%201%2Fa".
  EXPECT_EQ(tool.execute({{"subagent_id", "sub 1/a"}}),
            agent::ToolOutcome::succeeded(
                "The subagent is on the person's bar now, as an agent of its own."));
  const auto id = base::Uuid::new_v4();
  {
    // While this scope object lives, calls on this thread count as coming from the delegated run,
    // so its id replaces "run-1" in the second request.
    auto scope = agent::delegation::scope(agent::DelegationContext{"sub", id, std::nullopt, 0});
    // Checks just that no ToolError came back; the recorded target below shows which run asked.
    EXPECT_TRUE(tool.execute({{"subagent_id", "s2"}}));
  }
  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/me/agents/bar/sub%201%2Fa/promote?by_run=run-1");
  EXPECT_EQ(requests[1].target, "/api/v1/me/agents/bar/s2/promote?by_run=" + id.to_string());
}

TEST(PromoteSubagentTool, ReportsFailures) {
  FakePlatform platform;
  PromoteSubagentTool tool(platform.url(), "tok", "run-1");
  // A value of the wrong type, a missing key and arguments that are no object all give the same
  // error, and none of them reaches the platform.
  for (const auto& args :
       {nlohmann::json{{"subagent_id", 5}}, nlohmann::json::object(), nlohmann::json("s1")}) {
    EXPECT_EQ(tool.execute(args), std::unexpected(agent::missing_parameter("subagent_id")));
  }
  EXPECT_TRUE(platform.requests().empty());

  platform.server().on("POST", testkit::PathMatch::prefix("/api/v1/me/agents/bar/"),
                       reply(404, "no such subagent"));
  EXPECT_EQ(tool.execute({{"subagent_id", "s1"}}),
            agent::ToolOutcome::failed(
                "The portal did not put it on the bar: Server error 404: no such subagent"));
  // A successful status with a body that is not a bar still has to count as a failure.
  platform.server().on("POST", testkit::PathMatch::prefix("/api/v1/me/agents/bar/"),
                       reply_json(200, R"({"not":"a bar"})"));
  EXPECT_FALSE(tool.execute({{"subagent_id", "s1"}})->success);
}

}  // namespace
}  // namespace zorvi::coding
