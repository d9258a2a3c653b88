// The `policy` and `model` commands against the fake platform: what each prints (the same with
// --json), how it fails, and what reached the platform.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the `policy` and `model` commands as a signed-in user and pins their exact text, exit
// codes and HTTP requests. SetUp gives the client and the fake platform the same token; a test
// then writes its input files, overrides replies where it needs to, and hands its command lines to
// expect_cases. Afterwards seen() turns what the platform recorded into strings to compare. The
// record grows through the whole test, so the order of commands, reply overrides and seen() checks
// is part of what each test asserts.
constexpr const char* kAdminToken = "zorvi_pat_admin";

// testkit::FakePlatform::kPolicy as TOML.
constexpr std::string_view kPolicyToml =
    "[files]\n"
    "read = [\"/data/reference\"]\n"
    "write = [\"{workspace}\"]\n"
    "\n"
    "[network]\n"
    "direct = []\n"
    "\n"
    "[[network.http]]\n"
    "host = \"192.0.2.10\"\n"
    "port = 443\n"
    "methods = [\"GET\"]\n"
    "path = \"/repos/\"\n"
    "\n"
    "[process]\n"
    "max_processes = 256\n"
    "max_open_files = 4096\n"
    "gpu = false\n";

class AdminTest : public ZorviTest {
 protected:
  // The config file and the platform must agree on the token; a test that changes only one of them
  // is testing a failed sign-in.
  void SetUp() override {
    sign_in_config(kAdminToken);
    platform_.require_token(kAdminToken);
  }

  // Writes `text` to `name` in the home folder (the command's working folder); its full path.
  std::string write_file(const std::string& name, std::string_view text) const {
    const fs::path path = home_.home() / name;
    // Names may carry a subfolder, such as "policies/wider.toml" or ".zorvi/denials.jsonl", and an
    // ofstream does not create missing folders.
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, which the byte-order mark and the caret columns depend
    // on. The temporary stream closes at the end of the statement, so the text is on disk before a
    // command reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // "METHOD target body" of every request the platform got.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : platform_.requests()) {
      // The target keeps the query and the percent-encoding, so escaping can be checked. A request
      // without a body gets no trailing space: "GET /api/v1/me/sandbox-policy".
      out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    }
    return out;
  }
};

TEST_F(AdminTest, PolicyShowAndHistoryAreTheSameWithJson) {
  const std::string shown = "# version 3\n" + std::string(kPolicyToml);
  const std::string history =
      "   3  2026-12-01T09:00:00Z  approved by ops\n"
      "   2  2026-11-02T08:00:00Z\n"
      "   1  -\n";
  expect_cases({
      {.args = {"policy", "show"}, .out = shown},
      {.args = {"--json", "policy", "show"}, .out = shown},
      {.args = {"policy", "history"}, .out = history},
      {.args = {"--json", "policy", "history"}, .out = history},
  });
  // Covers the requests of all four cases above, so the token has to go out with `show` and
  // `history` alike, with or without --json.
  for (const auto& r : platform_.requests()) {
    EXPECT_EQ(r.header("Authorization"), std::string("ApiKey ") + kAdminToken);
  }
}

TEST_F(AdminTest, PolicyDiffAndSetWithFilesOnDisk) {
  const std::string same = write_file("same.toml", kPolicyToml);
  // Leaves out `write`, the whole network section, max_open_files and gpu on purpose; the PUT
  // checked below shows what stands in for them.
  const std::string wider = write_file("policies/wider.toml",
                                       "[files]\n"
                                       "read = [\"/data/reference\", \"/srv/cache\"]\n"
                                       "[process]\n"
                                       "max_processes = 512\n");
  // The diff names only what is added. Going from 256 to 512 processes, its example is number 257,
  // the first one the old limit would refuse; the HTTP rule that wider.toml lacks gets no line.
  expect_cases({
      {.args = {"policy", "diff", same}, .out = "allows nothing more than version 3\n"},
      // A relative path is read from the working folder.
      {.args = {"--json", "policy", "diff", "policies/wider.toml"},
       .out = "+ read files in /srv/cache (for example: read /srv/cache/any-file)\n"
              "+ run 512 processes instead of 256 (for example: process number 257)\n"},
      {.args = {"policy", "set", wider},
       .out = "applied: it allows nothing more, and is version 4\n"},
  });
  // Only the last request is compared, which is the one `set` sent. Omitted keys arrive filled in:
  // `write` is the workspace, max_open_files 4096, gpu false. They are not inherited from the
  // current policy, since `http` is empty although version 3 has a rule for 192.0.2.10.
  EXPECT_EQ(seen().back(),
            R"(PUT /api/v1/me/sandbox-policy {"files":{"read":["/data/reference","/srv/cache"],)"
            R"("write":["{workspace}"]},"network":{"direct":[],"http":[]},)"
            R"("process":{"max_processes":512,"max_open_files":4096,"gpu":false}})");
}

TEST_F(AdminTest, PolicySetOfAMalformedFileShowsTheCaretAndSendsNothing) {
  write_file("bad.toml",
             "[files]\n"
             "read = [\"/data\"\n"
             "write = []\n");
  expect_cases({{.args = {"policy", "set", "bad.toml"},
                 .code = 1,
                 .err = "zorvi: bad.toml: TOML parse error at line 3, column 1\n"
                        "  |\n"
                        "3 | write = []\n"
                        "  | ^\n"
                        "Error while parsing array: expected comma or closing ']', saw 'w'\n"}});

  expect_cases({
      {.args = {"policy", "diff", "missing.toml"},
       .code = 1,
       .err = "zorvi: missing.toml: No such file or directory\n"},
  });
  // diff asks the platform first; set never does for a bad file.
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /api/v1/me/sandbox-policy"}));
}

// A file saved with a byte-order mark reads its counts on the first line as any other file.
TEST_F(AdminTest, PolicyDiffReadsCountsAfterAByteOrderMark) {
  // This count is 2^64, one more than an unsigned 64-bit integer holds. The value starts at column
  // 24 because `process.memory_bytes = ` is 23 characters long; the byte-order mark is neither
  // counted nor shown in the quoted line.
  write_file("wide.toml", "\xEF\xBB\xBFprocess.memory_bytes = 18446744073709551616\n");
  // 2^64 - 1 is the largest count that fits, so this file is accepted and the diff prints it digit
  // for digit. The inline table keeps the count on the first line, right behind the mark.
  write_file("widest.toml", "\xEF\xBB\xBFprocess = { max_processes = 18446744073709551615 }\n");
  expect_cases({
      {.args = {"policy", "diff", "wide.toml"},
       .code = 1,
       .err = "zorvi: wide.toml: TOML parse error at line 1, column 24\n"
              "  |\n"
              "1 | process.memory_bytes = 18446744073709551616\n"
              "  |                        ^\n"
              "invalid type: integer `18446744073709551616` as i128, expected u64\n"},
      {.args = {"policy", "diff", "widest.toml"},
       .out = "+ run 18446744073709551615 processes instead of 256 (for example: process number "
              "257)\n"},
  });
}

TEST_F(AdminTest, PolicySuggestReadsTheWorkingFoldersDenials) {
  // The platform's policy holds counts above the signed 64-bit range; they come back exactly.
  std::string policy(testkit::FakePlatform::kPolicy);
  // The text must match kPolicy's spelling exactly: if it is not found, find gives npos and
  // replace throws std::out_of_range.
  const std::string from = R"("max_processes":256,)";
  policy.replace(policy.find(from), from.size(), R"("max_processes":18446744073709551615,)");
  platform_.server().on("GET", "/api/v1/me/sandbox-policy",
                        testkit::reply_json(200, R"({"version":8,"policy":)" + policy + "}"));
  // No denials file exists yet, so even --propose has nothing to send on and says so.
  expect_cases({{.args = {"policy", "suggest", "--propose"},
                 .out = "nothing refused that your policy does not already allow\n"}});

  // The second line is not JSON; the expected output below shows that it is passed over and the
  // denial before it still counts.
  write_file(".zorvi/denials.jsonl",
             "{\"kind\":\"connect\",\"address\":\"10.1.2.3:22\"}\n"
             "garbage\n");
  std::string suggested(kPolicyToml);
  // The lengths 11 and 19 are those of `direct = []` and `max_processes = 256`, so each edit swaps
  // one whole setting and leaves the rest of the TOML as it was.
  suggested.replace(suggested.find("direct = []"), 11, "direct = [\"10.1.2.3:22\"]");
  suggested.replace(suggested.find("max_processes = 256"), 19,
                    "max_processes = 18446744073709551615");
  const std::string widening =
      "+ connect directly to 10.1.2.3:22 (for example: a TCP connection to 10.1.2.3:22)\n";
  // Without --propose the command prints the widening and the full policy to look over; with it,
  // the policy is sent. `--workspace .` names the folder the first case used by default.
  expect_cases({
      {.args = {"policy", "suggest"},
       .out = widening + "\n" + suggested + "\n# `zorvi policy suggest --propose` proposes it\n"},
      {.args = {"policy", "suggest", "--workspace", ".", "--propose"},
       .out = widening + "applied: it allows nothing more, and is version 4\n"},
  });
  EXPECT_NE(seen().back().find(R"("direct":["10.1.2.3:22"])"), std::string::npos);
  // 2^64 - 1 would turn negative as a signed 64-bit integer and round to 18446744073709551616 as a
  // double, so finding these digits shows that the count passed through neither.
  EXPECT_NE(seen().back().find(R"("max_processes":18446744073709551615,)"), std::string::npos);
}

TEST_F(AdminTest, PolicyOperatorsListAndDecide) {
  // The id "prop 1" has a space so that escaping shows in the path as prop%201. Approving and
  // denying post to the same kind of path and differ only in the boolean.
  expect_cases({
      {.args = {"policy", "proposals"},
       .out = "prop-1  for u-2  over version 2  proposed 2026-12-10T12:00:00Z\n"
              "  + GPU use (for example: a process that opens the GPU)\n"
              "  + 256 more processes (for example: process 257)\n"},
      {.args = {"policy", "approve", "prop 1"}, .out = "approved: it is version 5\n"},
      {.args = {"--json", "policy", "deny", "prop-1"}, .out = "denied\n"},
  });
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "GET /api/v1/admin/sandbox-policy/proposals",
                        R"(POST /api/v1/admin/sandbox-policy/proposals/prop%201 {"approve":true})",
                        R"(POST /api/v1/admin/sandbox-policy/proposals/prop-1 {"approve":false})",
                    }));
  // Replaces the reply to the listing that succeeded above. It comes after the seen() check
  // because the refused listing is one more request; its plain-text body ends up in the error
  // message.
  platform_.server().on("GET", "/api/v1/admin/sandbox-policy/proposals",
                        testkit::reply(403, "operators only"));
  expect_cases({{.args = {"policy", "proposals"},
                 .code = 1,
                 .err = "zorvi: Server error 403: operators only\n"}});
}

TEST_F(AdminTest, ModelVerbsThroughThePortal) {
  const std::string list =
      "{\n  \"models\": [\n    {\n      \"active\": true,\n      \"name\": \"qwen3.5-2b\",\n"
      "      \"versions\": [\n        \"2026-03-02\"\n      ]\n    }\n  ]\n}\n";
  const std::string where =
      "ws-01/chat (L4 / 8.9)  wanted qwen3.5-2b@2026-03-02\n"
      "  running qwen3.5-2b@2026-02-10 draining since 2026-03-02T10:00Z\n"
      "ws-02/embed  wanted —\n"
      "  running e5@1 failed since 2026-03-01T08:00Z (out of memory)\n";
  // "team/qwen 2" holds a slash and a space, which must be escaped for the name to stay one path
  // segment. `run` splits its argument at the `@` into model and version, and the slot ws-01/chat
  // travels in the body, where its slash needs no escaping.
  expect_cases({
      {.args = {"model", "list"}, .out = list},
      {.args = {"--json", "model", "list"}, .out = list},
      {.args = {"model", "add", "qwen", "/srv/models/qwen", "--version", "2026-03-02", "--sha256",
                "ab12"},
       .out = "{\n  \"registered\": {\n    \"expected_sha256\": \"ab12\",\n"
              "    \"model_name\": \"qwen\",\n    \"source\": {\n      \"kind\": \"local_path\",\n"
              "      \"path\": \"/srv/models/qwen\"\n    },\n    \"version\": \"2026-03-02\"\n"
              "  }\n}\n"},
      {.args = {"model", "remove", "team/qwen 2", "--purge", "--yes-i-know", "--version",
                "2026-03-02"},
       .out = "{\n  \"query\": \"purge=true&version=2026-03-02\",\n"
              "  \"retired\": \"team%2Fqwen%202\"\n}\n"},
      {.args = {"model", "where"}, .out = where},
      {.args = {"--json", "model", "where"}, .out = where},
      {.args = {"model", "run", "qwen3.5-2b@2026-03-02", "--on", "ws-01/chat"},
       .out = "ws-01/chat will switch to qwen3.5-2b@2026-03-02; `zorvi model where` shows when "
              "it is ready.\n"},
  });
  // Reads with and without --json send the same GET, hence the pairs. Order counts: the entries
  // follow the cases above one for one.
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "GET /api/v1/admin/models",
                        "GET /api/v1/admin/models",
                        R"(POST /api/v1/admin/models {"model_name":"qwen","version":"2026-03-02",)"
                        R"("source":{"kind":"local_path","path":"/srv/models/qwen"},)"
                        R"("expected_sha256":"ab12"})",
                        "DELETE /api/v1/admin/models/team%2Fqwen%202?purge=true&version=2026-03-02",
                        "GET /api/v1/admin/models/placements",
                        "GET /api/v1/admin/models/placements",
                        R"(POST /api/v1/admin/models/placements/want )"
                        R"({"model":"qwen3.5-2b","slot":"ws-01/chat","version":"2026-03-02"})",
                    }));
}

// The platform answers a removal it carried out with 204 and no body: the model is gone, so the
// command succeeds and prints nothing.
TEST_F(AdminTest, AModelRemovalAnsweredWithoutABodySucceedsQuietly) {
  platform_.server().on("DELETE", testkit::PathMatch::prefix("/api/v1/admin/models/"),
                        testkit::Reply(204));
  expect_cases({{.args = {"model", "remove", "m"}}});
  // purge=false is sent outright when --purge is not given, and no version appears in the query.
  EXPECT_EQ(seen(), (std::vector<std::string>{"DELETE /api/v1/admin/models/m?purge=false"}));
}

TEST_F(AdminTest, ModelRefusalsSendNothing) {
  // Set up early, but only the `m@v` case further down may reach it; a request from any case
  // before that would show in seen().
  platform_.server().on("POST", "/api/v1/admin/models/placements/want",
                        testkit::reply_json(200, R"({"refused":{"why":"not promoted"}})"));
  expect_cases({
      {.args = {"model", "promote", "qwen", "--version", "2026-03-02"},
       .code = 1,
       .err = "zorvi: `zorvi model promote` runs on the registry host\n"},
      {.args = {"model", "add", "qwen", "/srv/q", "--version", "2026-03-02"},
       .code = 1,
       .err = "zorvi: through the portal, `zorvi model add` needs --version and --sha256; on the "
              "registry host both are derived\n"},
      {.args = {"model", "run", "qwen3.5-2b", "--on", "ws-01/chat"},
       .code = 1,
       .err = "zorvi: `qwen3.5-2b`: name the version as <model>@<version>, e.g. "
              "qwen3.5-2b@2026-03-02\n"},
  });
  EXPECT_TRUE(seen().empty());
  // Asks for --purge without --yes-i-know. It ends with 2, where the refusals above end with 1,
  // and it too stops before any request.
  const Result purge = zorvi({"model", "remove", "qwen", "--purge"});
  EXPECT_EQ(purge.code, 2);
  EXPECT_EQ(purge.out, "");
  EXPECT_TRUE(seen().empty());

  // The HTTP status is 200, so success cannot be read from it: a `refused` object in the body
  // makes the command fail, with its `why` passed on to the user.
  expect_cases({{.args = {"model", "run", "m@v", "--on", "s"},
                 .code = 1,
                 .err = "zorvi: the registry refused m@v on s: not promoted\n"}});
  sign_in_config("");
  expect_cases({{.args = {"model", "list"},
                 .code = 1,
                 .err = "zorvi: Not authenticated — run `zorvi login` first\n"}});
  // The one request is the refused `m@v` placement; `model list` without a sign-in added none.
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace zorvi::e2e
