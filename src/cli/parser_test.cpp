// The parser, the help renderer and the reading step on small trees of their own, for the parts
// of the grammar the program's tree does not exercise (requirements between options, clusters,
// repeated values, declaration faults) and for the reading step's safety nets.
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/cli.h"

namespace zorvi::cli {
namespace {

using Args = std::vector<std::string>;

// `t [-a] [-b] [-n N] [--level L] run <CHOICE> --on <SLOT> [--purge --yes-i-know] [FILES]...`,
// with `--trace` global from `run` down.
Command test_tree() {
  // The root does not require its verb, so a line of options alone, such as `-ab`, is accepted.
  // `run` has both positionals and a verb, which tests how the two share the plain words.
  // requires_args names an id (`yes_i_know`), not the spelling on the command line.
  return finalize(Command{
      .name = "t",
      .about = "A test tree",
      .args = {Arg{.id = "a", .short_name = 'a', .kind = ValueKind::Flag},
               Arg{.id = "b", .short_name = 'b', .kind = ValueKind::Flag},
               Arg{.id = "n", .short_name = 'n', .kind = ValueKind::I32},
               Arg{.id = "secret", .long_name = "secret", .kind = ValueKind::Flag, .hidden = true}},
      .subcommands = {Command{
          .name = "run",
          .about = "Run one",
          .args =
              {Arg{.id = "choice", .value_name = "CHOICE", .required = true},
               Arg{.id = "slot", .long_name = "on", .value_name = "SLOT", .required = true},
               Arg{.id = "purge",
                   .long_name = "purge",
                   .kind = ValueKind::Flag,
                   .requires_args = {"yes_i_know"}},
               Arg{.id = "yes_i_know", .long_name = "yes-i-know", .kind = ValueKind::Flag},
               Arg{.id = "trace", .long_name = "trace", .kind = ValueKind::Flag, .global = true},
               Arg{.id = "files",
                   .value_name = "FILES",
                   .kind = ValueKind::Text,
                   .multiple = true}},
          .subcommands = {Command{.name = "deeper"}},
      }},
  });
}

// The tree is a temporary destroyed when this returns, so the matches and messages the tests read
// afterwards must not refer into it.
std::expected<ArgMatches, Exit> parse_test(const Args& args) { return parse(test_tree(), args); }

// Without a newline, find() gives npos and the whole text is returned.
std::string top_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(ParserTest, ShortFlagsClusterAndTheLastMayTakeAValue) {
  // All five spellings must give the same three values. In `-ban=5` the flags change places and
  // the `=` is dropped; in `-abn` the value is the next word.
  for (const Args& args : {Args{"-ab", "-n", "5"}, Args{"-abn5"}, Args{"-abn", "5"}, Args{"-ban=5"},
                           Args{"-a", "-b", "-n5"}}) {
    auto matches = parse_test(args);
    ASSERT_TRUE(matches.has_value()) << args[0] << "\n" << matches.error().text;
    // remove_one() returns an optional, so this fails both for a missing value and for a wrong
    // one.
    EXPECT_EQ(matches->remove_one<bool>("a"), true);
    EXPECT_EQ(matches->remove_one<bool>("b"), true);
    EXPECT_EQ(matches->remove_one<std::int32_t>("n"), 5);
  }
  // The value is attached, so the check for a leading hyphen does not apply; as a separate word,
  // `-5` would be refused.
  auto negative = parse_test(Args{"-n-5"});
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->remove_one<std::int32_t>("n"), -5);

  // `a` is read without complaint before `x` fails, and the message names that letter rather than
  // the whole cluster.
  auto unknown = parse_test(Args{"-ax"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(top_line(unknown.error().text), "error: unexpected argument '-x' found");
}

TEST(ParserTest, RequiredOptionsRequirementsAndHiddenArguments) {
  struct Case {
    Args args;
    std::string error;  // empty: accepted
  };
  // Missing arguments are listed in declaration order, so `run` alone names `<CHOICE>` before
  // `--on <SLOT>`. `--purge` makes `--yes-i-know` required although it is optional by itself.
  // `--secret` is hidden but still accepted, though not below the root, because it is not global.
  const Case cases[] = {
      {{"run", "x", "--on", "s"}, ""},
      {{"run", "--on=s", "x", "--purge", "--yes-i-know"}, ""},
      {{"run", "x"}, "error: the following required arguments were not provided:\n  --on <SLOT>"},
      {{"run", "--on", "s"},
       "error: the following required arguments were not provided:\n  <CHOICE>"},
      {{"run"},
       "error: the following required arguments were not provided:\n  <CHOICE>\n  --on <SLOT>"},
      {{"run", "x", "--on", "s", "--purge"},
       "error: the following required arguments were not provided:\n  --yes-i-know"},
      {{"--secret"}, ""},
      {{"run", "--secret"}, "error: unexpected argument '--secret' found"},
  };
  // The expected error is compared as a prefix, which leaves out the usage text after it.
  for (const Case& c : cases) {
    auto matches = parse_test(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(matches.has_value()) << c.args[0] << "\n" << matches.error().text;
    } else {
      // ASSERT leaves the test here, since calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(matches.has_value()) << c.error;
      EXPECT_EQ(matches.error().text.substr(0, c.error.size()), c.error);
      EXPECT_EQ(matches.error().status, kUsageStatus);
    }
  }
  // A help request also comes back as an Exit, so the result holds no value.
  auto help = parse_test(Args{"-h"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().text.find("secret"), std::string::npos) << help.error().text;
}

TEST(ParserTest, MultiplePositionalsDoubleDashAndGlobalsBelowTheRoot) {
  // `x` fills CHOICE and `f1` starts FILES, which goes on collecting after `--trace` and after
  // `--`. The second `--on` comes behind `--`, so it is a file name and the slot keeps `s`.
  auto matches = parse_test(Args{"run", "x", "--on", "s", "f1", "--trace", "--", "--on", "-"});
  ASSERT_TRUE(matches.has_value()) << matches.error().text;
  auto run = matches->remove_subcommand();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->second.remove_one<std::string>("slot"), "s");
  EXPECT_EQ(run->second.remove_one<bool>("trace"), true);
  EXPECT_EQ(run->second.remove_one<std::vector<std::string>>("files"),
            (std::vector<std::string>{"f1", "--on", "-"}));

  // A global declared by `run` is accepted below it and lands in `run`'s matches.
  matches = parse_test(Args{"run", "x", "--on", "s", "deeper", "--trace"});
  ASSERT_TRUE(matches.has_value()) << matches.error().text;
  run = matches->remove_subcommand();
  // The false filled in when `run` closed must have been replaced by the true given after
  // `deeper`.
  EXPECT_EQ(run->second.remove_one<bool>("trace"), true);
  EXPECT_EQ(*run->second.subcommand_name(), "deeper");

  // Globals are passed down to verbs and not up, so the root does not know an option that `run`
  // declares.
  auto above = parse_test(Args{"--trace", "run", "x", "--on", "s"});
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(top_line(above.error().text), "error: unexpected argument '--trace' found");
}

TEST(ParserTest, UsageNamesRequiredOptionsAndPositionals) {
  // Kept in a local because find_subcommand() returns a pointer into the tree.
  const Command tree = test_tree();
  // Required options are spelled out, while optional ones such as `--purge` fall under
  // `[OPTIONS]`. The tree does not declare `help`; finalize() adds it, with a repeatable
  // positional for the path of verbs.
  EXPECT_EQ(render_usage(*tree.find_subcommand("run"), "t run"),
            "t run [OPTIONS] --on <SLOT> <CHOICE> [FILES]... [COMMAND]");
  EXPECT_EQ(render_usage(*tree.find_subcommand("help"), "t help"), "t help [OPTIONS] [COMMAND]...");
}

TEST(ParserTest, HelpWrapsAtTheGivenWidth) {
  const Command tree = finalize(Command{
      .name = "w",
      .about = "one two three four five six seven eight nine ten eleven twelve",
      .args = {Arg{.id = "x",
                   .long_name = "xx",
                   .help = "alpha beta gamma delta epsilon zeta eta "
                           "theta iota kappa lambda mu"}},
  });
  // The first line has 39 characters, and `nine` would take it past 40. Option help starts at
  // column 16, so `alpha beta gamma delta` ends at 38 and `epsilon` wraps to the same column.
  // `<X>` comes from the id, as no value name is given.
  EXPECT_EQ(render_help(tree, "w", HelpLength::Short, HelpLayout{.width = 40}),
            "one two three four five six seven eight\n"
            "nine ten eleven twelve\n"
            "\n"
            "Usage: w [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --xx <X>  alpha beta gamma delta\n"
            "                epsilon zeta eta theta\n"
            "                iota kappa lambda mu\n"
            "  -h, --help    Print help\n");
}

TEST(FinalizeTest, FaultyDeclarationsAreRefused) {
  // Some of these names clash with what finalize() adds itself: the `-h` option and the `help`
  // verb. The repeatable positional before `b` is refused because it would take every later word
  // and leave `b` nothing.
  const Command faulty[] = {
      Command{.name = "r",
              .args = {Arg{.id = "a", .long_name = "a"}, Arg{.id = "a", .long_name = "b"}}},
      Command{.name = "r",
              .args = {Arg{.id = "a", .long_name = "x"}, Arg{.id = "b", .long_name = "x"}}},
      Command{.name = "r", .args = {Arg{.id = "a", .short_name = 'h'}}},
      Command{.name = "r", .subcommands = {Command{.name = "v"}, Command{.name = "v"}}},
      Command{.name = "r", .subcommands = {Command{.name = "help"}}},
      Command{.name = "r", .args = {Arg{.id = "a", .multiple = true}, Arg{.id = "b"}}},
      // A global copied into a verb that has an option of the same name.
      Command{.name = "r",
              .args = {Arg{.id = "g", .long_name = "g", .global = true}},
              .subcommands = {Command{.name = "v", .args = {Arg{.id = "o", .long_name = "g"}}}}},
  };
  // The trees are const, so each call gets its own copy to finalize. The fault is an exception and
  // not an Exit because it lies in the program, not in what a user typed.
  for (const Command& command : faulty) {
    EXPECT_THROW(finalize(command), std::logic_error);
  }
}

// ---- the reading step's safety nets ----

ArgMatches group_with(std::string verb, ArgMatches verb_matches) {
  // Builds by hand the matches the parser would leave for a verb. Nesting calls gives deeper
  // paths, and states the parser would have refused can be handed straight to the readers.
  ArgMatches group;
  group.set_subcommand(std::move(verb), std::move(verb_matches));
  return group;
}

// The ids are known but have no value. The readers tell this apart from an id that was never
// declared, which is a program fault.
ArgMatches declared(std::initializer_list<Arg> args) {
  ArgMatches matches;
  for (const Arg& arg : args) matches.declare(arg);
  return matches;
}

TEST(ReadingStepTest, SubVerbErrors) {
  // Readers take their matches by non-const reference, so even an empty one needs a name.
  ArgMatches none;
  EXPECT_EQ(McpCommand::from_arg_matches(none).error(), CliError::missing_subcommand());
  EXPECT_EQ(CliError::missing_subcommand().message,
            "a subcommand is required but one was not provided");

  ArgMatches unknown = group_with("frob", ArgMatches{});
  auto policy = PolicyCommand::from_arg_matches(unknown);
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().kind, CliError::Kind::InvalidSubcommand);
  EXPECT_EQ(policy.error().message, "the subcommand 'frob' wasn't recognized");

  // A known verb with one more letter must not match.
  ArgMatches modelz = group_with("modelz", ArgMatches{});
  EXPECT_EQ(Commands::from_arg_matches(modelz).error().message,
            "the subcommand 'modelz' wasn't recognized");

  // The nested groups of `model` read their own verbs the same way.
  ArgMatches plan = group_with("model", group_with("plan", ArgMatches{}));
  // The error comes from the innermost reader and passes through `model` and the root's verb
  // reader unchanged.
  EXPECT_EQ(Commands::from_arg_matches(plan).error(), CliError::missing_subcommand());
  ArgMatches external = group_with("model", group_with("external", group_with("drop", {})));
  EXPECT_EQ(Commands::from_arg_matches(external).error(),
            CliError::unrecognized_subcommand("drop"));

  // The root reads a verb only when it knows its name.
  ArgMatches root = declared({Arg{.id = "server"}, Arg{.id = "json", .kind = ValueKind::Flag},
                              Arg{.id = "remote", .kind = ValueKind::Flag}});
  // `server` is left without a value to show that the root does not need one.
  root.set("json", Value(true));
  root.set("remote", Value(false));
  // The verb reader does not know `help`, yet this is no error: the root leaves its command empty.
  // The comparison below covers that too, as every field other than `json` must have its default.
  root.set_subcommand("help", ArgMatches{});
  auto cli = Cli::from_arg_matches(root);
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(*cli, (Cli{.json = true}));
}

// The error a group reader gives, if any.
template <class Group>
std::optional<CliError> error_of(ArgMatches& matches) {
  // The readers return different types; keeping just the error gives them one signature, so the
  // tables below can hold them as plain function pointers.
  auto read = Group::from_arg_matches(matches);
  if (read) return std::nullopt;
  return read.error();
}

TEST(ReadingStepTest, MissingValuesNameTheFirstMissingId) {
  struct Case {
    std::optional<CliError> (*read)(ArgMatches&);
    std::string verb;
    std::vector<Arg> declared;
    std::string id;
  };
  const Arg text_server{.id = "server"}, text_tool{.id = "tool"}, text_id{.id = "id"};
  const Arg flag_propose{.id = "propose", .kind = ValueKind::Flag};
  const Arg path_workspace{.id = "workspace", .kind = ValueKind::Path};
  // The expected id need not be the first one declared: `policy suggest` accepts a missing
  // `workspace` and stops at `propose`. Reading ends at the first missing value, so a row can
  // leave out later ids, as the `remove` and `check` rows do with `version`. Reading an undeclared
  // id would throw instead.
  const std::vector<Case> cases = {
      {error_of<McpCommand>, "inspect", {text_server}, "server"},
      {error_of<McpCommand>, "call", {text_server, text_tool}, "server"},
      {error_of<PolicyCommand>, "suggest", {path_workspace, flag_propose}, "propose"},
      {error_of<PolicyCommand>, "approve", {text_id}, "id"},
      {error_of<BudgetCommand>, "set", {Arg{.id = "amount"}, Arg{.id = "currency"}}, "currency"},
      {error_of<TokensCommand>, "issue", {Arg{.id = "name"}}, "name"},
      {error_of<ConfigCommand>, "set", {Arg{.id = "key"}, Arg{.id = "value"}}, "key"},
      {error_of<ModelCommand>, "hash", {Arg{.id = "source"}}, "source"},
      {error_of<ModelCommand>, "check", {Arg{.id = "name"}}, "name"},
      {error_of<ModelCommand>, "promote", {Arg{.id = "name"}}, "name"},
      {error_of<ModelCommand>, "remove", {Arg{.id = "name"}}, "name"},
      {error_of<PlanCommand>, "add", {Arg{.id = "name"}, Arg{.id = "source"}}, "name"},
      {error_of<ExternalCommand>,
       "remove",
       {Arg{.id = "provider"}, Arg{.id = "model_id"}},
       "provider"},
  };
  for (const Case& c : cases) {
    ArgMatches verb;
    for (const Arg& arg : c.declared) verb.declare(arg);
    // The verb's matches are moved into the group, so they are built anew for each case.
    ArgMatches group = group_with(c.verb, std::move(verb));
    std::optional<CliError> error = c.read(group);
    // ASSERT, because the optional is dereferenced below.
    ASSERT_TRUE(error.has_value()) << c.verb << " " << c.id;
    EXPECT_EQ(*error, CliError::missing_argument(c.id)) << c.verb;
    EXPECT_EQ(error->message, "the following required argument was not provided: " + c.id);
  }

  // The first missing value is the error even when an earlier one was there.
  struct Later {
    std::optional<CliError> (*read)(ArgMatches&);
    std::string verb;
    std::vector<Arg> declared;  // the first is given, the rest missing
    std::string id;
  };
  // `remove` and `check` treat a missing `version` differently: `remove` passes over it and
  // reports `purge`, while `check` reports `version` itself.
  const std::vector<Later> later = {
      {error_of<PlanCommand>, "add", {Arg{.id = "name"}, Arg{.id = "source"}}, "source"},
      {error_of<ExternalCommand>,
       "remove",
       {Arg{.id = "provider"}, Arg{.id = "model_id"}},
       "model_id"},
      {error_of<ModelCommand>,
       "remove",
       {Arg{.id = "name"}, Arg{.id = "version"}, Arg{.id = "purge", .kind = ValueKind::Flag}},
       "purge"},
      {error_of<ModelCommand>, "check", {Arg{.id = "name"}, Arg{.id = "version"}}, "version"},
  };
  for (const Later& c : later) {
    ArgMatches verb;
    for (const Arg& arg : c.declared) verb.declare(arg);
    // The first id of each row must be declared as text, since the value set here is a string.
    verb.set(c.declared.front().id, Value(std::string("given")));
    ArgMatches group = group_with(c.verb, std::move(verb));
    // An empty optional does not equal an error, so a read that succeeds fails this check as well.
    EXPECT_EQ(c.read(group), CliError::missing_argument(c.id)) << c.verb;
  }

  // A record with several flags missing names the first one.
  ArgMatches login = declared({Arg{.id = "password", .kind = ValueKind::Flag},
                               Arg{.id = "magic_link", .kind = ValueKind::Flag},
                               Arg{.id = "webauthn", .kind = ValueKind::Flag},
                               Arg{.id = "no_start", .kind = ValueKind::Flag}});
  // The parser fills in false for every flag not given, so missing flags like these arise only in
  // matches built by hand. `magic_link` is the first of the three without a value.
  login.set("password", Value(true));
  EXPECT_EQ(Login::from_arg_matches(login).error(), CliError::missing_argument("magic_link"));
}

TEST(ReadingStepTest, KindMismatchIsAProgramFault) {
  ArgMatches matches = declared({Arg{.id = "model", .kind = ValueKind::Path}});
  // The exception is caught by hand because its text is checked as well as its type. `model` has
  // no value here, so the mismatch must be found from the declaration alone.
  try {
    (void)Code::from_arg_matches(matches);
    FAIL() << "no fault";
  } catch (const std::logic_error& fault) {
    EXPECT_EQ(std::string(fault.what()),
              "Mismatch between definition and access of `model`. Could not read it as text, it "
              "is declared as path");
  }
  // Nothing is declared here, so the first id that is read is already a fault, not a missing
  // argument.
  ArgMatches undeclared;
  EXPECT_THROW((void)Attach::from_arg_matches(undeclared), std::logic_error);
}

}  // namespace
}  // namespace zorvi::cli
