/*
 * Runs the account commands, most of them along one path: get a client, make the request, move any
 * error out to the caller, otherwise print the answer. Commands that need a token get their client
 * from signed_in_client, while catalog and models build one directly from the stored
 * configuration. Logout uses no client and works on the configuration alone. The text and JSON
 * forms themselves come from the account_output functions, which print() chooses between.
 */
#include "app/account_commands.h"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/account_output.h"
#include "os/console_out.h"
#include "platform/config.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "records/usage.h"

namespace zorvi::app {

namespace {

using platform::ClientError;
using platform::ClientResult;
using platform::HttpClient;

constexpr std::string_view kBudgetPath = "/api/v1/me/budget";

// The client of a command that needs a stored token: the token check comes before anything else.
ClientResult<HttpClient> signed_in_client(const RunContext& context) {
  // Returning here means that no client is built, and so nothing is sent, when the token is
  // missing.
  if (auto token = platform::require_token(context.config); !token) {
    return std::unexpected(std::move(token.error()));
  }
  return platform::client_from_config(context.server, context.config);
}

// Prints the text form, or the JSON form with --json.
template <class T, class Text, class Json>
void print(const RunContext& context, const T& value, Text text, Json json) {
  // The converters are passed as functions, so only the form that was asked for is produced.
  if (context.json) {
    platform::print_json(json(value), context.out);
  } else {
    text(context.out, value);
  }
}

// Writes the text form whether or not --json was given.
ClientResult<void> budget_show(const HttpClient& client, const RunContext& context) {
  auto budget = client.budget();
  if (!budget) return std::unexpected(std::move(budget.error()));
  print_budget(context.out, *budget);
  return {};
}

ClientResult<void> budget_set(const cli::BudgetCommand::Set& set, const HttpClient& client,
                              const RunContext& context) {
  const records::BudgetSetting setting =
      records::BudgetSetting::from_arguments(set.amount, set.currency, set.hard_cap, set.unlimited);
  // Any accepted answer will do: its body is not read.
  auto sent =
      client.send_checked(client.plain_request("PUT", kBudgetPath).json_body(setting.to_json()));
  // The confirmation below is reached only once the platform has accepted the change.
  if (!sent) return std::unexpected(std::move(sent.error()));
  context.out << "Budget updated.\n";
  return {};
}

}  // namespace

ClientResult<void> run_whoami(RunContext& context) {
  auto client = signed_in_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto me = client->me();
  if (!me) return std::unexpected(std::move(me.error()));
  print(context, *me, print_identity, identity_json);
  return {};
}

// Works on the local configuration only: no request is sent, so the token is not revoked on the
// platform. Having no stored token counts as success.
ClientResult<void> run_logout(RunContext& context) {
  if (!context.config.token) {
    context.out << "No token stored.\n";
    return {};
  }
  // The token is removed from a copy first. If saving fails, context.config still holds the token
  // and the caller sees the error.
  platform::CliConfig signed_out = context.config;
  signed_out.token.reset();
  if (auto saved = signed_out.save(platform::kAppFolder); !saved) {
    // The save error is of another type, so its message is carried over into a ClientError.
    return std::unexpected(ClientError::io(std::move(saved.error().message)));
  }
  // Takes effect in memory only after the save has succeeded, so the running program does not get
  // ahead of the stored file.
  context.config = std::move(signed_out);
  context.out << "Logged out. Local token cleared.\n";
  return {};
}

ClientResult<void> run_tokens(const cli::TokensCommand& command, RunContext& context) {
  auto client = signed_in_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // The lambda is compiled once for each kind of verb. `if constexpr` is needed because `name` and
  // `id` are read from different verb types, and a plain `if` would have to compile for all of
  // them.
  return std::visit(
      [&](const auto& verb) -> ClientResult<void> {
        using Verb = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<Verb, cli::TokensCommand::List>) {
          auto tokens = client->tokens();
          if (!tokens) return std::unexpected(std::move(tokens.error()));
          print_token_list(context.out, *tokens);
        } else if constexpr (std::is_same_v<Verb, cli::TokensCommand::Issue>) {
          auto issued = client->create_token(verb.name);
          if (!issued) return std::unexpected(std::move(issued.error()));
          print_issued_token(context.out, *issued);
        } else {
          // Whatever is neither List nor Issue lands here and is treated as a revocation. A new
          // verb therefore needs a branch of its own above.
          if (auto revoked = client->revoke_token(verb.id); !revoked) {
            return std::unexpected(std::move(revoked.error()));
          }
          // The id is echoed from the command line, so it goes through one_line like text from the
          // platform.
          context.out << "Revoked " << os::one_line(verb.id) << ".\n";
        }
        return {};
      },
      command.value);
}

ClientResult<void> run_budget(const cli::BudgetCommand& command, RunContext& context) {
  auto client = signed_in_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // get_if gives null unless the command holds a Set; everything else shows the budget.
  if (const auto* set = std::get_if<cli::BudgetCommand::Set>(&command.value)) {
    return budget_set(*set, *client, context);
  }
  return budget_show(*client, context);
}

ClientResult<void> run_usage(RunContext& context) {
  auto client = signed_in_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto usage = client->usage();
  if (!usage) return std::unexpected(std::move(usage.error()));
  print(context, *usage, print_usage, usage_json);
  return {};
}

// Prints JSON with or without --json, as there is no text form for the catalog.
ClientResult<void> run_catalog(RunContext& context) {
  auto catalog = platform::client_from_config(context.server, context.config).catalog();
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  platform::print_json(*catalog, context.out);
  return {};
}

// Skips signed_in_client, so an absent token is not refused here; the platform decides.
ClientResult<void> run_models(RunContext& context) {
  auto models = platform::client_from_config(context.server, context.config).running_models();
  if (!models) return std::unexpected(std::move(models.error()));
  print(context, *models, print_models, models_json);
  return {};
}

ClientResult<void> run_feedback(const cli::Feedback& feedback, RunContext& context) {
  auto client = signed_in_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // Checked after the token, so a user who is not signed in and gives neither option is told about
  // the sign-in first. Either option is enough by itself.
  if (!feedback.score && !feedback.comment) {
    return std::unexpected(ClientError::io("feedback needs --score and/or --comment"));
  }
  // Designated initializers must follow the order in which FeedbackBody declares its fields;
  // swapping lines here can stop it compiling.
  auto recorded = client->feedback(platform::FeedbackBody{
      .run_id = feedback.run_id,
      .key = feedback.key,
      .score = feedback.score,
      .comment = feedback.comment,
  });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  print(context, *recorded, print_feedback, feedback_json);
  return {};
}

}  // namespace zorvi::app
