/*
 * Runs `zorvi policy` within the test process: the words of a command line are parsed, run_policy
 * calls a fake platform, and the tests compare the printed text and the requests the platform
 * recorded. The fixture gives each test its own platform and temporary folder. A test writes its
 * files there, replaces a route when it needs another answer, and runs one or more verbs. A
 * replaced route stays in force for later runs, and the record of requests grows until it is
 * cleared, so the order of these steps counts.
 */
#include "admin/policy_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/test_commands.h"
#include "os/outside_file.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"
#include "testkit/temp_home.h"

namespace zorvi::admin {
namespace {

namespace fs = std::filesystem;
using testkit::FakePlatform;
using testkit::reply;
using testkit::reply_json;

// FakePlatform::kPolicy as a policy file.
constexpr std::string_view kCurrentToml =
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

// The current policy, with the GPU and a second read folder.
constexpr std::string_view kWiderToml =
    "[files]\n"
    "read = [\"/data/reference\", \"/data/more\"]\n"
    "\n"
    "[network]\n"
    "direct = []\n"
    "[[network.http]]\n"
    "host = \"192.0.2.10\"\n"
    "methods = [\"GET\"]\n"
    "path = \"/repos/\"\n"
    "\n"
    "[process]\n"
    "max_processes = 256\n"
    "gpu = true\n";

// Each `run` makes a new client and a new Output. What carries over from one run to the next is
// the platform with its routes and record, the files in the folder, and `on_terminal_`.
class PolicyCommandTest : public ::testing::Test {
 protected:
  // Runs `zorvi policy args…`; the printed text, then "error: {display}" on failure.
  std::string run(std::vector<std::string> args) {
    // The parser expects the command word in front, so the tests pass just the verb and what
    // follows it.
    args.insert(args.begin(), "policy");
    std::ostringstream text;
    Output out(text, on_terminal_);
    const platform::HttpClient client(platform_.url(), "zorvi_pat_p");
    const auto done = run_policy(parse_command<cli::PolicyCommand>(args), client, out);
    // Keeps the text printed before the failure, so a test can tell how far the verb got.
    if (!done) return text.str() + "error: " + done.error().display();
    return text.str();
  }

  // Creates missing folders, which names such as `.zorvi/denials.jsonl` need, and overwrites a
  // file already there. The stream is a temporary, so the text is flushed and the file closed
  // before the path is returned.
  std::string write(const std::string& name, std::string_view text) {
    const fs::path path = dir_.path() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::vector<testkit::RecordedRequest> requests() const { return platform_.requests(); }

  FakePlatform platform_;
  testkit::TempDir dir_;
  bool on_terminal_ = false;  // whether `run` prints as to a terminal
};

TEST_F(PolicyCommandTest, ShowPrintsTheVersionAndTheTomlOfThePolicy) {
  // An exact match, so it also pins the layout of the TOML writer: the order of tables and keys,
  // and the blank lines between them.
  EXPECT_EQ(run({"show"}), "# version 3\n" + std::string(kCurrentToml));
}

TEST_F(PolicyCommandTest, HistoryRightAlignsVersionsAndMarksMissingTimes) {
  // The fake platform's own history, newest first. Version 1 has no time, which prints as the
  // dash.
  EXPECT_EQ(run({"history"}),
            "   3  2026-12-01T09:00:00Z  approved by ops\n"
            "   2  2026-11-02T08:00:00Z\n"
            "   1  -\n");
  // Six digits do not fit the four columns, so the line grows. This version has an approver but no
  // time, and the two parts show independently.
  platform_.server().on(
      "GET", "/api/v1/me/sandbox-policy/history",
      reply_json(200,
                 "[" + FakePlatform::policy_version(123456, R"(,"approved_by":"root")") + "]"));
  EXPECT_EQ(run({"history"}), "123456  -  approved by root\n");
  platform_.server().on("GET", "/api/v1/me/sandbox-policy/history", reply_json(200, "[]"));
  EXPECT_EQ(run({"history"}), "");
}

TEST_F(PolicyCommandTest, DiffComparesTheFileWithThePolicyInForce) {
  EXPECT_EQ(run({"diff", write("same.toml", kCurrentToml)}),
            "allows nothing more than version 3\n");
  // The wider file leaves out `write`, `port` and `max_open_files`, yet no line speaks of them:
  // the reader fills in values equal to those of the current policy. What remains is the second
  // folder and the GPU.
  EXPECT_EQ(run({"diff", write("wider.toml", kWiderToml)}),
            "+ read files in /data/more (for example: read /data/more/any-file)\n"
            "+ use the host's GPU (for example: open the GPU device)\n");
  // A comparison must not change anything on the platform, so a PUT among the requests would fail
  // here.
  for (const auto& r : requests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(PolicyCommandTest, DiffAsksThePlatformBeforeReadingTheFile) {
  platform_.server().on("GET", "/api/v1/me/sandbox-policy", reply(503, "down for upkeep"));
  // Both steps would fail, since the file does not exist either. The 503 in the result shows which
  // one ran first.
  EXPECT_EQ(run({"diff", (dir_.path() / "missing.toml").string()}),
            "error: Server error 503: down for upkeep");
}

TEST_F(PolicyCommandTest, FileFaultsNameThePathAndSendNothing) {
  const std::string missing = (dir_.path() / "missing.toml").string();
  EXPECT_EQ(run({"set", missing}), "error: " + missing + ": No such file or directory");
  // The byte 0xE9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, and the
  // quote that follows cannot continue one.
  EXPECT_EQ(run({"set", write("latin1.toml", "[files]\nread = [\"/caf\xe9\"]\n")}),
            "error: " + (dir_.path() / "latin1.toml").string() + ": the file is not valid UTF-8");
  // The TOML reader's display: the place, the source line, the carets under the fault.
  const std::string bad = write("bad.toml", "[process]\nmax_processes = -1\n");
  // `max_processes = ` takes 16 characters, so the value starts at column 17, and the two carets
  // cover `-1`.
  EXPECT_EQ(run({"set", bad}), "error: " + bad +
                                   ": TOML parse error at line 2, column 17\n"
                                   "  |\n"
                                   "2 | max_processes = -1\n"
                                   "  |                 ^^\n"
                                   "invalid value: integer `-1`, expected u64");
  // Covers the three runs above together: `set` gives up on a file before it calls the platform.
  EXPECT_TRUE(requests().empty());
}

TEST_F(PolicyCommandTest, AFileThatIsNotARegularFileOrTooLargeIsRefused) {
  const fs::path file = dir_.path() / "policy.toml";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      // A FIFO held the command until something wrote it; /dev/zero ran it out of memory.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "not a regular file"},
      {"a UNIX socket", [&] { testkit::make_socket_file(file); }, "not a regular file"},
      {"a file past the limit",
       [&] {
         // resize_file needs an existing file, hence the empty one made first.
         std::ofstream(file, std::ios::binary).close();
         fs::resize_file(file, os::kWholeTextMaxBytes + 1);  // sparse: nothing is written
       },
       "File too large"},
  };
  // The two verbs reach the reader at different moments, `diff` after its GET and `set` before any
  // request, and must give the same error.
  for (const std::string verb : {"diff", "set"}) {
    for (const Case& c : cases) {
      platform_.server().clear_requests();
      // mkfifo and create_symlink fail when the name is taken, so the previous kind has to go. For
      // a link, `remove` deletes the link and not its target; in the first round there is nothing
      // to remove, which is no error.
      fs::remove(file);
      c.make();
      EXPECT_EQ(run({verb, file.string()}), "error: " + file.string() + ": " + c.why)
          << verb << " " << c.name;
      // Allows the GET that `diff` sends before it reads the file. For `set` the list is empty and
      // the loop checks nothing.
      for (const auto& r : requests()) EXPECT_EQ(r.method, "GET") << verb << " " << c.name;
    }
  }
}

TEST_F(PolicyCommandTest, SetProposesTheFileAndPrintsTheOutcome) {
  const std::string file = write("wider.toml", kWiderToml);
  EXPECT_EQ(run({"set", file}), "applied: it allows nothing more, and is version 4\n");
  const auto sent = requests();
  // A single request: `set` does not fetch the policy in force before it proposes.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/api/v1/me/sandbox-policy");
  // The body is the policy as read, not the text of the file: `write`, port 443 and
  // `max_open_files` 4096 are in it although the file does not name them.
  EXPECT_EQ(sent[0].body,
            R"({"files":{"read":["/data/reference","/data/more"],"write":["{workspace}"]},)"
            R"("network":{"direct":[],"http":[{"host":"192.0.2.10","port":443,"methods":["GET"],)"
            R"("path":"/repos/"}]},"process":{"max_processes":256,"max_open_files":4096,)"
            R"("gpu":true}})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // The status comes after the widenings, and the second widening has its example first, so the
  // answer must be read by key and not by position. The space in the id is printed as it is.
  platform_.server().on(
      "PUT", "/api/v1/me/sandbox-policy",
      reply_json(200, R"({"widenings":[{"allows":"GPU use","example":"open the GPU"},)"
                      R"({"example":"read /data/more/x","allows":"read /data/more"}],)"
                      R"("status":"awaiting_approval","proposal_id":"p 7"})"));
  EXPECT_EQ(run({"set", file}),
            "waiting for an operator (proposal p 7); it would allow:\n"
            "  + GPU use (for example: open the GPU)\n"
            "  + read /data/more (for example: read /data/more/x)\n");
  // Without widenings the heading still appears, with nothing below it.
  platform_.server().on(
      "PUT", "/api/v1/me/sandbox-policy",
      reply_json(200, R"({"status":"awaiting_approval","proposal_id":"p8","widenings":[]})"));
  EXPECT_EQ(run({"set", file}), "waiting for an operator (proposal p8); it would allow:\n");
  // A status unlike the two used above fails the decoding, although the HTTP status is 200, and no
  // outcome line is printed.
  platform_.server().on("PUT", "/api/v1/me/sandbox-policy",
                        reply_json(200, R"({"status":"pending","proposal_id":"p9"})"));
  EXPECT_EQ(run({"set", file}), "error: HTTP error: error decoding response body");
}

// The platform's policy may hold counts up to 2^64-1; they are printed exactly.
TEST_F(PolicyCommandTest, ShowPrintsCountsAboveTheSigned64BitRange) {
  // Edits a copy of the fake's policy. The searched text has to match kPolicy to the letter:
  // otherwise `find` gives npos and `replace` throws.
  std::string policy(FakePlatform::kPolicy);
  const std::string from = R"("max_processes":256,"max_open_files":4096,)";
  // The three counts sit at the edges: 18446744073709551615 is 2^64-1, 9223372036854775808 is
  // 2^63, the first one past the signed range, and 9223372036854775807 is 2^63-1, the last one
  // inside it.
  policy.replace(policy.find(from), from.size(),
                 R"("max_processes":18446744073709551615,"max_open_files":9223372036854775808,)"
                 R"("memory_bytes":9223372036854775807,)");
  platform_.server().on("GET", "/api/v1/me/sandbox-policy",
                        reply_json(200, R"({"version":3,"policy":)" + policy + "}"));
  const std::string shown = run({"show"});
  EXPECT_NE(shown.find("[process]\n"
                       "max_processes = 18446744073709551615\n"
                       "max_open_files = 9223372036854775808\n"
                       "memory_bytes = 9223372036854775807\n"),
            std::string::npos)
      << shown;
}

// Counts above the signed 64-bit range are what the policy writer prints, so a policy file must
// read them back, compare them and propose them exactly. This needs the policy file reader to
// take counts up to 2^64-1 (toml++ alone stops at 2^63-1).
TEST_F(PolicyCommandTest, CountsAboveTheSigned64BitRangeReachThePlatformExactly) {
  // Just the process table is written; the reader supplies the rest.
  const std::string file = write("huge.toml",
                                 "[process]\n"
                                 "max_processes = 18446744073709551615\n"
                                 "max_open_files = 9223372036854775808\n"
                                 "memory_bytes = 9223372036854775807\n");
  // Each example is the first step past the old limit: 256 + 1 = 257 and 4096 + 1 = 4097.
  // `memory_bytes` gets no line, because it sets a limit where the policy in force has none and so
  // allows nothing more.
  EXPECT_EQ(run({"diff", file}),
            "+ run 18446744073709551615 processes instead of 256 (for example: process number "
            "257)\n"
            "+ open 9223372036854775808 files at once instead of 4096 (for example: open file "
            "number 4097)\n");
  // Drops the GET that `diff` sent, so that the one request counted below is the PUT.
  platform_.server().clear_requests();
  EXPECT_EQ(run({"set", file}), "applied: it allows nothing more, and is version 4\n");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compares digits, not numbers: a count that passed through a double on its way would turn
  // 2^64-1 into 18446744073709551616.
  EXPECT_NE(sent[0].body.find(R"("process":{"max_processes":18446744073709551615,)"
                              R"("max_open_files":9223372036854775808,)"
                              R"("memory_bytes":9223372036854775807,"gpu":false})"),
            std::string::npos)
      << sent[0].body;
}

TEST_F(PolicyCommandTest, SuggestWithoutADenialsFileStillAsksAndProposesNothing) {
  // Both rounds expect the same line and one request. With nothing to add, `--propose` ends before
  // there is anything to send.
  for (const bool propose : {false, true}) {
    platform_.server().clear_requests();
    std::vector<std::string> args = {"suggest", "--workspace", dir_.path().string()};
    if (propose) args.push_back("--propose");
    EXPECT_EQ(run(args), "nothing refused that your policy does not already allow\n");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/v1/me/sandbox-policy");
  }
}

TEST_F(PolicyCommandTest, SuggestSkipsUnreadableLinesAndWhatIsAllowedAlready) {
  // Four lines: one that is not JSON, an empty one, one of a kind the reader does not know, and a
  // usable web refusal. The first three must cost neither an error nor the last one.
  write(".zorvi/denials.jsonl",
        "not json\n"
        "\n"
        R"({"kind":"smoke","host":"x"})"
        "\n"
        R"({"kind":"web","host":"192.0.2.10","port":443})"
        "\n");
  // The only readable refusal is covered by the GET rule only for GET: every method is wider.
  const std::string once = run({"suggest", "--workspace", dir_.path().string()});
  // Two characters decide it: the line for no widenings would begin with `no`, and a failure with
  // `er`.
  EXPECT_EQ(once.substr(0, 2), "+ ") << once;

  // A bad byte is treated more strictly than a bad line. The byte 0xFF cannot occur in UTF-8, and
  // the check covers the whole text before it is split, so the log is refused as a whole.
  write(".zorvi/denials.jsonl", "{\"kind\":\"smoke\"}\r\n\xff\n");
  EXPECT_EQ(run({"suggest", "--workspace", dir_.path().string()}),
            "error: " + (dir_.path() / ".zorvi/denials.jsonl").string() +
                ": the file is not valid UTF-8");
}

TEST_F(PolicyCommandTest, SuggestRefusesALogThatIsNotARegularFileOfTheWorkspace) {
  // A folder below the temporary one, so that a file can lie next to the workspace and still be
  // outside it.
  const fs::path workspace = dir_.path() / "workspace";
  const fs::path log = workspace / ".zorvi" / "denials.jsonl";
  fs::create_directories(log.parent_path());
  // `write` works from the temporary folder, which puts this file beside the workspace. It holds a
  // usable refusal, so a link that was followed would show as a different output.
  const fs::path elsewhere = write("elsewhere.jsonl", R"({"kind":"web","host":"a.test"})");
  const std::string outside = "leads outside the workspace " + workspace.string();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  };
  // The link to /dev/zero is refused here for where it leads, while `diff` and `set` refuse the
  // same link for the kind of file behind it.
  const Case cases[] = {
      // A FIFO held the command until something wrote it; /dev/zero ran it out of memory.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", log); }, outside},
      {"a link out of the workspace", [&] { fs::create_symlink(elsewhere, log); }, outside},
  };
  for (const Case& c : cases) {
    platform_.server().clear_requests();
    fs::remove(log);
    c.make();
    EXPECT_EQ(run({"suggest", "--workspace", workspace.string()}),
              "error: " + log.string() + ": " + c.why)
        << c.name;
    // The refusal comes before the policy is fetched, so not even a GET is sent.
    EXPECT_TRUE(requests().empty()) << c.name;
  }
}

TEST_F(PolicyCommandTest, SuggestPrintsTheWideningsAndThePolicyOrProposesIt) {
  // The third line gives the first refusal again in another form, an array of kind and address. In
  // the object form the keys may come in any order, as the second line shows.
  write(".zorvi/denials.jsonl", R"({"kind":"connect","address":"10.0.0.5:5432"})"
                                "\n"
                                R"({"port":8443,"kind":"web","host":"pkg.example.com"})"
                                "\n"
                                R"(["connect","10.0.0.5:5432"])"
                                "\n");
  // The web refusal names a host and a port but no method or path, so the widening covers any
  // request to that host and port.
  const std::string widenings =
      "+ connect directly to 10.0.0.5:5432 (for example: a TCP connection to 10.0.0.5:5432)\n"
      "+ any requests to pkg.example.com:8443/ (for example: POST pkg.example.com:8443/)\n";
  // The suggestion: the policy in force with one direct address (the repeated refusal counts
  // once) and one open rule for the refused host.
  const std::string suggested_toml =
      "[files]\n"
      "read = [\"/data/reference\"]\n"
      "write = [\"{workspace}\"]\n"
      "\n"
      "[network]\n"
      "direct = [\"10.0.0.5:5432\"]\n"
      "\n"
      "[[network.http]]\n"
      "host = \"192.0.2.10\"\n"
      "port = 443\n"
      "methods = [\"GET\"]\n"
      "path = \"/repos/\"\n"
      "\n"
      "[[network.http]]\n"
      "host = \"pkg.example.com\"\n"
      "port = 8443\n"
      "path = \"/\"\n"
      "\n"
      "[process]\n"
      "max_processes = 256\n"
      "max_open_files = 4096\n"
      "gpu = false\n";
  EXPECT_EQ(
      run({"suggest", "--workspace", dir_.path().string()}),
      widenings + "\n" + suggested_toml + "\n# `zorvi policy suggest --propose` proposes it\n");
  // Without `--propose` the platform is asked for the policy in force and nothing more.
  EXPECT_EQ(requests().size(), 1u);

  platform_.server().clear_requests();
  // The outcome takes the place of the TOML and the hint, while the widening lines stay the same.
  EXPECT_EQ(run({"suggest", "--workspace", dir_.path().string(), "--propose"}),
            widenings + "applied: it allows nothing more, and is version 4\n");
  const auto sent = requests();
  // The GET for the policy in force comes first, then the PUT checked below.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "PUT");
  // The new rule has no `methods` member, just as its TOML has no such key: a rule without one is
  // open to any method.
  EXPECT_EQ(sent[1].body,
            R"({"files":{"read":["/data/reference"],"write":["{workspace}"]},)"
            R"("network":{"direct":["10.0.0.5:5432"],"http":[{"host":"192.0.2.10","port":443,)"
            R"("methods":["GET"],"path":"/repos/"},{"host":"pkg.example.com","port":8443,)"
            R"("path":"/"}]},"process":{"max_processes":256,"max_open_files":4096,"gpu":false}})");

  // A failed proposal leaves the widening lines printed.
  platform_.server().on("PUT", "/api/v1/me/sandbox-policy", reply(409, "a proposal is waiting"));
  EXPECT_EQ(run({"suggest", "--workspace", dir_.path().string(), "--propose"}),
            widenings + "error: Server error 409: a proposal is waiting");
}

TEST_F(PolicyCommandTest, ProposalsListEveryWaitingWidening) {
  // The fake platform's own proposal. Its widening lines are indented below the heading, unlike
  // those that `diff` prints.
  EXPECT_EQ(run({"proposals"}),
            "prop-1  for u-2  over version 2  proposed 2026-12-10T12:00:00Z\n"
            "  + GPU use (for example: a process that opens the GPU)\n"
            "  + 256 more processes (for example: process 257)\n");
  // A proposal without widenings is a heading alone, which differs from the sentence for an empty
  // list further down.
  platform_.server().on("GET", "/api/v1/admin/sandbox-policy/proposals",
                        reply_json(200, R"([{"id":"a","user_id":"u","base_version":1,"policy":)" +
                                            std::string(FakePlatform::kPolicy) +
                                            R"(,"widenings":[],"proposed_at":"t"}])"));
  EXPECT_EQ(run({"proposals"}), "a  for u  over version 1  proposed t\n");
  platform_.server().on("GET", "/api/v1/admin/sandbox-policy/proposals", reply_json(200, "[]"));
  EXPECT_EQ(run({"proposals"}), "no widening is waiting\n");
  platform_.server().on("GET", "/api/v1/admin/sandbox-policy/proposals",
                        reply(403, "operators only"));
  EXPECT_EQ(run({"proposals"}), "error: Server error 403: operators only");
}

// A proposal's id, user, time and widenings are one line each: on a terminal a line feed in one
// cannot forge a proposal or a widening line of its own; a pipe gets them exactly.
TEST_F(PolicyCommandTest, ProposalFieldsStayOnTheirLineOnATerminal) {
  // In a raw string `\n` and `\t` are still two characters each; they become a line feed and a tab
  // when the client decodes the JSON.
  platform_.server().on(
      "GET", "/api/v1/admin/sandbox-policy/proposals",
      reply_json(200, R"([{"id":"a\nb  for root","user_id":"u\tv","base_version":1,"policy":)" +
                          std::string(FakePlatform::kPolicy) +
                          R"(,"widenings":[{"allows":"GPU\n  + nothing","example":"x\ty"}],)"
                          R"("proposed_at":"t"}])"));
  // Read anew by each `run`, so the same answer can be printed first as to a terminal and then as
  // to a pipe.
  on_terminal_ = true;
  // The line feed shows as U+000A and the tab as U+0009. Two line feeds remain, one for the
  // proposal and one for its widening.
  EXPECT_EQ(run({"proposals"}),
            "aU+000Ab  for root  for uU+0009v  over version 1  proposed t\n"
            "  + GPUU+000A  + nothing (for example: xU+0009y)\n");
  on_terminal_ = false;
  // The same answer makes four lines on a pipe, since the line feeds in the id and in the widening
  // go through untouched.
  EXPECT_EQ(run({"proposals"}),
            "a\nb  for root  for u\tv  over version 1  proposed t\n"
            "  + GPU\n  + nothing (for example: x\ty)\n");
}

TEST_F(PolicyCommandTest, DecisionsSendTheirWordAndPrintTheAnswer) {
  // The slash and the space have to be escaped to keep the id one segment of the address; a bare
  // slash would split it in two.
  EXPECT_EQ(run({"approve", "prop/1 x"}), "approved: it is version 5\n");
  EXPECT_EQ(run({"deny", "prop-2"}), "denied\n");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/v1/admin/sandbox-policy/proposals/prop%2F1%20x");
  // Both decisions go to the same kind of address, so this flag is what tells an approval from a
  // denial.
  EXPECT_EQ(sent[0].body, R"({"approve":true})");
  EXPECT_EQ(sent[1].target, "/api/v1/admin/sandbox-policy/proposals/prop-2");
  EXPECT_EQ(sent[1].body, R"({"approve":false})");

  // The answer's `approved` is not consulted.
  platform_.server().on("POST", testkit::PathMatch::prefix("/api/v1/admin/sandbox-policy/"),
                        reply_json(200, R"({"approved":false,"version":null})"));
  // The answer says `false` and has a null version. The verb still reports the approval, without a
  // number.
  EXPECT_EQ(run({"approve", "p"}), "approved\n");
  platform_.server().on("POST", testkit::PathMatch::prefix("/api/v1/admin/sandbox-policy/"),
                        reply_json(200, R"({"approved":true,"version":9})"));
  // The reverse case: the answer carries version 9, and the denial does not mention it.
  EXPECT_EQ(run({"deny", "p"}), "denied\n");
}

}  // namespace
}  // namespace zorvi::admin
