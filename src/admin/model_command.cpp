/*
 * Carries out the portal's share of the model verbs: checks that need no network come first, then
 * one HTTP request, then the answer is printed through Output. run_model visits the command's
 * variant twice, once in refused_verb to turn away verbs that belong to the registry host, and
 * once to hand the others to their handlers. The handlers pass a client error back unchanged and
 * print only after a successful answer. Whether the printing itself worked is checked once, at the
 * end.
 */
#include "admin/model_command.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "admin/placements.h"
#include "base/json/record.h"
#include "platform/http_client.h"

namespace zorvi::admin {
namespace {

using platform::ClientError;
using platform::ClientResult;
using platform::HttpClient;

constexpr std::string_view kNoSlotKnown = "No GPU slot is known yet.";

// The verb word of a refused verb, or nothing for the verbs served through the portal.
std::optional<std::string> refused_verb(const cli::ModelCommand& command) {
  // The branch is chosen by the verb's type at compile time. A verb type added to the variant
  // without a branch here counts as served by the portal, and would then reach the last branch of
  // run_model, which refuses it as "?".
  return std::visit(
      [](const auto& verb) -> std::optional<std::string> {
        using Verb = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<Verb, cli::ModelCommand::List>) {
          // The only verb split by an option: a plain list goes to the portal, one with a task
          // does not. The returned words go into the refusal as they stand.
          if (verb.task) return "list --task";
          return std::nullopt;
        } else if constexpr (std::is_same_v<Verb, cli::PlanCommand>) {
          return "plan";
        } else if constexpr (std::is_same_v<Verb, cli::ExternalCommand>) {
          return "external";
        } else if constexpr (std::is_same_v<Verb, cli::ModelCommand::Hash>) {
          return "hash";
        } else if constexpr (std::is_same_v<Verb, cli::StoreArgs>) {
          return "store";
        } else if constexpr (std::is_same_v<Verb, cli::ModelCommand::Inventory>) {
          return "inventory";
        } else if constexpr (std::is_same_v<Verb, cli::ModelCommand::Demote>) {
          return "demote";
        } else if constexpr (std::is_same_v<Verb, cli::ReferenceArgs>) {
          return "reference";
        } else if constexpr (std::is_same_v<Verb, cli::CheckArgs>) {
          return "check";
        } else if constexpr (std::is_same_v<Verb, cli::ModelCommand::Promote>) {
          return "promote";
        } else {
          return std::nullopt;
        }
      },
      command.value);
}

ClientResult<void> print_answer(ClientResult<nlohmann::json> answer, Output& out) {
  // Takes the answer by value so that its error can be moved out; nothing is printed on failure.
  if (!answer) return std::unexpected(std::move(answer.error()));
  out.json(*answer);
  return {};
}

ClientResult<void> add(const cli::AddArgs& args, const HttpClient& client, Output& out) {
  // The ordered type sends the keys in the order they are assigned here; plain nlohmann::json
  // would sort them.
  nlohmann::ordered_json body;
  body["model_name"] = args.name;
  // The version here and the digest below are dereferenced unchecked, so run_model must already
  // have refused an add that lacks either.
  body["version"] = *args.version;
  body["source"] = portal::add_source(args.source);
  body["expected_sha256"] = *args.sha256;
  return print_answer(client.register_model_version(body), out);
}

ClientResult<void> remove(const cli::RemoveArgs& args, const HttpClient& client, Output& out) {
  // Only a view into args, which outlives the request. Left unset, it keeps the version parameter
  // out of the query.
  std::optional<std::string_view> version;
  if (args.version) version = *args.version;
  auto answer = client.delete_model(args.name, args.purge, version);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The platform accepted the removal, so it happened whatever the answer holds: no body (a 204)
  // shows nothing, JSON is printed as the other verbs print theirs, anything else as it came.
  if (answer->find_first_not_of(" \t\r\n") == std::string::npos) return {};
  if (auto value = base::json::parse_record<nlohmann::json>(*answer)) {
    out.json(*value);
  } else {
    out.text(*answer);
    // There is at least one visible character here, and a line feed is added only when missing:
    // "gone" and "gone\n" both print as "gone\n".
    if (!answer->ends_with('\n')) out.text("\n");
  }
  return {};
}

ClientResult<void> where(const HttpClient& client, Output& out) {
  auto slots = client.placements();
  if (!slots) return std::unexpected(std::move(slots.error()));
  // An answer that is not an array counts as no slots, not as an error, so {} and 7 print the same
  // line as [].
  if (!slots->is_array() || slots->empty()) {
    out.line(kNoSlotKnown);
    return {};
  }
  for (const nlohmann::json& slot : *slots) out.line(placements::render_slot(slot, out));
  return {};
}

// The reason of a refusal: `reason`, else `why` inside `refused`, when a text.
std::string refusal_reason(const nlohmann::json& refused) {
  if (refused.is_object()) {
    // The order sets the precedence, and a value that is not a string is passed over:
    // {"reason":7,"why":"full"} gives "full".
    for (const char* key : {"reason", "why"}) {
      const auto it = refused.find(key);
      if (it != refused.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return "no reason given";
}

ClientResult<void> run(const cli::RunArgs& args, const HttpClient& client, Output& out) {
  const std::size_t at = args.choice.find('@');
  // Beyond this check both parts hold at least one character. For "qwen@" the sign is at 4 and the
  // size is 5, so the version would be empty.
  if (at == std::string::npos || at == 0 || at + 1 == args.choice.size()) {
    return std::unexpected(
        ClientError::other("`" + args.choice +
                           "`: name the version as <model>@<version>, e.g. qwen3.5-2b@2026-03-02"));
  }
  // Splitting at the first sign leaves later ones in the version: "m@v@rc1" becomes "m" and
  // "v@rc1".
  const std::string model = args.choice.substr(0, at);
  const std::string version = args.choice.substr(at + 1);
  auto answer = client.want_placement(model, args.slot, version);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A successful HTTP answer can still carry a refusal, so the body is read before success is
  // printed. A missing or null "refused", or a body that is not an object, counts as accepted.
  if (answer->is_object()) {
    const auto refused = answer->find("refused");
    if (refused != answer->end() && !refused->is_null()) {
      return std::unexpected(ClientError::other("the registry refused " + model + "@" + version +
                                                " on " + args.slot + ": " +
                                                refusal_reason(*refused)));
    }
  }
  out.line(args.slot + " will switch to " + model + "@" + version +
           "; `zorvi model where` shows when it is ready.");
  return {};
}

}  // namespace

std::string registry_host_only(std::string_view verb) {
  return "`zorvi model " + std::string(verb) + "` runs on the registry host";
}

nlohmann::ordered_json portal::add_source(std::string_view source) {
  nlohmann::ordered_json value;
  value["kind"] = "local_path";
  value["path"] = source;
  return value;
}

ClientResult<void> run_model(const cli::ModelCommand& command, std::string_view server,
                             const platform::CliConfig& config, Output& out) {
  // Comes before the token check, so someone who is not logged in still learns where the verb
  // runs.
  if (auto verb = refused_verb(command)) {
    return std::unexpected(ClientError::other(registry_host_only(*verb)));
  }
  // The pointer is null for the other verbs, which pass straight on.
  if (const auto* args = std::get_if<cli::AddArgs>(&command.value);
      args != nullptr && (!args->version || !args->sha256)) {
    return std::unexpected(ClientError::other(std::string(kAddNeedsVersionAndDigest)));
  }
  if (auto token = platform::require_token(config); !token) {
    return std::unexpected(std::move(token.error()));
  }
  const HttpClient client = platform::client_from_config(server, config);
  ClientResult<void> done = std::visit(
      [&](const auto& verb) -> ClientResult<void> {
        using Verb = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<Verb, cli::ModelCommand::List>) {
          return print_answer(client.admin_models(), out);
        } else if constexpr (std::is_same_v<Verb, cli::AddArgs>) {
          return add(verb, client, out);
        } else if constexpr (std::is_same_v<Verb, cli::RemoveArgs>) {
          return remove(verb, client, out);
        } else if constexpr (std::is_same_v<Verb, cli::ModelCommand::Where>) {
          return where(client, out);
        } else if constexpr (std::is_same_v<Verb, cli::RunArgs>) {
          return run(verb, client, out);
        } else {
          // Every other verb was refused above.
          return std::unexpected(ClientError::other(registry_host_only("?")));
        }
      },
      command.value);
  // A verb's own error wins over a stream error. After success, finish() flushes and reports
  // output that could not be written, so a cut-off listing does not pass as success.
  if (!done) return done;
  return out.finish();
}

}  // namespace zorvi::admin
