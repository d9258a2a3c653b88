/*
 * Runs model verbs from command line words to printed text against a fake platform, checking what
 * was printed and which requests arrived. The fixture's run parses the words, calls run_model and
 * folds success and failure into one string, so a single table can hold both. Refusals made before
 * sending are paired with a check that the request list is empty. Where the fake's default answers
 * do not reach a case, on() replaces one of them. The last test builds its own outputs, because
 * the fixture's never acts as a terminal.
 */
#include "admin/model_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "admin/test_commands.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::admin {
namespace {

using testkit::FakePlatform;
using testkit::reply;
using testkit::reply_json;

class ModelCommandTest : public ::testing::Test {
 protected:
  // A token is stored by default; the tests about the order of checks take it away again.
  ModelCommandTest() { config_.token = "zorvi_pat_admin"; }

  // Runs `zorvi model args…`; the printed text, or "error: {display}".
  std::string run(std::vector<std::string> args) {
    // The parser expects the command group first. The arguments are taken by value, so the
    // insertion does not touch a table's row.
    args.insert(args.begin(), "model");
    std::ostringstream text;
    // The flag says this is no terminal, so text arrives here without escaping.
    Output out(text, false);
    const auto done =
        run_model(parse_command<cli::ModelCommand>(args), platform_.url(), config_, out);
    // Text printed before the failure stays in front, so a verb that prints and then fails does
    // not match a bare "error: …".
    if (!done) return text.str() + "error: " + done.error().display();
    return text.str();
  }

  FakePlatform platform_;
  platform::CliConfig config_;
};

TEST_F(ModelCommandTest, RegistryHostVerbsAreRefusedBeforeTheTokenIsLookedAt) {
  // Without a token, a wrong order of checks would show at once: the rows would give the login
  // message instead of naming the registry host.
  config_.token.reset();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"list", "--task", "chat"}, "list --task"},
      {{"plan", "add", "m", "/src"}, "plan"},
      {{"plan", "remove", "m"}, "plan"},
      {{"external", "list"}, "external"},
      {{"hash", "/src"}, "hash"},
      {{"store", "m", "--version", "v", "--bucket", "public"}, "store"},
      {{"inventory"}, "inventory"},
      {{"demote", "m", "--version", "v"}, "demote"},
      {{"reference", "m", "--version", "v", "f.txt"}, "reference"},
      {{"check", "m", "--version", "v"}, "check"},
      {{"promote", "m", "--version", "v"}, "promote"},
  };
  for (const auto& [args, verb] : cases) {
    EXPECT_EQ(run(args), "error: `zorvi model " + verb + "` runs on the registry host") << verb;
  }
  // The fake keeps its requests until they are cleared, so one look after the loop covers all the
  // rows.
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(ModelCommandTest, AddNeedsVersionAndDigestBeforeTheToken) {
  config_.token.reset();
  const std::string refused =
      "error: through the portal, `zorvi model add` needs --version and --sha256; on the "
      "registry host both are derived";
  EXPECT_EQ(run({"add", "m", "/srv/m", "--version", "2026-03-02"}), refused);
  EXPECT_EQ(run({"add", "m", "/srv/m", "--sha256", "abc"}), refused);
  // With both options given, the command gets past the refusal and stops at the missing token,
  // which proves the order of the two checks.
  EXPECT_EQ(run({"add", "m", "/srv/m", "--version", "2026-03-02", "--sha256", "abc"}),
            "error: Not authenticated — run `zorvi login` first");
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(ModelCommandTest, PortalVerbsNeedAStoredTokenAndSendNothingWithoutOne) {
  config_.token.reset();
  // "no-version" has no "@" and would be refused too, but the choice is examined only inside the
  // verb's handler, after the token, so the login message wins.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"remove", "m"}, {"where"}, {"run", "no-version", "--on", "ws-01/chat"}}) {
    EXPECT_EQ(run(args), "error: Not authenticated — run `zorvi login` first") << args.front();
  }
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(ModelCommandTest, ListPrintsTheAnswerWithSortedKeys) {
  EXPECT_EQ(run({"list"}),
            "{\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"active\": true,\n"
            "      \"name\": \"qwen3.5-2b\",\n"
            "      \"versions\": [\n"
            "        \"2026-03-02\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
  const auto requests = platform_.requests();
  // One verb makes one request; a second call, say to look something up first, would fail here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/admin/models");
  EXPECT_EQ(requests[0].header("Authorization"), "ApiKey zorvi_pat_admin");
}

TEST_F(ModelCommandTest, AddSendsTheRegistrationInItsKeyOrder) {
  EXPECT_EQ(run({"add", "qwen", "/srv/models/qwen", "--version", "2026-03-02", "--sha256", "ab12"}),
            "{\n"
            "  \"registered\": {\n"
            "    \"expected_sha256\": \"ab12\",\n"
            "    \"model_name\": \"qwen\",\n"
            "    \"source\": {\n"
            "      \"kind\": \"local_path\",\n"
            "      \"path\": \"/srv/models/qwen\"\n"
            "    },\n"
            "    \"version\": \"2026-03-02\"\n"
            "  }\n"
            "}\n");
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Compared as raw text, because parsing would lose the key order. The request keeps the order in
  // which add fills it, while the printed answer above is sorted.
  EXPECT_EQ(requests[0].body,
            R"({"model_name":"qwen","version":"2026-03-02","source":{"kind":"local_path",)"
            R"("path":"/srv/models/qwen"},"expected_sha256":"ab12"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(ModelCommandTest, RemoveEncodesTheNameAndBuildsTheQuery) {
  // The confirmation flag does not reach the query, so the first two rows share a target. The
  // slash in a name becomes %2F, which keeps the name a single path segment. In a version, "a&b=c"
  // becomes "a%26b%3Dc", so its signs cannot start another query parameter.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"remove", "qwen"}, "/api/v1/admin/models/qwen?purge=false"},
      {{"remove", "qwen", "--yes-i-know"}, "/api/v1/admin/models/qwen?purge=false"},
      {{"remove", "qwen", "--purge", "--yes-i-know", "--version", "2026-03-02"},
       "/api/v1/admin/models/qwen?purge=true&version=2026-03-02"},
      {{"remove", "team/big model", "--version", "a&b=c"},
       "/api/v1/admin/models/team%2Fbig%20model?purge=false&version=a%26b%3Dc"},
  };
  for (const auto& [args, target] : cases) {
    // Requests pile up over the loop; without clearing, the count of 1 would hold for the first
    // row only.
    platform_.server().clear_requests();
    const std::string printed = run(args);
    const auto requests = platform_.requests();
    ASSERT_EQ(requests.size(), 1u) << target;
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].body, "");
    // The answer echoes the query, which differs from row to row, so only its key is looked for
    // here; the full text is checked once after the loop.
    EXPECT_NE(printed.find("\"retired\""), std::string::npos) << printed;
  }
  EXPECT_EQ(run({"remove", "qwen"}),
            "{\n  \"query\": \"purge=false\",\n  \"retired\": \"qwen\"\n}\n");
}

// The removal happened whenever the platform accepted it: an answer without a body (a 204, or
// nothing but white space) prints nothing and succeeds; a body is printed, JSON pretty-printed.
TEST_F(ModelCommandTest, RemovePrintsTheAnswerOnlyWhenItCarriesOne) {
  // Rows carry a name because three of them print nothing, and the expected text alone would not
  // tell which one failed.
  const struct {
    const char* name;
    testkit::Reply answer;
    std::string printed;
  } cases[] = {
      {"204", testkit::Reply(204), ""},
      {"200 empty", reply(200, ""), ""},
      {"200 white space", reply(200, " \r\n\t"), ""},
      {"200 JSON", reply_json(200, R"({"retired":2})"), "{\n  \"retired\": 2\n}\n"},
      {"202 JSON", reply_json(202, "[]"), "[]\n"},
      {"200 text", reply(200, "gone"), "gone\n"},
      {"200 text with its line feed", reply(200, "gone\n"), "gone\n"},
  };
  for (const auto& c : cases) {
    // Takes the place of the answer set by the row before. The prefix matches whatever name and
    // query follow it.
    platform_.server().on("DELETE", testkit::PathMatch::prefix("/api/v1/admin/models/"), c.answer);
    EXPECT_EQ(run({"remove", "qwen"}), c.printed) << c.name;
  }
}

TEST_F(ModelCommandTest, WhereShowsEverySlotOrSaysNoneIsKnown) {
  EXPECT_EQ(run({"where"}),
            "ws-01/chat (L4 / 8.9)  wanted qwen3.5-2b@2026-03-02\n"
            "  running qwen3.5-2b@2026-02-10 draining since 2026-03-02T10:00Z\n"
            "ws-02/embed  wanted —\n"
            "  running e5@1 failed since 2026-03-01T08:00Z (out of memory)\n");
  // The third answer does hold a slot, but inside an object; only a top-level array is read, so it
  // counts as none.
  for (const char* answer : {"[]", "{}", R"({"slots":[{"slot":"a"}]})", "7"}) {
    platform_.server().on("GET", "/api/v1/admin/models/placements", reply_json(200, answer));
    EXPECT_EQ(run({"where"}), "No GPU slot is known yet.\n") << answer;
  }
}

TEST_F(ModelCommandTest, RunSplitsTheChoiceAtTheFirstAt) {
  // The first sign is at index 10, so the model is the ten characters before it and the version is
  // all the rest, "2026-03-02@rc1".
  EXPECT_EQ(run({"run", "qwen3.5-2b@2026-03-02@rc1", "--on", "ws-01/chat"}),
            "ws-01/chat will switch to qwen3.5-2b@2026-03-02@rc1; `zorvi model where` shows when "
            "it is ready.\n");
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/admin/models/placements/want");
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen3.5-2b","slot":"ws-01/chat","version":"2026-03-02@rc1"})");
}

TEST_F(ModelCommandTest, RunRefusesAChoiceWithoutBothPartsAndSendsNothing) {
  // The rows are no sign at all, an empty model, an empty version, and both parts empty.
  for (const std::string choice : {"qwen3.5-2b", "@2026-03-02", "qwen3.5-2b@", "@"}) {
    EXPECT_EQ(run({"run", choice, "--on", "ws-01/chat"}),
              "error: `" + choice +
                  "`: name the version as <model>@<version>, e.g. qwen3.5-2b@2026-03-02");
  }
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(ModelCommandTest, RunReportsTheRegistrysRefusal) {
  const std::string success = "s will switch to m@v; `zorvi model where` shows when it is ready.\n";
  // Every answer arrives with status 200, so the body alone decides. "reason" wins over "why", and
  // a reason that is not a string gives the fixed text. The last row holds "refused" inside an
  // array, where it is not looked for, so the request counts as accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"refused":{"reason":"not promoted","why":"other"}})",
       "error: the registry refused m@v on s: not promoted"},
      {R"({"refused":{"why":"image failed its check"}})",
       "error: the registry refused m@v on s: image failed its check"},
      {R"({"refused":{"reason":7}})", "error: the registry refused m@v on s: no reason given"},
      {R"({"refused":true})", "error: the registry refused m@v on s: no reason given"},
      {R"({"refused":{}})", "error: the registry refused m@v on s: no reason given"},
      {R"({"refused":null})", success},
      {R"({})", success},
      {R"([{"refused":true}])", success},
  };
  for (const auto& [answer, expected] : cases) {
    platform_.server().on("POST", "/api/v1/admin/models/placements/want", reply_json(200, answer));
    EXPECT_EQ(run({"run", "m@v", "--on", "s"}), expected) << answer;
  }
}

TEST_F(ModelCommandTest, PlatformFailuresComeBackUnchanged) {
  platform_.server().on("GET", "/api/v1/admin/models", reply(403, "admins only"));
  EXPECT_EQ(run({"list"}), "error: Server error 403: admins only");
  // An empty body is an error for list, which needs JSON to print, whereas remove takes the same
  // answer as success.
  platform_.server().on("GET", "/api/v1/admin/models", reply(200, ""));
  EXPECT_EQ(run({"list"}), "error: HTTP error: error decoding response body");
  // An answer nested deeper than the reader allows is refused, not followed.
  platform_.server().on("GET", "/api/v1/admin/models",
                        reply_json(200, std::string(5000, '[') + std::string(5000, ']')));
  // The brackets balance, so the text is valid JSON and only its depth gets it refused.
  EXPECT_EQ(run({"list"}), "error: HTTP error: error decoding response body");
  platform_.server().on("DELETE", testkit::PathMatch::prefix("/api/v1/admin/models/"),
                        reply(404, "no such model"));
  EXPECT_EQ(run({"remove", "m"}), "error: Server error 404: no such model");
}

TEST(ModelOutput, ServerTextIsNeutralisedOnATerminalOnly) {
  FakePlatform platform;
  // The slot name holds an ESC ] sequence ended by BEL, which sets the window title on many
  // terminals, and U+009B, the single-character form of ESC [. The slot has neither a wanted nor a
  // running version, so both show as a dash.
  platform.server().on("GET", "/api/v1/admin/models/placements",
                       reply_json(200, R"([{"slot":"a\u001b]0;owned\u0007\u009b2J"}])"));
  platform::CliConfig config;
  config.token = "t";
  const cli::ModelCommand where{cli::ModelCommand::Where{}};
  std::ostringstream terminal_text;
  Output terminal(terminal_text, true);
  ASSERT_TRUE(run_model(where, platform.url(), config, terminal));
  // Each control character is spelled out as its code point, while the printable characters around
  // it stay as they are.
  EXPECT_EQ(terminal_text.str(), "aU+001B]0;ownedU+0007U+009B2J  wanted —\n  running —\n");
  std::ostringstream pipe_text;
  Output pipe(pipe_text, false);
  ASSERT_TRUE(run_model(where, platform.url(), config, pipe));
  // To a pipe the bytes go unchanged; U+009B is the two bytes c2 9b in UTF-8. The literal is split
  // after \x9b because a hex escape takes in every hex digit that follows, and the 2 would become
  // part of it.
  EXPECT_EQ(pipe_text.str(),
            "a\x1b]0;owned\x07\xc2\x9b"
            "2J  wanted —\n  running —\n");
}

}  // namespace
}  // namespace zorvi::admin
