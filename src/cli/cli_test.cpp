/*
 * Runs argument lists through `read_command_line` and checks what comes back. Accepted lines are
 * compared as whole `Cli` records, refused ones and help requests by status, stream and first
 * line, and longer help texts against golden files. A helper for each of these three ways walks
 * the cases, so most tests are tables; a few look at full error texts or at the command tree
 * itself. The golden tests need `ZORVI_CLI_TESTDATA` to name their folder at compile time.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

#include "testkit/temp_home.h"

namespace zorvi::cli {
namespace {

using Args = std::vector<std::string>;

// Writes a command line for failure messages. The brackets keep empty arguments and inner spaces
// visible: `tokens issue` with an empty name prints as `zorvi [tokens] [issue] []`.
std::string joined(const Args& args) {
  std::string text = "zorvi";
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text;
}

// Without a line break `find` gives `npos`, and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A record with the global options at their defaults, for cases that set none of them.
Cli cli_with(Commands command) { return Cli{.command = std::move(command)}; }

// ---- argv -> record ----

struct RecordCase {
  // The arguments after the program name, as `read_command_line` expects them.
  Args args;
  Cli expected;
};

// Expects each line to be accepted and to give exactly the record beside it. Equality covers all
// fields, so an option that wrongly sets a second field fails the case too.
void expect_records(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    auto cli = read_command_line(c.args);
    // A failed assertion leaves this helper, not the calling test: later cases of the same table
    // are skipped, while the test goes on after the call.
    ASSERT_TRUE(cli.has_value()) << joined(c.args) << "\n" << cli.error().text;
    // Compared as a bool, so a failure shows the command line but not the two records.
    EXPECT_TRUE(*cli == c.expected) << joined(c.args);
  }
}

// The global options may stand before the verb, between group and sub-verb, or at the end, and
// give the same record each time.
TEST(ReadCommandLineTest, RootAndGlobalOptions) {
  const Commands tokens_list{TokensCommand{TokensCommand::List{}}};
  const Commands budget_show{BudgetCommand{BudgetCommand::Show{}}};
  // The short option takes its value as the next word, attached, or after an equals sign, which is
  // not part of the value: `-s=X` gives `X`. `--server=` gives an empty string, which differs from
  // no server at all. The first and last cases differ as records, an empty command against
  // `Code{}`, although the dispatcher runs both the same way.
  expect_records({
      {{}, Cli{}},
      {{"--remote"}, Cli{.remote = true}},
      {{"--json"}, Cli{.json = true}},
      {{"--json", "budget", "show"}, Cli{.json = true, .command = budget_show}},
      {{"budget", "--json", "show"}, Cli{.json = true, .command = budget_show}},
      {{"budget", "show", "--json"}, Cli{.json = true, .command = budget_show}},
      {{"tokens", "list", "--server", "X"}, Cli{.server = "X", .command = tokens_list}},
      {{"-s", "X", "tokens", "list"}, Cli{.server = "X", .command = tokens_list}},
      {{"-sX", "tokens", "list"}, Cli{.server = "X", .command = tokens_list}},
      {{"-s=X", "tokens", "list"}, Cli{.server = "X", .command = tokens_list}},
      {{"tokens", "--server=X", "list"}, Cli{.server = "X", .command = tokens_list}},
      {{"--server", "-"}, Cli{.server = "-"}},
      {{"--server="}, Cli{.server = ""}},
      // Repeated options: the last one wins, wherever each stands; a repeated flag stays true.
      {{"-s", "a", "tokens", "list", "-s", "b"}, Cli{.server = "b", .command = tokens_list}},
      {{"--json", "--json", "--remote", "--remote"}, Cli{.json = true, .remote = true}},
      {{"code"}, cli_with(Commands{Code{}})},
  });
}

// Covers the verbs that open or follow a session, and `mcp`, with the edge cases of option values.
TEST(ReadCommandLineTest, SessionCommands) {
  // A lone `-` is an ordinary value, and after `--` even `-x` is a positional. A negative number
  // for `--temperature` needs the equals sign; the spaced form is refused in `UsageErrors`.
  // 4294967295 is the largest value `--top-k` takes, and `+7` is read as 7. The byte `\xff` passes
  // in `--resume`, while `--system` refuses it as invalid UTF-8. The third argument of `mcp call`
  // may be left out.
  expect_records({
      {{"code", "-m", "m1"}, cli_with(Commands{Code{"m1"}})},
      {{"code", "-mm1"}, cli_with(Commands{Code{"m1"}})},
      {{"code", "--model=m1"}, cli_with(Commands{Code{"m1"}})},
      {{"code", "-m", "a", "--model", "b"}, cli_with(Commands{Code{"b"}})},
      {{"acp", "--model", "x"}, cli_with(Commands{Acp{"x"}})},
      {{"acp"}, cli_with(Commands{Acp{}})},
      {{"attach"}, cli_with(Commands{Attach{}})},
      {{"attach", "2"}, cli_with(Commands{Attach{"2"}})},
      {{"attach", "-"}, cli_with(Commands{Attach{"-"}})},
      {{"attach", "--", "-x"}, cli_with(Commands{Attach{"-x"}})},
      {{"chat", "--top-k", "4294967295", "--max-tokens", "0"},
       cli_with(Commands{Chat{.top_k = 4294967295u, .max_tokens = 0u}})},
      {{"chat", "--temperature=-3", "--top-p", "7.5"},
       cli_with(Commands{Chat{.temperature = -3.0f, .top_p = 7.5f}})},
      {{"chat", "--resume", "notes.json", "--stream", "--system", "be brief"},
       cli_with(Commands{Chat{.system = "be brief", .stream = true, .resume = "notes.json"}})},
      {{"chat", "--resume", "\xff.json"}, cli_with(Commands{Chat{.resume = "\xff.json"}})},
      {{"chat", "--system=-x", "-m", "-"}, cli_with(Commands{Chat{.model = "-", .system = "-x"}})},
      {{"prompt", "-m", "small", "-i", "hi"},
       cli_with(Commands{Prompt{.model = "small", .input = "hi"}})},
      {{"prompt", "-i-x"}, cli_with(Commands{Prompt{.input = "-x"}})},
      {{"prompt"}, cli_with(Commands{Prompt{}})},
      {{"prompt", "--stream", "--stream", "--top-k=+7"},
       cli_with(Commands{Prompt{.stream = true, .top_k = 7u}})},
      {{"mcp", "inspect", "npx -y @scope/server"},
       cli_with(Commands{McpCommand{McpCommand::Inspect{"npx -y @scope/server"}}})},
      {{"mcp", "call", "http://127.0.0.1:1/mcp", "echo"},
       cli_with(Commands{McpCommand{McpCommand::Call{"http://127.0.0.1:1/mcp", "echo", {}}}})},
      // The global --server and the SERVER of `mcp inspect` share an id but not their values.
      {{"mcp", "inspect", "--server", "X", "srv"},
       Cli{.server = "X", .command = Commands{McpCommand{McpCommand::Inspect{"srv"}}}}},
      {{"mcp", "call", "srv", "echo", R"({"a":1})"},
       cli_with(Commands{McpCommand{McpCommand::Call{"srv", "echo", R"({"a":1})"}}})},
  });
}

TEST(ReadCommandLineTest, PolicyCommands) {
  using P = PolicyCommand;
  // Reading a command line opens no file: `missing/p.toml` is taken as it stands. The ids of
  // `approve` and `deny` stay text, so `7` is the string "7" and not a number.
  expect_records({
      {{"policy", "show"}, cli_with(Commands{P{P::Show{}}})},
      {{"policy", "diff", "p.toml"}, cli_with(Commands{P{P::Diff{"p.toml"}}})},
      {{"policy", "set", "missing/p.toml"}, cli_with(Commands{P{P::Set{"missing/p.toml"}}})},
      {{"policy", "history"}, cli_with(Commands{P{P::History{}}})},
      {{"policy", "suggest"}, cli_with(Commands{P{P::Suggest{}}})},
      {{"policy", "suggest", "--workspace", "w", "--propose"},
       cli_with(Commands{P{P::Suggest{"w", true}}})},
      {{"policy", "proposals"}, cli_with(Commands{P{P::Proposals{}}})},
      {{"policy", "approve", "7"}, cli_with(Commands{P{P::Approve{"7"}}})},
      {{"policy", "deny", "7"}, cli_with(Commands{P{P::Deny{"7"}}})},
  });
}

// Covers signing in, the verbs without arguments, `feedback` and `completion`.
TEST(ReadCommandLineTest, AccountAndUtilityCommands) {
  // `--magic-link` and `--webauthn` may be given together, while `--password` conflicts with
  // either one in `UsageErrors`. `--score` accepts `-1` as a separate word, unlike the number
  // options of `chat`. An option may also stand before the positional, as `--key speed r1` shows.
  expect_records({
      {{"login"}, cli_with(Commands{Login{}})},
      {{"login", "--magic-link", "--webauthn"},
       cli_with(Commands{Login{.magic_link = true, .webauthn = true}})},
      {{"login", "--password", "--no-start"},
       cli_with(Commands{Login{.password = true, .no_start = true}})},
      {{"register"}, cli_with(Commands{Register{}})},
      {{"whoami", "--json"}, Cli{.json = true, .command = Commands{Whoami{}}}},
      {{"logout"}, cli_with(Commands{Logout{}})},
      {{"models"}, cli_with(Commands{Models{}})},
      {{"catalog"}, cli_with(Commands{Catalog{}})},
      {{"usage"}, cli_with(Commands{Usage{}})},
      {{"feedback", "r1"}, cli_with(Commands{Feedback{.run_id = "r1"}})},
      {{"feedback", "r1", "--score", "-1"},
       cli_with(Commands{Feedback{.run_id = "r1", .score = -1.0}})},
      {{"feedback", "r1", "--score=-1"},
       cli_with(Commands{Feedback{.run_id = "r1", .score = -1.0}})},
      {{"feedback", "--key", "speed", "r1", "--comment", "slow"},
       cli_with(Commands{Feedback{.run_id = "r1", .comment = "slow", .key = "speed"}})},
      {{"completion", "powershell"}, cli_with(Commands{Completion{Shell::PowerShell}})},
      {{"completion", "zsh"}, cli_with(Commands{Completion{Shell::Zsh}})},
  });
}

TEST(ReadCommandLineTest, BudgetTokensAndConfig) {
  using B = BudgetCommand;
  using T = TokensCommand;
  using C = ConfigCommand;
  // The amount is kept as text, so `ten` gets through here, and `-5` needs `--` in front so that
  // it is not taken for an option. Without `--currency` the record holds `USD`. An amount and
  // `--unlimited` may stand together, and the record keeps both. The key of `config set` is not
  // checked either: `server` and `Server` give different records.
  expect_records({
      {{"budget", "set", "500"}, cli_with(Commands{B{B::Set{"500", "USD", true, false}}})},
      {{"budget", "set", "500", "--currency", "EUR", "--hard-cap"},
       cli_with(Commands{B{B::Set{"500", "EUR", true, false}}})},
      {{"budget", "set", "--unlimited"}, cli_with(Commands{B{B::Set{{}, "USD", true, true}}})},
      {{"budget", "set", "500", "--unlimited"},
       cli_with(Commands{B{B::Set{"500", "USD", true, true}}})},
      {{"budget", "set", "ten"}, cli_with(Commands{B{B::Set{"ten", "USD", true, false}}})},
      {{"budget", "set", "--", "-5"}, cli_with(Commands{B{B::Set{"-5", "USD", true, false}}})},
      {{"tokens", "issue", "laptop"}, cli_with(Commands{T{T::Issue{"laptop"}}})},
      {{"tokens", "revoke", "tok_1"}, cli_with(Commands{T{T::Revoke{"tok_1"}}})},
      {{"--json", "tokens", "list"}, Cli{.json = true, .command = Commands{T{T::List{}}}}},
      {{"config", "show"}, cli_with(Commands{C{C::Show{}}})},
      {{"config", "set", "server", "X"}, cli_with(Commands{C{C::Set{"server", "X"}}})},
      {{"config", "set", "Server", "X"}, cli_with(Commands{C{C::Set{"Server", "X"}}})},
      {{"config", "clear"}, cli_with(Commands{C{C::Clear{}}})},
  });
}

// Covers the `model` group with its nested groups `plan` and `external`, where a record sits up to
// three levels deep.
TEST(ReadCommandLineTest, ModelCommands) {
  using M = ModelCommand;
  // Shortens the cases below; lines with global options build their `Cli` in full instead.
  auto model = [](M value) { return cli_with(Commands{std::move(value)}); };
  // Sets the three values the case gives and leaves the other fields at their defaults, so the
  // comparison checks those defaults as well.
  const ExternalAddArgs sonnet{
      .provider = "anthropic", .model_id = "claude-sonnet-5", .name = "Sonnet"};
  // Shared by `demote` and `promote`, which take the same arguments but give different
  // alternatives.
  const PromoteArgs n_d{"n", "d"};
  // Fields fill by name, not by the order typed: `--sha256` before `--version` gives the same
  // `AddArgs`. `plan remove` carries the same `RemoveArgs` as `remove`. A context window of 0 or
  // -5 is kept and differs from one not given. `check` without `--node` gets `ws-01`. With
  // `--server X` at the group and `-s Y` after the last word, the later value `Y` wins, across
  // levels too.
  expect_records({
      {{"model", "list"}, model(M{M::List{}})},
      {{"model", "list", "--task", "text-to-image"}, model(M{M::List{"text-to-image"}})},
      {{"model", "hash", "hf:Qwen/Qwen3-Reranker-0.6B"},
       model(M{M::Hash{"hf:Qwen/Qwen3-Reranker-0.6B"}})},
      {{"model", "plan", "add", "NAME", "SOURCE"},
       model(M{PlanCommand{PlanCommand::Add{"NAME", "SOURCE"}}})},
      {{"model", "plan", "remove", "n", "--purge", "--yes-i-know"},
       model(M{PlanCommand{RemoveArgs{"n", {}, true, true}}})},
      {{"model", "remove", "n"}, model(M{RemoveArgs{"n"}})},
      {{"model", "remove", "n", "--version", "2026-01-02", "--yes-i-know"},
       model(M{RemoveArgs{"n", "2026-01-02", false, true}})},
      {{"model", "external", "list"}, model(M{ExternalCommand{ExternalCommand::List{}}})},
      {{"model", "external", "remove", "acme", "x"},
       model(M{ExternalCommand{ExternalCommand::Remove{"acme", "x"}}})},
      {{"model", "external", "add", "anthropic", "claude-sonnet-5", "--name", "Sonnet"},
       model(M{ExternalCommand{sonnet}})},
      {{"model", "external", "add", "p", "m", "--name=N", "--context-window", "200000", "--input",
        "text_image", "--reasoning", "react", "--thinking", "--notes", "for code"},
       model(M{ExternalCommand{
           ExternalAddArgs{"p", "m", "N", 200000, "text_image", "react", true, "for code"}}})},
      {{"model", "external", "add", "p", "m", "--name", "N", "--context-window=-5"},
       model(M{ExternalCommand{
           ExternalAddArgs{.provider = "p", .model_id = "m", .name = "N", .context_window = -5}}})},
      {{"model", "external", "add", "p", "m", "--name", "N", "--context-window", "0"},
       model(M{ExternalCommand{
           ExternalAddArgs{.provider = "p", .model_id = "m", .name = "N", .context_window = 0}}})},
      {{"model", "add", "qwen3-reranker-0.6b", "hf:Qwen/Qwen3-Reranker-0.6B"},
       model(M{AddArgs{"qwen3-reranker-0.6b", "hf:Qwen/Qwen3-Reranker-0.6B"}})},
      {{"model", "add", "n", "./weights dir", "--sha256", "ab", "--version", "2026-01-02"},
       model(M{AddArgs{"n", "./weights dir", "2026-01-02", "ab"}})},
      {{"model", "store", "llama", "--version", "2026-01-02", "--bucket", "anything"},
       model(M{StoreArgs{"llama", "2026-01-02", "anything"}})},
      {{"model", "inventory"}, model(M{M::Inventory{}})},
      {{"model", "demote", "n", "--version", "d"}, model(M{M::Demote{n_d}})},
      {{"model", "promote", "--version=d", "n"}, model(M{M::Promote{n_d}})},
      {{"model", "reference", "llama", "--version", "2026-01-02", ".zorvi-reference.json"},
       model(M{ReferenceArgs{"llama", "2026-01-02", ".zorvi-reference.json"}})},
      {{"model", "check", "llama", "--version", "2026-01-02"},
       model(M{CheckArgs{"llama", "2026-01-02", std::nullopt, "ws-01"}})},
      {{"model", "check", "llama", "--version", "v", "--image", "i@sha256:0", "--node=ws-02"},
       model(M{CheckArgs{"llama", "v", "i@sha256:0", "ws-02"}})},
      {{"model", "where"}, model(M{M::Where{}})},
      {{"model", "where", "--json"}, Cli{.json = true, .command = Commands{M{M::Where{}}}}},
      {{"model", "--server", "X", "plan", "--json", "add", "n", "s", "-s", "Y"},
       Cli{.server = "Y",
           .json = true,
           .command = Commands{M{PlanCommand{PlanCommand::Add{"n", "s"}}}}}},
      {{"model", "run", "qwen3.5-2b@2026-03-02", "--on", "ws-01/chat"},
       model(M{RunArgs{"qwen3.5-2b@2026-03-02", "ws-01/chat"}})},
      // No form is checked: the handler and the registry judge the values.
      {{"model", "run", "no-at-sign", "--on", ""}, model(M{RunArgs{"no-at-sign", ""}})},
  });
}

// Kept apart from the tables because NaN is not equal to itself, so a record holding it would
// never compare equal to the expected one.
TEST(ReadCommandLineTest, NanAndInfinityReachTheRecords) {
  // `NaN` can be a separate word, while `-inf` begins with a dash and is attached with an equals
  // sign.
  auto cli = read_command_line(Args{"chat", "--temperature", "NaN", "--top-p=-inf"});
  ASSERT_TRUE(cli.has_value());
  // `std::get` throws if the command is not a `Chat`, which fails the test at this point.
  const auto& chat = std::get<Chat>(cli->command->value);
  EXPECT_TRUE(std::isnan(*chat.temperature));
  // `chat` passes infinity on, whereas `feedback --score` refuses it.
  EXPECT_EQ(*chat.top_p, -std::numeric_limits<float>::infinity());
}

// ---- argv -> exit status, stream and first line ----

struct ExitCase {
  Args args;
  int status;
  // Tells asked-for help, which goes to stdout, from the same text shown because a sub-verb was
  // left out, which goes to stderr.
  Stream stream;
  // Only the text up to the first line break is compared. Further lines, such as the names of
  // missing arguments, are checked in tests of their own.
  std::string first_line;
};

// Expects each line to end the program instead of giving a record. Help and version count as such
// endings too, with status 0.
void expect_exits(const std::vector<ExitCase>& cases) {
  for (const ExitCase& c : cases) {
    auto cli = read_command_line(c.args);
    // Has to stop the helper: the lines below call `error()`, which may not be used on a result
    // that holds a value.
    ASSERT_FALSE(cli.has_value()) << joined(c.args);
    EXPECT_EQ(cli.error().status, c.status) << joined(c.args);
    EXPECT_EQ(cli.error().stream, c.stream) << joined(c.args);
    EXPECT_EQ(first_line(cli.error().text), c.first_line) << joined(c.args);
  }
}

// A second copy of the root's about, because the one in `cli.cpp` sits in an unnamed namespace and
// cannot be reached from here. A change of wording has to be made in both.
constexpr std::string_view kRootAboutLine =
    "Work on the code in this folder with ZORVI — or run one of the commands below";

// Both count as answered requests: status 0 on stdout. Asking for help on an unknown name is a
// usage error.
TEST(ReadCommandLineTest, HelpAndVersion) {
  const std::string root(kRootAboutLine);
  // The first request met decides: `-hV` prints help, and in the line with `--bogus` the help
  // comes before the unknown option is looked at. `help budget set`, `budget help set` and `budget
  // set --help` begin with the same line. The version is written out here, so these cases have to
  // change when `ZORVI_VERSION` does.
  expect_exits({
      {{"-h"}, 0, Stream::Stdout, root},
      {{"--help"}, 0, Stream::Stdout, root},
      {{"help"}, 0, Stream::Stdout, root},
      {{"--json", "code", "-m", "x", "-h", "--bogus"},
       0,
       Stream::Stdout,
       "Work on the code in this folder with ZORVI (what plain `zorvi` does)"},
      {{"-V"}, 0, Stream::Stdout, "zorvi 2.12.0"},
      {{"--version"}, 0, Stream::Stdout, "zorvi 2.12.0"},
      {{"--json", "-V"}, 0, Stream::Stdout, "zorvi 2.12.0"},
      {{"help", "budget"}, 0, Stream::Stdout, "Usage: zorvi budget [OPTIONS] <COMMAND>"},
      {{"help", "budget", "set"}, 0, Stream::Stdout, "Set or clear the monthly budget"},
      {{"budget", "help", "set"}, 0, Stream::Stdout, "Set or clear the monthly budget"},
      {{"budget", "help"}, 0, Stream::Stdout, "Usage: zorvi budget [OPTIONS] <COMMAND>"},
      {{"budget", "set", "--help"}, 0, Stream::Stdout, "Set or clear the monthly budget"},
      {{"help", "help"},
       0,
       Stream::Stdout,
       "Print this message or the help of the given subcommand(s)"},
      {{"help", "-h"},
       0,
       Stream::Stdout,
       "Print this message or the help of the given subcommand(s)"},
      {{"help", "nope"}, 2, Stream::Stderr, "error: unrecognized subcommand 'nope'"},
      {{"help", "budget", "nope"}, 2, Stream::Stderr, "error: unrecognized subcommand 'nope'"},
      {{"-hV"}, 0, Stream::Stdout, root},
  });
}

// A group given alone shows its help but ends with status 2 on stderr, so a script does not take
// it for success.
TEST(ReadCommandLineTest, GroupsWithoutSubVerb) {
  // What counts is whether anything follows the group's name. `--json budget` still shows the
  // help, while `budget --json`, and even `budget --`, gives the error about a missing subcommand.
  // Sub-verbs are compared exactly, so `Show` is unknown. Long abouts are wrapped, so the first
  // line for `policy` ends early: it has 89 characters, and the next word, `credentials`, would
  // bring it to 101.
  expect_exits({
      {{"budget"}, 2, Stream::Stderr, "Usage: zorvi budget [OPTIONS] <COMMAND>"},
      {{"--json", "budget"}, 2, Stream::Stderr, "Usage: zorvi budget [OPTIONS] <COMMAND>"},
      {{"tokens"}, 2, Stream::Stderr, "Usage: zorvi tokens [OPTIONS] <COMMAND>"},
      {{"config"}, 2, Stream::Stderr, "Usage: zorvi config [OPTIONS] <COMMAND>"},
      {{"mcp"},
       2,
       Stream::Stderr,
       "Look at an MCP server's tools before letting an agent use them, or call one by hand"},
      {{"policy"},
       2,
       Stream::Stderr,
       "See or change what your sandbox may touch: the folders, "
       "the network destinations (and the"},
      {{"budget", "--json"},
       2,
       Stream::Stderr,
       "error: 'zorvi budget' requires a subcommand but one was not provided"},
      {{"mcp", "-s", "x"},
       2,
       Stream::Stderr,
       "error: 'zorvi mcp' requires a subcommand but one was not provided"},
      {{"budget", "--"},
       2,
       Stream::Stderr,
       "error: 'zorvi budget' requires a subcommand but one was not provided"},
      {{"budget", "nope"}, 2, Stream::Stderr, "error: unrecognized subcommand 'nope'"},
      {{"mcp", "frob"}, 2, Stream::Stderr, "error: unrecognized subcommand 'frob'"},
      {{"policy", "Show"}, 2, Stream::Stderr, "error: unrecognized subcommand 'Show'"},
  });
  // The same words are a case in the table above, which expects an error, so `error()` is read
  // here without a check of its own.
  auto missing = read_command_line(Args{"budget", "--json"});
  // The sub-verbs are listed in the order of their declaration, with `help` last. The line breaks
  // in the search text make sure that this is a whole line.
  EXPECT_NE(missing.error().text.find("\n  [subcommands: show, set, help]\n"), std::string::npos)
      << missing.error().text;
}

// Each of these lines is refused with status 2 on stderr, and the first line names the argument at
// fault.
TEST(ReadCommandLineTest, UsageErrors) {
  // The same first line whatever is missing; the missing names follow on later lines, which this
  // table does not look at.
  const std::string required = "error: the following required arguments were not provided:";
  // 4294967296 is one above the largest `--top-k`. `--top-k=-1` reaches the range check, while in
  // `--top-k -1` the `-1` is taken for an unknown option. `--score` accepts a word with a dash as
  // its value, so `--score --comment` complains of a bad number, where `--system --stream`
  // complains of a missing value. A score has to be finite, and 1e400 is too large for a double. A
  // conflict names the option typed first, then the other. After `--`, `code` is no longer a verb.
  expect_exits({
      {{"Budget"}, 2, Stream::Stderr, "error: unrecognized subcommand 'Budget'"},
      {{"--", "code"}, 2, Stream::Stderr, "error: unexpected argument 'code' found"},
      {{"code", "--remote"}, 2, Stream::Stderr, "error: unexpected argument '--remote' found"},
      {{"code", "extra"}, 2, Stream::Stderr, "error: unexpected argument 'extra' found"},
      {{"budget", "show", "-V"}, 2, Stream::Stderr, "error: unexpected argument '-V' found"},
      {{"--bogus"}, 2, Stream::Stderr, "error: unexpected argument '--bogus' found"},
      {{"--json=true"},
       2,
       Stream::Stderr,
       "error: unexpected value 'true' for '--json' found; no more were expected"},
      {{"-s"},
       2,
       Stream::Stderr,
       "error: a value is required for '--server <SERVER>' but none was supplied"},
      {{"chat", "--top-k", "4294967296"},
       2,
       Stream::Stderr,
       "error: invalid value '4294967296' for '--top-k <TOP_K>': 4294967296 is not in "
       "0..=4294967295"},
      {{"chat", "--top-k=-1"},
       2,
       Stream::Stderr,
       "error: invalid value '-1' for '--top-k <TOP_K>': -1 is not in 0..=4294967295"},
      {{"chat", "--top-k", "-1"}, 2, Stream::Stderr, "error: unexpected argument '-1' found"},
      {{"chat", "--max-tokens", "ten"},
       2,
       Stream::Stderr,
       "error: invalid value 'ten' for '--max-tokens <MAX_TOKENS>': invalid digit found in string"},
      {{"chat", "--temperature", "-3"}, 2, Stream::Stderr, "error: unexpected argument '-3' found"},
      {{"chat", "--temperature", "warm"},
       2,
       Stream::Stderr,
       "error: invalid value 'warm' for '--temperature <TEMPERATURE>': invalid float literal"},
      {{"chat", "--system"},
       2,
       Stream::Stderr,
       "error: a value is required for '--system <SYSTEM>' but none was supplied"},
      {{"chat", "--system", "--stream"},
       2,
       Stream::Stderr,
       "error: a value is required for '--system <SYSTEM>' but none was supplied"},
      {{"chat", "--system", "\xff"}, 2, Stream::Stderr, "error: invalid UTF-8 was detected"},
      {{"chat", "-i", "x"}, 2, Stream::Stderr, "error: unexpected argument '-i' found"},
      {{"prompt", "--resume", "x"},
       2,
       Stream::Stderr,
       "error: unexpected argument '--resume' found"},
      {{"attach", "--model", "x"}, 2, Stream::Stderr, "error: unexpected argument '--model' found"},
      {{"attach", "1", "2"}, 2, Stream::Stderr, "error: unexpected argument '2' found"},
      {{"login", "--password", "--webauthn"},
       2,
       Stream::Stderr,
       "error: the argument '--password' cannot be used with '--webauthn'"},
      {{"login", "--webauthn", "--password"},
       2,
       Stream::Stderr,
       "error: the argument '--webauthn' cannot be used with '--password'"},
      {{"login", "--magic-link", "--password"},
       2,
       Stream::Stderr,
       "error: the argument '--magic-link' cannot be used with '--password'"},
      {{"feedback"}, 2, Stream::Stderr, required},
      {{"feedback", "a", "b"}, 2, Stream::Stderr, "error: unexpected argument 'b' found"},
      {{"feedback", "r", "--score", "--comment"},
       2,
       Stream::Stderr,
       "error: invalid value '--comment' for '--score <SCORE>': invalid float literal"},
      {{"feedback", "r", "--score", "nan"},
       2,
       Stream::Stderr,
       "error: invalid value 'nan' for '--score <SCORE>': invalid float literal"},
      {{"feedback", "r", "--score", "-inf"},
       2,
       Stream::Stderr,
       "error: invalid value '-inf' for '--score <SCORE>': invalid float literal"},
      {{"feedback", "r", "--score=1e400"},
       2,
       Stream::Stderr,
       "error: invalid value '1e400' for '--score <SCORE>': invalid float literal"},
      {{"feedback", "r", "--score"},
       2,
       Stream::Stderr,
       "error: a value is required for '--score <SCORE>' but none was supplied"},
      {{"completion", "PowerShell"},
       2,
       Stream::Stderr,
       "error: invalid value 'PowerShell' for '<SHELL>'"},
      {{"completion", "pwsh"}, 2, Stream::Stderr, "error: invalid value 'pwsh' for '<SHELL>'"},
      {{"completion"}, 2, Stream::Stderr, required},
      {{"whoami", "x"}, 2, Stream::Stderr, "error: unexpected argument 'x' found"},
      {{"usage", "--x"}, 2, Stream::Stderr, "error: unexpected argument '--x' found"},
      {{"budget", "set"}, 2, Stream::Stderr, required},
      {{"budget", "set", "10", "20"}, 2, Stream::Stderr, "error: unexpected argument '20' found"},
      {{"budget", "set", "-5"}, 2, Stream::Stderr, "error: unexpected argument '-5' found"},
      {{"budget", "set", "--hard-cap=false"},
       2,
       Stream::Stderr,
       "error: unexpected value 'false' for '--hard-cap' found; no more were expected"},
      {{"tokens", "issue", "a", "b"}, 2, Stream::Stderr, "error: unexpected argument 'b' found"},
      {{"tokens", "revoke"}, 2, Stream::Stderr, required},
      {{"config", "set", "server"}, 2, Stream::Stderr, required},
      {{"config", "set", "server", "x", "y"},
       2,
       Stream::Stderr,
       "error: unexpected argument 'y' found"},
      {{"mcp", "call", "srv"}, 2, Stream::Stderr, required},
      {{"policy", "diff"}, 2, Stream::Stderr, required},
      {{"policy", "suggest", "--propose=yes"},
       2,
       Stream::Stderr,
       "error: unexpected value 'yes' for '--propose' found; no more were expected"},
  });
}

// A value that becomes one segment of a request's path names one thing: empty, it would name the
// whole collection (DELETE on the token list), so it is refused like a missing value; "." and ".."
// would be removed from the path on the way (DELETE on /api/v1/me/), so they are invalid values.
TEST(ReadCommandLineTest, EmptyAndDotNamesOfRequestPathsAreUsageErrors) {
  // One command line with a gap for the name, used with each bad name in turn.
  struct Place {
    Args args;  // "@" stands where the name goes
    // How the message names the argument: `<ID>` for a positional, the long option with its
    // placeholder for an option, even if the short form was typed.
    std::string shown;
  };
  // Mixes the ways a name can arrive: as a positional, after `--`, as the next word, and attached
  // with an equals sign. With an empty name, `--version=@` becomes `--version=`, which has to be
  // refused just like an empty word.
  const std::vector<Place> places = {
      {{"tokens", "revoke", "@"}, "<ID>"},
      {{"policy", "approve", "@"}, "<ID>"},
      {{"policy", "deny", "--", "@"}, "<ID>"},
      {{"model", "remove", "@"}, "<NAME>"},
      {{"model", "remove", "m", "--version=@"}, "--version <VERSION>"},
      {{"model", "plan", "remove", "@"}, "<NAME>"},
      {{"chat", "--model", "@"}, "--model <MODEL>"},
      {{"prompt", "-m", "@", "-i", "hi"}, "--model <MODEL>"},
      {{"code", "--model=@"}, "--model <MODEL>"},
      {{"acp", "-m=@"}, "--model <MODEL>"},
  };
  // Ends up with 30 cases, from ten places and three names.
  std::vector<ExitCase> cases;
  for (const Place& p : places) {
    for (const std::string name : {"", ".", ".."}) {
      // A copy, so that the `@` is still there for the next name.
      Args args = p.args;
      for (std::string& arg : args) {
        // Replaces the `@` inside an argument as well, not just one that stands alone: with the
        // name `..`, `--model=@` turns into `--model=..`. Arguments without an `@` stay as they
        // are.
        if (const std::size_t at = arg.find('@'); at != std::string::npos) arg.replace(at, 1, name);
      }
      // The empty name gets the wording of a missing value, the dots that of an invalid one. For
      // `tokens revoke ..` the expected line is: error: invalid value '..' for '<ID>': a name
      // cannot be "." or "..".
      cases.push_back(
          {args, 2, Stream::Stderr,
           name.empty() ? "error: a value is required for '" + p.shown + "' but none was supplied"
                        : "error: invalid value '" + name + "' for '" + p.shown +
                              "': a name cannot be \".\" or \"..\""});
    }
  }
  expect_exits(cases);
  // Names in a request's body may be empty or dots: the platform answers for them. Three dots
  // are a name like any other.
  expect_records({
      {{"tokens", "issue", ""}, cli_with(Commands{TokensCommand{TokensCommand::Issue{""}}})},
      {{"tokens", "issue", ".."}, cli_with(Commands{TokensCommand{TokensCommand::Issue{".."}}})},
      {{"tokens", "revoke", "..."},
       cli_with(Commands{TokensCommand{TokensCommand::Revoke{"..."}}})},
  });
}

// Compares whole messages, to pin what the tables leave out: the detail lines, the blank lines and
// the usage of the verb concerned, not of the root.
TEST(ReadCommandLineTest, UsageErrorsShowTheUsageOfTheCommandConcerned) {
  // The amount may be left out when `--unlimited` is given. That is why the usage shows `[AMOUNT]`
  // in square brackets although the error, with neither of them given, lists `<AMOUNT>` as
  // required.
  auto cli = read_command_line(Args{"budget", "set"});
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().text,
            "error: the following required arguments were not provided:\n"
            "  <AMOUNT>\n"
            "\n"
            "Usage: zorvi budget set [OPTIONS] [AMOUNT]\n"
            "\n"
            "For more information, try '--help'.\n");
  cli = read_command_line(Args{"completion", "pwsh"});
  ASSERT_FALSE(cli.has_value());
  // The possible values follow the error directly, without a blank line between, and `<SHELL>`
  // stands in angle brackets because it is always needed.
  EXPECT_EQ(cli.error().text,
            "error: invalid value 'pwsh' for '<SHELL>'\n"
            "  [possible values: bash, elvish, fish, powershell, zsh]\n"
            "\n"
            "Usage: zorvi completion [OPTIONS] <SHELL>\n"
            "\n"
            "For more information, try '--help'.\n");
}

// The same kinds of refusal inside the `model` group, where the message also has to name nested
// commands by their full path, as in 'zorvi model plan'.
TEST(ReadCommandLineTest, ModelUsageErrors) {
  const std::string required = "error: the following required arguments were not provided:";
  // `--purge` is refused without `--yes-i-know`, both in `remove` and in `plan remove`. The
  // context window is a signed 32-bit number, so 3000000000 lies above its limit of 2147483647,
  // and `128k` is not a number at all. Fixed choices are compared exactly: `react` is accepted in
  // `ModelCommands`, `ReAct` is not. `-V` is unknown here as well, since the group carries no
  // version.
  expect_exits({
      {{"model", "--json"},
       2,
       Stream::Stderr,
       "error: 'zorvi model' requires a subcommand but one was not provided"},
      {{"model", "plan", "-s", "x"},
       2,
       Stream::Stderr,
       "error: 'zorvi model plan' requires a subcommand but one was not provided"},
      {{"model", "frob"}, 2, Stream::Stderr, "error: unrecognized subcommand 'frob'"},
      {{"model", "List"}, 2, Stream::Stderr, "error: unrecognized subcommand 'List'"},
      {{"model", "-V"}, 2, Stream::Stderr, "error: unexpected argument '-V' found"},
      {{"model", "check", "llama"}, 2, Stream::Stderr, required},
      {{"model", "check", "llama", "--version"},
       2,
       Stream::Stderr,
       "error: a value is required for '--version <VERSION>' but none was supplied"},
      {{"model", "store", "llama", "--version", "2026-01-02"}, 2, Stream::Stderr, required},
      {{"model", "demote", "n"}, 2, Stream::Stderr, required},
      {{"model", "reference", "llama", "--version", "d"}, 2, Stream::Stderr, required},
      {{"model", "hash"}, 2, Stream::Stderr, required},
      {{"model", "hash", "a", "b"}, 2, Stream::Stderr, "error: unexpected argument 'b' found"},
      {{"model", "plan", "add", "NAME"}, 2, Stream::Stderr, required},
      {{"model", "external", "remove", "openai"}, 2, Stream::Stderr, required},
      {{"model", "external", "add", "p", "m"}, 2, Stream::Stderr, required},
      {{"model", "external", "add", "p", "m", "--name", "N", "--input", "image"},
       2,
       Stream::Stderr,
       "error: invalid value 'image' for '--input <INPUT>'"},
      {{"model", "external", "add", "p", "m", "--name", "N", "--reasoning", "ReAct"},
       2,
       Stream::Stderr,
       "error: invalid value 'ReAct' for '--reasoning <REASONING>'"},
      {{"model", "external", "add", "p", "m", "--name", "N", "--context-window", "3000000000"},
       2,
       Stream::Stderr,
       "error: invalid value '3000000000' for '--context-window <CONTEXT_WINDOW>': 3000000000 is "
       "not in -2147483648..=2147483647"},
      {{"model", "external", "add", "p", "m", "--name", "N", "--context-window", "128k"},
       2,
       Stream::Stderr,
       "error: invalid value '128k' for '--context-window <CONTEXT_WINDOW>': invalid digit found "
       "in string"},
      {{"model", "external", "add", "p", "m", "--name", "N", "--thinking=true"},
       2,
       Stream::Stderr,
       "error: unexpected value 'true' for '--thinking' found; no more were expected"},
      {{"model", "external", "list", "x"},
       2,
       Stream::Stderr,
       "error: unexpected argument 'x' found"},
      {{"model", "run", "c", "--slot", "ws-01/chat"},
       2,
       Stream::Stderr,
       "error: unexpected argument '--slot' found"},
      {{"model", "run", "c"}, 2, Stream::Stderr, required},
      {{"model", "inventory", "--anything"},
       2,
       Stream::Stderr,
       "error: unexpected argument '--anything' found"},
      {{"model", "where", "x"}, 2, Stream::Stderr, "error: unexpected argument 'x' found"},
      {{"model", "remove", "n", "--purge"}, 2, Stream::Stderr, required},
      {{"model", "plan", "remove", "n", "--purge"}, 2, Stream::Stderr, required},
  });
  // Shows which argument was missing, which the shared first line in the table does not tell.
  auto purge = read_command_line(Args{"model", "remove", "n", "--purge"});
  // Cuts the text at the first blank line, which leaves the error and its list of missing
  // arguments and drops the usage after them.
  EXPECT_EQ(purge.error().text.substr(0, purge.error().text.find("\n\n")),
            "error: the following required arguments were not provided:\n  --yes-i-know");
  auto check = read_command_line(Args{"model", "check", "llama"});
  // An option that takes a value is listed with its placeholder; the flag `--yes-i-know` above is
  // listed bare.
  EXPECT_EQ(check.error().text.substr(0, check.error().text.find("\n\n")),
            "error: the following required arguments were not provided:\n  --version <VERSION>");
}

// The nested groups behave like those of the root: alone, they print their own help on stderr with
// status 2.
TEST(ReadCommandLineTest, ModelGroupsAloneShowTheirHelp) {
  // The about of `model` is longer than one line. Its first line ends after 97 characters, because
  // the next word, `registry`, would bring it to 106.
  expect_exits({
      {{"model"},
       2,
       Stream::Stderr,
       "Manage the registered model versions a serving host may load: list, hash, add, remove, "
       "and on the"},
      {{"model", "plan"},
       2,
       Stream::Stderr,
       "Preview what adding or removing a model does to our code, before it happens. Registry "
       "host only"},
      {{"model", "external"},
       2,
       Stream::Stderr,
       "Models outside providers serve through their APIs: register, list or retire them. "
       "Registry host only"},
  });
}

// Help asked for at any depth is that of the innermost command named, not of the `model` group.
TEST(ReadCommandLineTest, ModelVerbsShowTheirOwnHelp) {
  // The order decides in the last two cases. In `--version -h` the option is still waiting for its
  // value and `-h` is not taken as one, so the value is reported missing. In `-h --version` the
  // help is given before the unfinished option is reached. `external help add` shows that nested
  // groups have a `help` of their own.
  expect_exits({
      {{"model", "run", "--help"},
       0,
       Stream::Stdout,
       "Run a promoted model version on a GPU slot: the registry records the choice once that "
       "version's"},
      {{"model", "demote", "-h"},
       0,
       Stream::Stdout,
       "Demote a model version: the worker issuer stops certifying workers for it. It stays "
       "registered and"},
      {{"model", "plan", "remove", "-h"},
       0,
       Stream::Stdout,
       "What removing a model (every version without `--version`) would free: the "
       "implementations no other"},
      {{"model", "external", "help", "add"},
       0,
       Stream::Stdout,
       "Register a provider's model, or replace what the registry holds for it"},
      // On these verbs `--version` takes a value; `-h` still wins.
      {{"model", "check", "--version", "-h"},
       2,
       Stream::Stderr,
       "error: a value is required for '--version <VERSION>' but none was supplied"},
      {{"model", "check", "-h", "--version"},
       0,
       Stream::Stdout,
       "Check a registered model version: our code runs it on a GPU node and must reproduce its "
       "reference"},
  });
}

// Guards the verb table from two sides: the lookup by name, and the order in which the tree lists
// the verbs.
TEST(ReadCommandLineTest, VerbNamesAreKnownExactly) {
  // The twenty verbs are written out instead of taken from the table, so one that is renamed or
  // dropped there fails here.
  for (std::string_view name :
       {"code",     "acp",      "mcp",    "policy", "attach", "chat",      "prompt",
        "login",    "register", "whoami", "logout", "models", "catalog",   "usage",
        "feedback", "budget",   "tokens", "config", "model",  "completion"}) {
    EXPECT_TRUE(Commands::has_subcommand(name)) << name;
  }
  // Near misses: another case, an empty name, a longer word, a trailing space, and `plan`, which
  // exists only below `model`. `help` is no verb either, although the tree below lists it.
  for (std::string_view name : {"help", "Code", "", "model2", "budget ", "plan"}) {
    EXPECT_FALSE(Commands::has_subcommand(name)) << name;
  }
  const Command root = Cli::command_tree();
  std::vector<std::string> listed;
  for (const Command& sub : root.subcommands) listed.push_back(sub.name);
  // The order is part of the check, because the root's help follows it. The list has 21 names, the
  // twenty verbs and then `help`.
  EXPECT_EQ(listed,
            (std::vector<std::string>{
                "code",     "acp",      "mcp",    "policy", "attach", "chat",       "prompt",
                "login",    "register", "whoami", "logout", "models", "catalog",    "usage",
                "feedback", "budget",   "tokens", "config", "model",  "completion", "help"}));
}

// ---- help output against golden files ----

// Compares the stdout text of `args` with testdata/<name>; ZORVI_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const Args& args, const std::string& name) {
  auto cli = read_command_line(args);
  ASSERT_FALSE(cli.has_value()) << joined(args);
  // Stops before the rewriting step, so the text of a usage error cannot end up in a golden file.
  ASSERT_EQ(cli.error().status, 0) << cli.error().text;
  const std::string path = std::string(ZORVI_CLI_TESTDATA) + "/" + name;
  // Only the presence of the variable counts, so setting it to 0 rewrites the files as well.
  if (std::getenv("ZORVI_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is read below. Binary mode keeps the line breaks as they are on every platform.
    std::ofstream(path, std::ios::binary) << cli.error().text;
  }
  // Right after a rewrite this compares the text with its own copy and proves only that the write
  // worked. To check the output, run again without the variable.
  EXPECT_EQ(cli.error().text, testkit::read_file(path)) << "golden file " << path;
}

// `-h` and `--help` have separate files, a short and a long form of the same help.
TEST(HelpGoldenTest, Root) {
  expect_golden({"-h"}, "root_short.txt");
  expect_golden({"--help"}, "root_long.txt");
  // Uses the file of `--help` on purpose, so the two have to print the same text. In a rewriting
  // run the later call overwrites the earlier one, and a difference shows only in the next normal
  // run.
  expect_golden({"help"}, "root_long.txt");
}

// Covers one group without an about, `budget`, and one with a long about that has to be wrapped,
// `policy`.
TEST(HelpGoldenTest, Groups) {
  expect_golden({"budget", "--help"}, "budget_long.txt");
  expect_golden({"policy", "-h"}, "policy_short.txt");
  // Asks through `help`, which gives the long form, like `--help`.
  expect_golden({"help", "policy"}, "policy_long.txt");
}

// `model` is the verb whose short and long texts are set separately in the table, so both forms
// are pinned.
TEST(HelpGoldenTest, ModelTree) {
  expect_golden({"model", "-h"}, "model_short.txt");
  expect_golden({"model", "--help"}, "model_long.txt");
  // Reaches a command three levels down from the root by listing the path after `help`.
  expect_golden({"help", "model", "external", "add"}, "model_external_add_long.txt");
  expect_golden({"model", "remove", "-h"}, "model_remove_short.txt");
}

// Pins how help shows an option's default and the list of values an argument accepts.
TEST(HelpGoldenTest, VerbsWithDefaultsAndPossibleValues) {
  expect_golden({"budget", "set", "-h"}, "budget_set_short.txt");
  expect_golden({"feedback", "--help"}, "feedback_long.txt");
  expect_golden({"help", "completion"}, "completion_long.txt");
}

// Makes sure that a group given alone prints the short help and not the long one.
TEST(HelpGoldenTest, GroupAloneShowsTheShortHelpOnStderr) {
  auto alone = read_command_line(Args{"policy"});
  auto asked = read_command_line(Args{"policy", "-h"});
  // Both have to hold an error before their texts are read. The comparison covers the text alone;
  // the status and stream of a bare group are checked in `GroupsWithoutSubVerb`.
  ASSERT_FALSE(alone.has_value());
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(alone.error().text, asked.error().text);
}

}  // namespace
}  // namespace zorvi::cli
