/*
 * Takes a command line from its arguments to the one handler that runs it. `dispatch` parses and
 * wraps both kinds of failure, `run_command` settles the configuration and the server address and
 * checks that address where the platform is needed, and `run_arm` selects the handler by the
 * command's type. Handlers share one `RunContext`, so a handler sees the server of this run next
 * to the loaded configuration. Errors travel back as values and are not printed on the way.
 */
#include "app/dispatch.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "acp/acp_command.h"
#include "admin/model_command.h"
#include "admin/policy_command.h"
#include "app/account_commands.h"
#include "app/config_command.h"
#include "app/login_command.h"
#include "app/placed_command.h"
#include "app/run_context.h"
#include "attach/attach.h"
#include "base/text/utf8.h"
#include "chat/run.h"
#include "cli/completion.h"
#include "mcp/mcp_command.h"
#include "os/console.h"
#include "platform/config.h"
#include "platform/sign_in_check.h"
#include "screen/session_screen.h"
#include "session/linked_parts.h"
#include "session/screen_view.h"
#include "session/session_loop.h"
#include "session/session_start.h"

namespace zorvi::app {

namespace {

using platform::CliConfig;
using platform::ClientError;
using platform::ClientResult;

// Joins several lambdas into one object whose call operator is overloaded on their parameter
// types, so that `std::visit` picks the lambda written for the command it finds.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets `Overloaded{...}` work out its base types from the lambdas, whose types cannot be written
// down.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The commands that never read the configuration file.
bool skips_config_file(const cli::Commands& command) {
  if (std::holds_alternative<cli::McpCommand>(command.value)) return true;
  if (std::holds_alternative<cli::Completion>(command.value)) return true;
  const auto* config = std::get_if<cli::ConfigCommand>(&command.value);
  // Among the `config` verbs only `clear` skips the file: `show` and `set` need the loaded values.
  return config && std::holds_alternative<cli::ConfigCommand::Clear>(config->value);
}

// The commands that never reach the platform: the MCP client, the completion scripts, the
// configuration file itself (where a broken address is set right) and logout.
bool reaches_platform(const cli::Commands& command) {
  // Written as a list of exceptions, so a command added later counts as reaching the platform and
  // has its address checked unless it is named here.
  return !std::holds_alternative<cli::McpCommand>(command.value) &&
         !std::holds_alternative<cli::Completion>(command.value) &&
         !std::holds_alternative<cli::ConfigCommand>(command.value) &&
         !std::holds_alternative<cli::Logout>(command.value);
}

// Where the server address of this run was given, as its error names it.
std::string server_setting(const cli::Cli& cli) {
  // Must follow the same choice as `run_command`: a given `--server` wins even when it is empty,
  // and then the error names the flag and not the file.
  if (cli.server) return "--server";
  const auto file = platform::config_file_path(platform::kAppFolder);
  if (!file) return "server_url";
  // A path is raw bytes and need not be valid UTF-8, so it is decoded before it becomes part of a
  // message.
  return "server_url in " + base::text::decode_lossy(file->native());
}

ClientResult<void> run_completion(const cli::Completion& completion, std::ostream& out) {
  // The script is made from the parser's own command tree, so no second list of commands has to be
  // kept in step with it here.
  const cli::Command tree = cli::Cli::command_tree();
  out << cli::completion_script(completion.shell, tree);
  return {};
}

// The client is built without a sign-in: the platform refuses what needs one.
ClientResult<void> run_policy(const cli::PolicyCommand& policy, const RunContext& context) {
  admin::Output out = admin::Output::for_descriptor(context.out, context.output);
  return admin::run_policy(policy, platform::client_from_config(context.server, context.config),
                           out);
}

// The sign-in comes first, and the token is read from the configuration only after it has
// succeeded. The name handed to the attach session is the one the sign-in check returned.
ClientResult<void> run_attach(const cli::Attach& attach, RunContext& context) {
  platform::sign_in_link::Options sign_in;
  sign_in.console = context.console();
  auto signed_in = platform::ensure_signed_in(context.server, context.config, sign_in);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  return attach::run(
      signed_in->me.name, context.server, context.config.token.value_or(""), attach.which,
      attach::AttachIo{.out = context.out, .terminal = os::is_terminal(context.output)});
}

// There is one lambda for each command type and no catch-all, so a new command type does not
// compile until it gets its own line here. The lambdas must also share one result type, as
// `std::visit` demands.
ClientResult<void> run_arm(const cli::Commands& command, RunContext& context) {
  return std::visit(
      Overloaded{
          [&](const cli::Code& code) { return run_code(code, context); },
          [&](const cli::Acp& acp) {
            return acp::run_acp(acp.model, context.server, context.config);
          },
          [&](const cli::McpCommand& mcp) {
            return mcp::run(mcp, context.out, os::is_terminal(context.output));
          },
          [&](const cli::PolicyCommand& policy) { return run_policy(policy, context); },
          [&](const cli::Attach& attach) { return run_attach(attach, context); },
          [&](const cli::Chat& chat) {
            return chat::run_chat(
                chat, platform::client_from_config(context.server, context.config),
                context.config.daemon_url,
                chat::ChatStreams::standard(context.out, context.input, context.output));
          },
          [&](const cli::Prompt& prompt) {
            return chat::run_prompt(
                prompt, context.json, platform::client_from_config(context.server, context.config),
                chat::ChatStreams::standard(context.out, context.input, context.output));
          },
          [&](const cli::ModelCommand& model) {
            admin::Output out = admin::Output::for_descriptor(context.out, context.output);
            return admin::run_model(model, context.server, context.config, out);
          },
          [&](const cli::Login& login) { return run_login(login, context); },
          [&](const cli::Register&) { return run_register(context); },
          [&](const cli::Whoami&) { return run_whoami(context); },
          [&](const cli::Logout&) { return run_logout(context); },
          [&](const cli::Models&) { return run_models(context); },
          [&](const cli::Catalog&) { return run_catalog(context); },
          [&](const cli::Usage&) { return run_usage(context); },
          [&](const cli::Feedback& feedback) { return run_feedback(feedback, context); },
          [&](const cli::BudgetCommand& budget) { return run_budget(budget, context); },
          [&](const cli::TokensCommand& tokens) { return run_tokens(tokens, context); },
          [&](const cli::ConfigCommand& config) { return run_config(config, context); },
          [&](const cli::Completion& completion) {
            return run_completion(completion, context.out);
          },
      },
      command.value);
}

}  // namespace

// Prepares what the session needs and hands over; the session's result is the command's result.
// `login` calls this too after signing in, with the context it has just saved the sign-in from.
ClientResult<void> run_code(const cli::Code& code, RunContext& context) {
  session::CodeStart start;
  start.sign_in.console = context.console();
  // A callback and not an open screen: the screen is opened when the session calls it, and a
  // failure to open becomes an I/O error of the command.
  start.open_screen = []() -> ClientResult<std::unique_ptr<session::SessionView>> {
    auto screen = screen::SessionScreen::open();
    if (!screen) return std::unexpected(ClientError::io(screen.error().message));
    return std::make_unique<session::ScreenView>(std::move(*screen));
  };
  start.parts = session::linked_parts();
  context.out.flush();  // what was printed before stands above the session's screen
  return session::code_command(code.model, context.server, context.config, start);
}

ClientResult<void> run_command(const cli::Cli& cli, std::ostream& out) {
  // With `--remote` the run leaves here, before the configuration is read or the address checked,
  // and a command given beside it is not looked at.
  if (cli.remote) return run_placed(out);
  // An empty command line is treated as `code` without a model, so it too reads the configuration
  // and has its address checked.
  const cli::Commands command = cli.command.value_or(cli::Commands{cli::Code{}});

  CliConfig config;
  if (skips_config_file(command)) {
    config = platform::default_config();
  } else {
    auto loaded = platform::load_config();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    config = std::move(*loaded);
  }
  // `--server` goes into `server` and leaves `config.server_url` alone. With `one` stored and
  // `--server two`, the run uses `two` while the configuration still holds `one`; `config show`
  // relies on this difference, and `config set` does not store the override by accident.
  RunContext context{
      .config = config,
      .server = cli.server.value_or(config.server_url),
      .json = cli.json,
      .out = out,
  };
  // Before anything is asked or sent: a request to a broken address would fail only after the
  // person had typed a name and a password, and one holding NUL would go to a shorter address.
  if (reaches_platform(command)) {
    auto usable = platform::check_server_address(context.server, server_setting(cli));
    if (!usable) return std::unexpected(std::move(usable.error()));
  }
  return run_arm(command, context);
}

// Both failures end up in one variant, which lets the caller tell a parser exit, with its own text
// and status, from a command's error.
std::expected<void, RunFailure> dispatch(std::span<const std::string> args, std::ostream& out) {
  auto cli = cli::read_command_line(args);
  if (!cli) return std::unexpected(RunFailure(std::move(cli.error())));
  auto result = run_command(*cli, out);
  if (!result) return std::unexpected(RunFailure(std::move(result.error())));
  return {};
}

}  // namespace zorvi::app
