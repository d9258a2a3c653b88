/*
 * Checks the platform client's operations both as bytes on the wire and as decoded results. A
 * table of expected requests runs against a server with fixed answers, and invalid names and plan
 * steps must fail with no request sent. Longer scenarios use a platform that keeps state between
 * calls, such as issued tokens and the budget, so the order of their steps matters. The model
 * calls are also tried, whole and streamed, behind a server that drops kept-alive connections.
 * Each test builds its own server, so nothing carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/percent.h"
#include "platform/http_client.h"
#include "testkit/dropping_server.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::platform {
namespace {

using testkit::DroppingServer;
using testkit::FakePlatform;
using testkit::FakeServer;
using testkit::KeptAliveEnd;
using testkit::RecordedRequest;
using testkit::Reply;

// A small answer that decodes as a bar. The tests that use it look at the request or the error,
// not at these values.
constexpr std::string_view kBar = R"({"revision":4,"agents":[]})";
// The id holds a space, as the one in the replace_workflow case does. The step names only its
// instruction, so decoding must accept a step without the other members.
constexpr std::string_view kWorkflow =
    R"({"id":"w 1","title":"Nightly","steps":[{"instruction":"test"}],"paused":true})";

// One operation as it must reach the server.
struct Wire {
  std::string name;
  std::function<bool(const HttpClient&)> call;  // true when the operation succeeded
  // Served for whatever path is asked, so a wrong path shows up in the comparison of `target` and
  // not as a failed call.
  Reply answer;
  std::string method;
  // The path as sent, still percent-encoded, with its query.
  std::string target;
  std::optional<std::string> body;  // none: no body at all
};

// Reports the error's text and cause at once, because the table's calls hand back only a bool and
// the loop could no longer say why one failed. It reads no value, so it also takes
// ClientResult<void>.
template <class T>
bool ok(const ClientResult<T>& result) {
  if (!result) ADD_FAILURE() << result.error().display() << " / " << result.error().cause();
  return result.has_value();
}

// One entry for each request shape. An operation appears more than once where an argument changes
// the path, the query or the body, as with delete_model with and without a version. To cover a new
// operation, add its call, an answer it can decode, and the exact method, target and body.
std::vector<Wire> wire_cases() {
  const auto json = [](std::string_view text) { return testkit::reply_json(200, text); };
  records::NewWorkflow workflow{.title = "Nightly",
                                .steps = {{.instruction = "test", .model = std::nullopt}},
                                .schedule = std::nullopt,
                                .from_agent = std::nullopt};
  // A default policy serves as answer and as expected body through its own `to_json`, so these
  // cases check how it is carried and not how it is written.
  const sandbox::Policy policy;
  // The body is compared as text, so member order counts. "workspace" and "mode" are not set in
  // the workflow above: they come from the record's defaults, and the unset optionals appear as
  // null.
  const std::string workflow_body =
      R"({"title":"Nightly","steps":[{"instruction":"test","workspace":"default","model":null,)"
      R"("mode":"manual"}],"schedule":null,"from_agent":null})";
  return {
      {"catalog", [](const HttpClient& c) { return ok(c.catalog()); }, json(R"({"models":[]})"),
       "GET", "/api/v1/catalog", std::nullopt},
      {"read_media",
       [](const HttpClient& c) {
         // The first byte, 0x89, is not valid UTF-8, so the case shows that raw bytes pass through
         // base64 unharmed. The hex escape ends at "P", which is no hex digit.
         return ok(c.read_media("a b.png", "image/png", std::string("\x89PNG", 4)));
       },
       json(R"({"text":"a cat","model":"eye","how":"seen"})"), "POST", "/api/v1/me/media/read",
       R"({"name":"a b.png","content_type":"image/png","data_base64":"iVBORw=="})"},
      {"agent_bar", [](const HttpClient& c) { return ok(c.agent_bar()); }, json(kBar), "GET",
       "/api/v1/me/agents/bar", std::nullopt},
      {"agent_bar_action pause",
       [](const HttpClient& c) { return ok(c.agent_bar_action("a b/c", BarAction::Pause)); },
       json(kBar), "POST", "/api/v1/me/agents/bar/a%20b%2Fc/pause", ""},
      {"agent_bar_action reopen",
       [](const HttpClient& c) { return ok(c.agent_bar_action("x", BarAction::Reopen)); },
       json(kBar), "POST", "/api/v1/me/agents/bar/x/reopen", ""},
      {"promote", [](const HttpClient& c) { return ok(c.promote_bar_agent("a/1", std::nullopt)); },
       json(kBar), "POST", "/api/v1/me/agents/bar/a%2F1/promote", ""},
      {"promote by run", [](const HttpClient& c) { return ok(c.promote_bar_agent("a", "r&1=2")); },
       json(kBar), "POST", "/api/v1/me/agents/bar/a/promote?by_run=r%261%3D2", ""},
      {"bar_work", [](const HttpClient& c) { return ok(c.bar_work("fix \"the\" build")); },
       json(kBar), "POST", "/api/v1/me/agents/bar/work", R"({"text":"fix \"the\" build"})"},
      {"bar_plan",
       [](const HttpClient& c) {
         // `terminal` and `finished` stay unset and must be missing from the expected body, while
         // `parent` is set and must be there.
         return ok(c.bar_plan({.run_key = "r",
                               .goal = "g",
                               .steps = {{"2.1", "read", records::StepStatus::Active}},
                               .parent = "p"}));
       },
       json(kBar), "POST", "/api/v1/me/agents/bar/plan",
       R"({"run_key":"r","goal":"g","steps":[{"key":"2.1","label":"read","status":"active"}],)"
       R"("parent":"p"})"},
      {"bar_order",
       [](const HttpClient& c) {
         // A negative group must keep its sign, and the slash in "a/1" must stay unescaped, since
         // the id is in the body and not in the path.
         return ok(c.bar_order({-3, {"b", "a/1"}}));
       },
       json(kBar), "PUT", "/api/v1/me/agents/bar/order", R"({"group":-3,"ids":["b","a/1"]})"},
      {"rename_bar_agent", [](const HttpClient& c) { return ok(c.rename_bar_agent("a b", "New")); },
       json(kBar), "PATCH", "/api/v1/me/agents/bar/a%20b", R"({"title":"New"})"},
      {"send_bar_agent", [](const HttpClient& c) { return ok(c.send_bar_agent("w/1", "a?2")); },
       json(kBar), "POST", "/api/v1/me/agents/bar/w%2F1/send/a%3F2", ""},
      {"sandbox_policy", [](const HttpClient& c) { return ok(c.sandbox_policy()); },
       json(R"({"version":2,"policy":)" + policy.to_json() + "}"), "GET",
       "/api/v1/me/sandbox-policy", std::nullopt},
      {"sandbox_policy_history", [](const HttpClient& c) { return ok(c.sandbox_policy_history()); },
       json(R"([{"version":1,"policy":)" + policy.to_json() + "}]"), "GET",
       "/api/v1/me/sandbox-policy/history", std::nullopt},
      {"policy_proposals", [](const HttpClient& c) { return ok(c.policy_proposals()); }, json("[]"),
       "GET", "/api/v1/admin/sandbox-policy/proposals", std::nullopt},
      {"propose_sandbox_policy",
       [policy](const HttpClient& c) { return ok(c.propose_sandbox_policy(policy)); },
       json(R"({"status":"applied","version":3})"), "PUT", "/api/v1/me/sandbox-policy",
       policy.to_json()},
      {"decide_policy_proposal",
       [](const HttpClient& c) { return ok(c.decide_policy_proposal("p/7", false)); },
       json(R"({"approved":false})"), "POST", "/api/v1/admin/sandbox-policy/proposals/p%2F7",
       R"({"approve":false})"},
      {"list_workflows", [](const HttpClient& c) { return ok(c.list_workflows()); },
       json("[" + std::string(kWorkflow) + "]"), "GET", "/api/v1/me/workflows", std::nullopt},
      {"create_workflow",
       [workflow](const HttpClient& c) { return ok(c.create_workflow(workflow)); }, json(kWorkflow),
       "POST", "/api/v1/me/workflows", workflow_body},
      {"replace_workflow",
       [workflow](const HttpClient& c) { return ok(c.replace_workflow("w 1", workflow)); },
       json(kWorkflow), "PUT", "/api/v1/me/workflows/w%201", workflow_body},
      {"pause_workflow", [](const HttpClient& c) { return ok(c.pause_workflow("w", true)); },
       json(kWorkflow), "POST", "/api/v1/me/workflows/w/pause", R"({"paused":true})"},
      {"resume_workflow", [](const HttpClient& c) { return ok(c.pause_workflow("w", false)); },
       json(kWorkflow), "POST", "/api/v1/me/workflows/w/pause", R"({"paused":false})"},
      {"run_workflow", [](const HttpClient& c) { return ok(c.run_workflow("w")); },
       testkit::reply(200, "not read"), "POST", "/api/v1/me/workflows/w/run", ""},
      {"delete_workflow", [](const HttpClient& c) { return ok(c.delete_workflow("w")); },
       Reply(204), "DELETE", "/api/v1/me/workflows/w", "null"},
      {"check_schedule",
       [](const HttpClient& c) {
         // The same rule and zone are in the answer, which adds the `next` times that the decoder
         // reads.
         return ok(c.check_schedule({.rule = "0 9 * * 1-5", .zone = "Europe/Oslo"}));
       },
       json(R"({"rule":"0 9 * * 1-5","zone":"Europe/Oslo","next":[1800000000]})"), "POST",
       "/api/v1/me/workflows/check", R"({"rule":"0 9 * * 1-5","zone":"Europe/Oslo"})"},
      {"feedback",
       [](const HttpClient& c) {
         // `key` is not given, so "helpfulness" in the body comes from the struct's default. The
         // score must keep its decimal point: 1.0, not 1.
         return ok(c.feedback({.run_id = "r1", .score = 1.0, .comment = "good"}));
       },
       json(R"({"feedback_id":"f1"})"), "POST", "/api/v1/feedback",
       R"({"run_id":"r1","key":"helpfulness","score":1.0,"comment":"good"})"},
      {"feedback without score",
       [](const HttpClient& c) { return ok(c.feedback({.run_id = "r1"})); },
       json(R"({"feedback_id":"f1"})"), "POST", "/api/v1/feedback",
       R"({"run_id":"r1","key":"helpfulness"})"},
      {"set_budget",
       [](const HttpClient& c) {
         // The amount stays a string from the argument to the body, so "12.50" keeps its last
         // zero, which a number would lose.
         return ok(
             c.set_budget(records::BudgetSetting::from_arguments("12.50", "USD", true, false)));
       },
       json(R"({"monthly_budget":"12.50","currency":"USD","hard_cap":true})"), "PUT",
       "/api/v1/me/budget", R"({"monthly_budget":"12.50","currency":"USD","hard_cap":true})"},
      {"agent_token", [](const HttpClient& c) { return ok(c.agent_token()); },
       json(R"({"token":"m"})"), "POST", "/api/v1/me/agent-token", "{}"},
      {"create_token", [](const HttpClient& c) { return ok(c.create_token("my \"laptop\"")); },
       json(R"({"id":"t1","name":"n","secret":"s"})"), "POST", "/api/v1/me/tokens",
       R"({"name":"my \"laptop\""})"},
      {"revoke_token 204", [](const HttpClient& c) { return ok(c.revoke_token("t/1")); },
       Reply(204), "DELETE", "/api/v1/me/tokens/t%2F1", std::nullopt},
      {"revoke_token 200", [](const HttpClient& c) { return ok(c.revoke_token("t1")); },
       testkit::reply(200, "anything"), "DELETE", "/api/v1/me/tokens/t1", std::nullopt},
      {"placements", [](const HttpClient& c) { return ok(c.placements()); }, json("[]"), "GET",
       "/api/v1/admin/models/placements", std::nullopt},
      {"admin_models", [](const HttpClient& c) { return ok(c.admin_models()); }, json(R"({"a":1})"),
       "GET", "/api/v1/admin/models", std::nullopt},
      {"delete_model",
       [](const HttpClient& c) { return ok(c.delete_model("m", false, std::nullopt)); },
       json(R"({"retired":1})"), "DELETE", "/api/v1/admin/models/m?purge=false", std::nullopt},
      {"delete_model version",
       [](const HttpClient& c) { return ok(c.delete_model("m", false, "1.0")); }, json("[]"),
       "DELETE", "/api/v1/admin/models/m?purge=false&version=1.0", std::nullopt},
      {"delete_model purge",
       [](const HttpClient& c) { return ok(c.delete_model("team/big model", true, "2026-03-02")); },
       json("{}"), "DELETE",
       "/api/v1/admin/models/team%2Fbig%20model?purge=true&version=2026-03-02", std::nullopt},
      {"register_model_version",
       [](const HttpClient& c) {
         // A braced list of pairs that each begin with a string becomes a JSON object in this
         // library, and the ordered type keeps the members as listed.
         return ok(c.register_model_version(
             nlohmann::ordered_json{{"model_name", "m"}, {"version", "2026-03-02"}}));
       },
       json("{}"), "POST", "/api/v1/admin/models", R"({"model_name":"m","version":"2026-03-02"})"},
      {"want_placement",
       [](const HttpClient& c) { return ok(c.want_placement("qwen", "ws-01/chat", "2026-03-02")); },
       json("{}"), "POST", "/api/v1/admin/models/placements/want",
       R"({"model":"qwen","slot":"ws-01/chat","version":"2026-03-02"})"},
      {"predict path",
       [](const HttpClient& c) { return ok(c.predict("team/big model", "hi", std::nullopt)); },
       json(R"({"output":"o","model_id":"m","model_version":"1","processing_time_ms":5,)"
            R"("tokens_generated":1,"confidence":0.5,"finish_reason":"stop","cached":false,)"
            R"("request_id":"r"})"),
       "POST", "/api/v1/models/team%2Fbig%20model/predict",
       R"({"input":"hi","stream":false,"cache":false})"},
  };
}

// Runs the table through one client and one server and compares each request with its entry.
// `EXPECT_` checks let the remaining cases run after a mismatch; the request count is an `ASSERT_`
// because the code after it takes the first request.
TEST(PlatformOperations, EachRequestReachesTheServerAsSpecified) {
  FakeServer server;
  const HttpClient client(server.url(), "zorvi_pat_k");
  for (Wire& c : wire_cases()) {
    // Without this the earlier cases' requests would still be listed, and the count of 1 below
    // would fail from the second case on.
    server.clear_requests();
    // The answer differs from case to case, so it is set again before each call.
    server.on("*", testkit::PathMatch::prefix("/"), c.answer);
    EXPECT_TRUE(c.call(client)) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const RecordedRequest& got = requests.front();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.target, c.target) << c.name;
    // The key must go out under the "ApiKey" scheme, with its text unchanged.
    EXPECT_EQ(got.header("Authorization"), "ApiKey zorvi_pat_k") << c.name;
    // An expected body of "" and none at all are checked alike: nothing may arrive and there must
    // be no Content-Type. A body with content must match to the byte and be labelled as JSON.
    if (c.body && !c.body->empty()) {
      EXPECT_EQ(got.body, *c.body) << c.name;
      EXPECT_EQ(got.header("Content-Type"), "application/json") << c.name;
    } else {
      EXPECT_EQ(got.body, "") << c.name;
      EXPECT_FALSE(got.has_header("Content-Type")) << c.name;
    }
  }
}

// An empty segment names the collection above it and curl removes dot segments: every operation
// that puts a name into its path refuses such a name before anything is sent, wherever it came
// from.
TEST(PlatformOperations, ANameThatIsNoPathSegmentFailsTheRequestUnsent) {
  FakeServer server;
  // The server would answer whatever came, so a request that slipped out would be received and
  // counted at the end.
  server.on("*", testkit::PathMatch::prefix("/"), testkit::reply_json(200, kBar));
  const HttpClient client(server.url(), "zorvi_pat_k");
  const records::NewWorkflow workflow{
      .title = "t", .steps = {}, .schedule = std::nullopt, .from_agent = std::nullopt};
  // The operations return results of different types. This reduces each one to its error, or to
  // nothing on success, so that they fit one signature in the list below.
  const auto error_of = [](const auto& result) -> std::optional<ClientError> {
    if (result) return std::nullopt;
    return result.error();
  };
  using Call = std::function<std::optional<ClientError>(std::string_view)>;
  // One entry for each argument that becomes a path segment, which is why send_bar_agent is listed
  // twice. An operation that puts a new name into its path belongs here too.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"agent_bar_action",
       [&](auto n) { return error_of(client.agent_bar_action(n, BarAction::End)); }},
      {"promote_bar_agent", [&](auto n) { return error_of(client.promote_bar_agent(n, "r")); }},
      {"rename_bar_agent", [&](auto n) { return error_of(client.rename_bar_agent(n, "t")); }},
      {"send_bar_agent from", [&](auto n) { return error_of(client.send_bar_agent(n, "a")); }},
      {"send_bar_agent to", [&](auto n) { return error_of(client.send_bar_agent("w", n)); }},
      {"decide_policy_proposal",
       [&](auto n) { return error_of(client.decide_policy_proposal(n, true)); }},
      {"replace_workflow", [&](auto n) { return error_of(client.replace_workflow(n, workflow)); }},
      {"pause_workflow", [&](auto n) { return error_of(client.pause_workflow(n, true)); }},
      {"run_workflow", [&](auto n) { return error_of(client.run_workflow(n)); }},
      {"delete_workflow", [&](auto n) { return error_of(client.delete_workflow(n)); }},
      {"predict", [&](auto n) { return error_of(client.predict(n, "hi", std::nullopt)); }},
      {"predict_stream",
       [&](auto n) { return error_of(client.predict_stream(n, "hi", std::nullopt)); }},
      {"revoke_token", [&](auto n) { return error_of(client.revoke_token(n)); }},
      {"delete_model", [&](auto n) { return error_of(client.delete_model(n, false, "1")); }},
  };
  for (const std::string name : {"", ".", ".."}) {
    // The expected message is taken from the encoder itself, so the check is that its refusal
    // reaches the caller unchanged, whatever its wording.
    const std::string refused = base::text::encode_path_segment(name).error();
    for (const auto& [what, call] : calls) {
      const std::optional<ClientError> error = call(name);
      // Stops the test if a call succeeded, because the next line reads the error.
      ASSERT_TRUE(error.has_value()) << what << " '" << name << "'";
      EXPECT_EQ(*error, ClientError::other(refused)) << what << ": " << error->display();
    }
  }
  // Covers the whole run: 14 calls with 3 names each, 42 in all, and not one request.
  EXPECT_EQ(server.request_count(), 0u);
}

// Walks one account through its reads and changes. The steps build on each other: the budget is
// read, changed and read again, and the token must be created before it can be listed and revoked.
TEST(PlatformOperations, AccountModelsUsageBudgetAndTokensAgainstTheFakePlatform) {
  FakePlatform platform;
  // From here on the platform refuses other tokens, which the second client at the end relies on.
  platform.require_token("secret-token");
  const HttpClient client(platform.url(), "secret-token");

  const auto me = client.me();
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->name, "Ada Lovelace");
  EXPECT_EQ(me->permissions, (std::vector<std::string>{"models:use", "budget:read"}));

  const auto running = client.running_models();
  ASSERT_TRUE(running);
  // The size is asserted first because the next lines index the second model.
  ASSERT_EQ(running->size(), 2u);
  EXPECT_EQ((*running)[1].id, "zorvi-large");
  EXPECT_EQ((*running)[1].workers, 3u);
  // Compares the whole result with the text, so a failed call is a mismatch too.
  EXPECT_EQ(client.default_model(), "zorvi-small");

  const auto usage = client.usage();
  ASSERT_TRUE(usage);
  // Amounts are compared as text: "12.50" must arrive with both decimals.
  EXPECT_EQ(usage->accumulated, "12.50");
  ASSERT_EQ(usage->by_node.size(), 1u);
  EXPECT_EQ(usage->by_node[0].cost_usd, "12.50");

  EXPECT_EQ(client.budget()->monthly_budget, "100.00");
  // With no amount given, the changed budget must come back without a monthly limit, although it
  // was "100.00" before.
  const auto changed =
      client.set_budget(records::BudgetSetting::from_arguments(std::nullopt, "EUR", true, true));
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->monthly_budget);
  EXPECT_TRUE(changed->hard_cap);
  // A fresh read, to show that the platform kept the change and did not merely echo it in the
  // answer to the PUT.
  EXPECT_EQ(client.budget()->currency, "EUR");
  const auto overview = client.budget_overview();
  ASSERT_TRUE(overview) << overview.error().cause();
  // `at` throws on an empty list, where `[0]` would be undefined behaviour.
  EXPECT_EQ(overview->tile.rows.at(0).spent_mtd, "$12.40");

  const auto issued = client.create_token("laptop");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->name, "laptop");
  const auto listed = client.tokens();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, issued->id);
  EXPECT_TRUE(client.revoke_token(issued->id));
  EXPECT_TRUE(client.tokens()->empty());
  // The token is already gone, so the same call must now fail, with the server's status and its
  // text both in the message.
  const auto twice = client.revoke_token(issued->id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Server error 404: no such token");

  // Only the prefix is checked; what follows it is up to the platform.
  EXPECT_TRUE(client.agent_token()->token.starts_with("minted-"));

  // A second client on the same platform, so the token alone makes the difference between success
  // and 401.
  const HttpClient stranger(platform.url(), "wrong");
  const auto refused = stranger.me();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 401);
}

// The answer lists a running model but names no default. default_model must fail with its own
// message and must not fall back to "m".
TEST(PlatformOperations, DefaultModelNeedsTheAnswersDefault) {
  FakePlatform platform;
  // Set on the server inside the platform, where it takes the place of the usual answer for this
  // path.
  platform.server().on("GET", "/api/v1/me/models",
                       testkit::reply_json(200, R"({"models":[{"id":"m","workers":1}]})"));
  const HttpClient client(platform.url(), std::nullopt);
  const auto model = client.default_model();
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind(), ClientError::Kind::Other);
  EXPECT_EQ(model.error().display(),
            "no model is running right now — start one, or name it with --model");
  // The same answer is still good for running_models: the missing default is no decoding error.
  EXPECT_EQ(client.running_models()->size(), 1u);
}

// Follows one client through four answers: a signal with a state, one without, a refusal, and a
// success whose body is incomplete. The later routes replace the scripted replies, so the order of
// the parts matters.
TEST(PlatformPredict, WholeAnswerWithTheBudgetSignal) {
  FakePlatform platform;
  // The replies are handed out in order, one to each model call, so the second text shows up in
  // the second call.
  platform.script({"Hello there", "Second reply"});
  platform.budget_headers("warn", "0.8");
  const HttpClient client(platform.url(), std::nullopt);

  // Only the temperature is set, so that the body below shows what becomes of the other
  // parameters.
  const auto first =
      client.predict("zorvi-small", "<|user|>hi", PredictParameters{.temperature = 0.7f});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->response.output, "Hello there");
  EXPECT_EQ(first->response.tokens_generated, 2u);
  ASSERT_TRUE(first->budget);
  // The fraction 0.8 is shown as a percentage, 80%, next to the state "warn".
  EXPECT_EQ(first->budget->message(), "warning: budget warn — 80% of this month's cap is spent");
  // 0.7f is a float and is widened to double before it is written, hence 0.699999988079071 and not
  // 0.7. Once parameters are given, the unset ones are written as null; with no parameters the
  // whole member is left out.
  EXPECT_EQ(platform.requests().back().body,
            R"({"input":"<|user|>hi","parameters":{"max_tokens":null,)"
            R"("temperature":0.699999988079071,"top_k":null,"top_p":null},)"
            R"("stream":false,"cache":false})");

  // A fraction without a state is no signal, so `budget` must be empty even though one of the two
  // headers is there.
  platform.budget_headers(std::nullopt, "0.5");
  const auto second = client.predict("zorvi-small", "again", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->response.output, "Second reply");
  EXPECT_FALSE(second->budget);

  // The refusal carries budget headers as well, but an error status ends `predict` before it reads
  // them: the caller gets the status and the body's text as an error.
  platform.server().on("POST", testkit::PathMatch::prefix("/api/v1/models/"),
                       testkit::reply(402, "budget exhausted")
                           .header("x-zorvi-budget-state", "over")
                           .header("x-zorvi-budget-fraction", "1.2"));
  const auto capped = client.predict("zorvi-small", "more", std::nullopt);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().display(), "Server error 402: budget exhausted");

  // Valid JSON with status 200 still fails if required members are missing. The displayed text
  // stays general, and the cause names the first one, `model_id`.
  platform.server().on("POST", testkit::PathMatch::prefix("/api/v1/models/"),
                       testkit::reply_json(200, R"({"output":"no other fields"})"));
  const auto partial = client.predict("zorvi-small", "x", std::nullopt);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().display(), "HTTP error: error decoding response body");
  EXPECT_NE(partial.error().cause().find("missing field `model_id`"), std::string::npos);
}

// The response comes back with its headers readable and its body still to be read, so the budget
// is checked first and the text is then put together event by event.
TEST(PlatformPredict, StreamedAnswerArrivesAsEvents) {
  FakePlatform platform;
  platform.script({"Hello streamed world"});
  platform.budget_headers("over", std::nullopt);
  const HttpClient client(platform.url(), std::nullopt);
  auto response = client.predict_stream("zorvi-small", "hi", std::nullopt);
  ASSERT_TRUE(response) << response.error().display();
  // The platform sends a state but no fraction here, and the signal then holds 1.0.
  EXPECT_EQ(BudgetSignal::from_headers(response->headers()), (BudgetSignal{"over", 1.0}));

  std::string text;
  std::optional<records::DoneStats> done;
  ASSERT_TRUE(read_event_stream(
      *response, [&](std::optional<std::string_view>, std::string_view data) -> ClientResult<void> {
        // The end marker is not JSON and has to be caught before the parser, which would report it
        // as an error.
        if (data == "[DONE]") return {};
        auto event = records::Event::from_json_str(data);
        // A decoding failure is returned from the callback, so that it becomes the result of
        // read_event_stream and fails the assertion around it.
        if (!event) return std::unexpected(decode_error(event.error().to_string()));
        // An event may carry a piece of text, the closing figures, or both, so the two are looked
        // at separately. The pieces are added in the order in which they arrive.
        if (event->delta) text += *event->delta;
        if (event->done) done = event->done;
        return {};
      }));
  EXPECT_EQ(text, "Hello streamed world");
  // The closing figures come in an event of their own kind; without this check the next line could
  // read an empty optional.
  ASSERT_TRUE(done);
  EXPECT_EQ(done->tokens_generated, 3u);

  const RecordedRequest sent = platform.requests().back();
  EXPECT_EQ(sent.header("Accept"), "text/event-stream");
  // No parameters were given, so the member is missing, and `stream` is the value that differs
  // from a whole-answer call.
  EXPECT_EQ(sent.body, R"({"input":"hi","stream":true,"cache":false})");
  ASSERT_EQ(platform.predict_calls().size(), 1u);
  EXPECT_TRUE(platform.predict_calls()[0].stream);
}

// The chat's model calls, whole and streamed, in a row behind a server that ends kept-alive
// connections in each way: every one is answered. A post that acts (a workflow run, a new token,
// feedback) is answered too, and reaches the server once.
TEST(PlatformPredict, ModelCallsOutliveDroppedKeptAliveConnectionsAndOtherPostsGoOnce) {
  // One server mode; its failures end only its own run.
  auto run = [](KeptAliveEnd end) {
    // Adds the mode's number to any failure message below, since the same lines run for every
    // mode.
    SCOPED_TRACE(static_cast<int>(end));
    // The answer is chosen from the request. The posts that act are recognised by the end of their
    // path, and what is left must be a model call.
    DroppingServer server(end, [](const RecordedRequest& request) {
      if (request.path.ends_with("/run")) return testkit::reply(204);
      if (request.path.ends_with("/tokens")) {
        return testkit::reply_json(200, R"({"id":"t1","name":"n","secret":"s"})");
      }
      if (request.path.ends_with("/feedback")) {
        return testkit::reply_json(200, R"({"feedback_id":"f1"})");
      }
      // Whole and streamed calls use the same path, so only the body tells them apart.
      if (request.body.find(R"("stream":true)") != std::string::npos) {
        return testkit::reply_sse(
            {testkit::sse_event(R"({"delta":"streamed"})"), testkit::sse_event("[DONE]")});
      }
      return testkit::reply_json(
          200, R"({"output":"whole","model_id":"m","model_version":"1","processing_time_ms":1,)"
               R"("tokens_prompt":1,"tokens_generated":1,"confidence":0.9,)"
               R"("finish_reason":"stop","cached":false,"request_id":"r"})");
    });
    const HttpClient client(server.url(), std::nullopt);
    // Calls alternate: 0 and 2 are whole, 1 and 3 are streamed. Each kind therefore follows the
    // other on what may be a kept connection.
    constexpr int kCalls = 4;
    for (int call = 0; call < kCalls; ++call) {
      if (call % 2 == 0) {
        const auto whole = client.predict("m", "hi", std::nullopt);
        ASSERT_TRUE(whole) << "call " << call << ": " << whole.error().display();
        EXPECT_EQ(whole->response.output, "whole");
        continue;
      }
      auto response = client.predict_stream("m", "hi", std::nullopt);
      ASSERT_TRUE(response) << "call " << call << ": " << response.error().display();
      std::string text;
      ASSERT_TRUE(read_event_stream(
          *response,
          [&](std::optional<std::string_view>, std::string_view data) -> ClientResult<void> {
            // The event's data is collected as raw text and not decoded, which is why the
            // comparison below is with the JSON itself.
            if (data != "[DONE]") text += data;
            return {};
          }));
      EXPECT_EQ(text, R"({"delta":"streamed"})");
    }
    // The server also records requests it dropped without an answer. Taking those away must leave
    // one answered request per call: if one call was lost and sent again, that is 5 - 1 = 4.
    EXPECT_EQ(server.requests().size() - server.unanswered(), std::size_t{kCalls});

    // Two rounds, so that these posts too can meet a connection that an earlier answer left open.
    for (int round = 0; round < 2; ++round) {
      const auto ran = client.run_workflow("w");
      EXPECT_TRUE(ran) << ran.error().display();
      const auto token = client.create_token("laptop");
      EXPECT_TRUE(token) << token.error().display();
      const auto feedback = client.feedback({.run_id = "r1"});
      EXPECT_TRUE(feedback) << feedback.error().display();
    }
    std::map<std::string, std::size_t> sent;
    // Counts what reached the server, answered or not, so a post that was sent again would show up
    // as 3 where 2 is expected.
    for (const auto& request : server.requests()) ++sent[request.path];
    EXPECT_EQ(sent["/api/v1/me/workflows/w/run"], 2u);
    EXPECT_EQ(sent["/api/v1/me/tokens"], 2u);
    EXPECT_EQ(sent["/api/v1/feedback"], 2u);
  };
  // Two modes end the connection after reading a request, by a close or by a reset, and the third
  // closes it after an answer.
  for (KeptAliveEnd end :
       {KeptAliveEnd::ReadThenClose, KeptAliveEnd::ReadThenReset, KeptAliveEnd::CloseAfterAnswer}) {
    run(end);
  }
}

}  // namespace
}  // namespace zorvi::platform

namespace zorvi::platform {
namespace {

// A plan is serialized while its request is being built, and a step with status Unknown has no
// written form. The failure must come back from bar_plan as an ordinary error, not as a body with
// a gap or an invented status.
TEST(PlatformOperations, APlanStepOfUnknownStatusFailsTheUpdateBeforeAnythingIsSent) {
  FakeServer server;
  // Gives the server a valid answer, so that a plan sent by mistake would succeed and fail the
  // first assertion.
  server.on("*", testkit::PathMatch::prefix("/"), testkit::reply_json(200, kBar));
  const HttpClient client(server.url(), std::nullopt);
  const auto sent = client.bar_plan(
      {.run_key = "r", .goal = "g", .steps = {{"1.1", "x", records::StepStatus::Unknown}}});
  ASSERT_FALSE(sent);
  // The error has the HTTP kind although nothing was sent: it comes from building the request. Its
  // text is general, and the cause names the status that could not be written.
  EXPECT_EQ(sent.error().kind(), ClientError::Kind::Http);
  EXPECT_EQ(sent.error().text(), "builder error");
  EXPECT_NE(sent.error().cause().find("StepStatus::Unknown cannot be serialized"),
            std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zorvi::platform
