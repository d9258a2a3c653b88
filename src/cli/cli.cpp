/*
 * Builds the command tree of `zorvi` from one table of verbs and turns a finished parse back into
 * a `Cli` record. Each table entry pairs the function that declares a verb with the one that reads
 * it, so the help order, the name lookup and the reading follow the same list. Declaring goes from
 * `command_tree` through the two augmenting functions to an entry's `declare`. Reading goes from
 * `read_command_line` through the parser to `Cli::from_arg_matches`, and for a known verb on to
 * that entry's `read`.
 */
#include "cli/cli.h"

#include <algorithm>
#include <utility>

namespace zorvi::cli {

namespace {

constexpr std::string_view kRootAbout =
    "Work on the code in this folder with ZORVI — or run one of the commands below";

constexpr std::string_view kModelAbout =
    "Manage the registered model versions a serving host may load: list, hash, add, remove, and "
    "on the registry host also check, promote, demote and the rest";
// The first paragraph is the text of `kModelAbout` plus a full stop, held as a separate literal,
// so an edit to one has to be repeated in the other.
constexpr std::string_view kModelLongAbout =
    "Manage the registered model versions a serving host may load: list, hash, add, remove, and "
    "on the registry host also check, promote, demote and the rest.\n"
    "\n"
    "On the registry host (zorvi built with the `registry-host` feature), adding a model is one "
    "command naming the model and where it comes from: `zorvi model add qwen3-reranker-0.6b "
    "hf:Qwen/Qwen3-Reranker-0.6B`. The files, their checksums and the pin come from the vendor's "
    "own listing, the version from the commit's date, the description from the model card. That "
    "registers it without promoting it: once its check passes on a GPU, `zorvi model promote "
    "<name> --version <YYYY-MM-DD>` lets the pool serve it. `zorvi model hash <source>` shows "
    "what `add` would register.\n"
    "\n"
    "Elsewhere it goes through the portal, signed in with an admin account: list, remove, and add "
    "from a directory already on the registry host, with `--version` and `--sha256` given.";

// A verb of the root: how it is declared and how its matches become a `Commands` value.
struct Verb {
  // Has to equal the name that `declare` gives its command. The parser matches the declared name,
  // while `find_verb` looks here. If they differ, `Cli::from_arg_matches` leaves the command empty
  // and the run is treated as plain `zorvi`.
  std::string_view name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  Command (*declare)();
  // Gets the matches of the verb itself, not those of the root.
  CliResult<Commands> (*read)(ArgMatches&);
};

Command verb(std::string_view name, std::string_view about) {
  return Command{.name = std::string(name), .about = std::string(about)};
}

// For verbs with arguments or sub-verbs of their own; an error in reading them comes back through
// the result.
template <class Record>
CliResult<Commands> read_record(ArgMatches& matches) {
  return read_wrapped<Commands, Record>(matches);
}

// For verbs declared with a name and an about only. There is nothing to read, so the matches are
// ignored and the result is always a value.
template <class Plain>
CliResult<Commands> read_plain(ArgMatches&) {
  return Commands{Plain{}};
}

// A new verb needs an entry here and an alternative in the variant of `Commands`, both at the same
// position, because the order here is the order of the root's help. The name stands twice in an
// entry, once for the lookup and once for the declaration.
const Verb kVerbs[] = {
    {"code",
     [] {
       return Code::augment_args(
           verb("code", "Work on the code in this folder with ZORVI (what plain `zorvi` does)"));
     },
     read_record<Code>},
    {"acp",
     [] {
       return Acp::augment_args(
           verb("acp",
                "Be the coding agent of a code editor that speaks the Agent Client Protocol (Zed, "
                "JetBrains, Neovim and others): the editor starts this and talks to it on standard "
                "input and output. Sign in first (`zorvi login`); the editor cannot show a sign-in "
                "link"));
     },
     read_record<Acp>},
    {"mcp",
     [] {
       // `group_command` is for verbs that need a sub-verb after them. A group declared without an
       // about, such as `budget`, opens its help with the usage line instead.
       return McpCommand::augment_subcommands(group_command(
           "mcp",
           "Look at an MCP server's tools before letting an agent use them, or call one by hand"));
     },
     read_record<McpCommand>},
    {"policy",
     [] {
       return PolicyCommand::augment_subcommands(group_command(
           "policy",
           "See or change what your sandbox may touch: the folders, the network destinations "
           "(and the credentials added on the way) and the limits your sessions run under. A "
           "change that allows more waits for an operator; `suggest` proposes exactly what your "
           "sessions were refused"));
     },
     read_record<PolicyCommand>},
    {"attach",
     [] {
       return Attach::augment_args(
           verb("attach",
                "Follow and steer a coding session running elsewhere — on another computer or in "
                "another window — as the portal's Terminal page does"));
     },
     read_record<Attach>},
    {"chat", [] { return Chat::augment_args(verb("chat", "Interactive multi-turn chat session")); },
     read_record<Chat>},
    {"prompt",
     [] {
       return Prompt::augment_args(verb(
           "prompt", "One-shot prompt. Reads `--input` or stdin, writes the response to stdout"));
     },
     read_record<Prompt>},
    {"login",
     [] {
       return Login::augment_args(verb(
           "login",
           "Sign in and remember it: by default prints a link to approve in a browser where you "
           "are signed in to ZORVI, then opens the coding session here (`--no-start` to stop "
           "after signing in)"));
     },
     read_record<Login>},
    {"register",
     [] {
       return verb("register",
                   "Create an account: prove the address with a mailed code, then choose a name "
                   "and password. Signs the new account in");
     },
     read_plain<Register>},
    {"whoami", [] { return verb("whoami", "Show the authenticated identity (`GET /api/v1/me`)"); },
     read_plain<Whoami>},
    {"logout", [] { return verb("logout", "Drop the locally stored JWT"); }, read_plain<Logout>},
    {"models", [] { return verb("models", "Loaded-model list from the inference plane"); },
     read_plain<Models>},
    {"catalog", [] { return verb("catalog", "Full model catalog (vendor + local)"); },
     read_plain<Catalog>},
    {"usage", [] { return verb("usage", "Current-period usage against the monthly budget"); },
     read_plain<Usage>},
    {"feedback",
     [] {
       return Feedback::augment_args(verb(
           "feedback",
           "Rate a served response: attaches a judgment to the `run_id` the chat stream's `done` "
           "event carries"));
     },
     read_record<Feedback>},
    {"budget", [] { return BudgetCommand::augment_subcommands(group_command("budget")); },
     read_record<BudgetCommand>},
    {"tokens", [] { return TokensCommand::augment_subcommands(group_command("tokens")); },
     read_record<TokensCommand>},
    {"config", [] { return ConfigCommand::augment_subcommands(group_command("config")); },
     read_record<ConfigCommand>},
    {"model",
     [] {
       Command entry = group_command("model", std::string(kModelAbout));
       // Has to come before the next line, which moves `entry` away.
       entry.long_about = std::string(kModelLongAbout);
       return ModelCommand::augment_subcommands(std::move(entry));
     },
     read_record<ModelCommand>},
    {"completion",
     [] {
       return Completion::augment_args(
           verb("completion",
                "Emit a shell-completion script on stdout. Example: `zorvi completion bash > "
                "~/.bash_completion.d/zorvi`"));
     },
     read_record<Completion>},
};

// Compares names exactly and returns null for an unknown one. The pointer leads into the static
// table, so it stays valid for the whole run.
const Verb* find_verb(std::string_view name) {
  auto it = std::ranges::find(kVerbs, name, &Verb::name);
  return it == std::end(kVerbs) ? nullptr : &*it;
}

}  // namespace

// False for `help`, which the finished tree lists but the table does not hold.
bool Commands::has_subcommand(std::string_view name) { return find_verb(name) != nullptr; }

Command Commands::augment_subcommands(Command root) {
  for (const Verb& entry : kVerbs) root.subcommands.push_back(entry.declare());
  return root;
}

CliResult<Commands> Commands::from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.remove_required_subcommand();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Both names refer into `chosen`, so it has to stay alive until `read` has returned.
  auto& [name, sub] = *chosen;
  const Verb* entry = find_verb(name);
  // `Cli::from_arg_matches` asks `has_subcommand` first and does not get here with an unknown
  // name; the check keeps the null pointer from being used for other callers.
  if (entry == nullptr) return std::unexpected(CliError::unrecognized_subcommand(name));
  return entry->read(sub);
}

Command Cli::augment_args(Command root) {
  // The ids given here are the keys that `Cli::from_arg_matches` reads by, so the two have to
  // change together. Being global, this option may also follow a verb: `zorvi tokens list --server
  // X` works.
  root.args.push_back(Arg{.id = "server",
                          .short_name = 's',
                          .long_name = "server",
                          .value_name = "SERVER",
                          .help = "Override the server URL for this invocation only",
                          .global = true});
  root.args.push_back(Arg{.id = "json",
                          .long_name = "json",
                          .kind = ValueKind::Flag,
                          .help = "Emit machine-readable JSON where supported (list/show commands)",
                          .global = true});
  // Not global, unlike the two above: `zorvi --remote` is accepted, `zorvi code --remote` is a
  // usage error.
  root.args.push_back(Arg{
      .id = "remote",
      .long_name = "remote",
      .kind = ValueKind::Flag,
      .help = "Run a session with no terminal, driven only from the portal's Terminal page: how "
              "a session host starts the sessions it places. The session reads its start, token "
              "included, as one line on standard input",
      .hidden = true});
  root = Commands::augment_subcommands(std::move(root));
  root.about = std::string(kRootAbout);
  // Only the root is given a version here, and `zorvi budget show -V` is refused as an unexpected
  // argument.
  root.version = ZORVI_VERSION;
  return root;
}

// Builds a new tree on each call, so callers share no state through it.
Command Cli::command_tree() { return finalize(augment_args(Command{.name = "zorvi"})); }

CliResult<Cli> Cli::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  // The values are plain, not results, so a failed read shows only in `finish` below; `cli` is not
  // to be used before that. The order follows the fields of `Cli`, with the command still empty.
  Cli cli{read.optional<std::string>("server"), read.required<bool>("json"),
          read.required<bool>("remote"), std::nullopt};
  auto parsed = read.finish(std::move(cli));
  if (!parsed) return parsed;
  const std::string* verb_name = matches.subcommand_name();
  // No verb, or a name the table does not hold, leaves the command empty.
  if (verb_name != nullptr && Commands::has_subcommand(*verb_name)) {
    // This call removes the subcommand from the matches, so `verb_name` should not be used after
    // it.
    auto command = Commands::from_arg_matches(matches);
    if (!command) return std::unexpected(std::move(command.error()));
    parsed->command = std::move(*command);
  }
  return parsed;
}

// Parses first, then reads. The parser's own error is already an `Exit`, which includes help and
// version, and passes through unchanged; an error of the reading step has to be rendered into one
// here.
std::expected<Cli, Exit> read_command_line(std::span<const std::string> args,
                                           const HelpLayout& layout) {
  const Command root = Cli::command_tree();
  auto matches = parse(root, args, layout);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = Cli::from_arg_matches(*matches);
  if (!cli) {
    const Command fresh = Cli::command_tree();
    return std::unexpected(
        Exit{kUsageStatus, render_error(cli.error().message, fresh, fresh.name), Stream::Stderr});
  }
  // The result types differ in their error, so the value is moved out into a new one.
  return std::move(*cli);
}

}  // namespace zorvi::cli
