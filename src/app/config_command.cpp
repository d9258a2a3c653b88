/*
 * Carries out the verbs of the `config` command on the stored configuration file. `run_config`
 * picks a function by the verb type held in the command; each function writes its answer to
 * `context.out` or returns an error for the caller to report. Setting a value changes
 * `context.config` only once the save has succeeded, while showing and clearing leave the context
 * as it is.
 */
#include "app/config_command.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include "os/files.h"
#include "platform/file_error.h"

namespace zorvi::app {

namespace {

namespace fs = std::filesystem;
using platform::ClientError;
using platform::ClientResult;

// The one key `config set` knows; it sets `server_url`.
constexpr std::string_view kServerKey = "server";

// A missing configuration folder is shown as text and is no error. The override line depends on an
// exact comparison of the two addresses, so a trailing slash alone is enough to make it appear.
ClientResult<void> show(const RunContext& context) {
  const std::optional<fs::path> path = platform::config_file_path(platform::kAppFolder);
  context.out << "Path:   " << (path ? path->string() : std::string("(no config dir)")) << "\n";
  context.out << "Server: " << context.config.server_url << "\n";
  if (context.server != context.config.server_url) {
    context.out << "        (--server override, this run only: " << context.server << ")\n";
  }
  context.out << "Token:  " << (context.config.token ? "set" : "(none)") << "\n";
  return {};
}

ClientResult<void> set(const cli::ConfigCommand::Set& set, RunContext& context) {
  // The key must match exactly: `Server` is refused, before anything is copied or saved.
  if (set.key != kServerKey) {
    return std::unexpected(
        ClientError::other("unknown config key `" + set.key + "` (known: server)"));
  }
  // A copy, so that a failed save leaves the loaded configuration as it was.
  platform::CliConfig changed = context.config;
  changed.server_url = set.value;
  if (auto saved = changed.save(platform::kAppFolder); !saved) {
    return std::unexpected(ClientError::io(std::move(saved.error().message)));
  }
  context.config = std::move(changed);
  context.out << "Updated.\n";
  return {};
}

ClientResult<void> clear(const RunContext& context) {
  const std::optional<fs::path> path = platform::config_file_path(platform::kAppFolder);
  // Without a configuration folder there is no file to remove, so this succeeds and prints
  // nothing.
  if (!path) return {};
  auto removed = os::remove_file(*path);
  if (removed) {
    context.out << "Cleared " << path->string() << ".\n";
    return {};
  }
  // A file that is already gone is the wanted end state, so it counts as success; other failures
  // are returned as I/O errors.
  if (removed.error() == std::errc::no_such_file_or_directory) {
    context.out << "Already clear (" << path->string() << " does not exist).\n";
    return {};
  }
  return std::unexpected(ClientError::io(platform::FileError::from(removed.error()).message));
}

}  // namespace

// `decay_t` strips the const reference from the visited verb, without which no `is_same_v` test
// would match. The last branch takes whatever is neither Show nor Set, so a new verb needs its own
// branch before it, or it would remove the file.
ClientResult<void> run_config(const cli::ConfigCommand& command, RunContext& context) {
  return std::visit(
      [&](const auto& verb) -> ClientResult<void> {
        using Verb = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<Verb, cli::ConfigCommand::Show>) {
          return show(context);
        } else if constexpr (std::is_same_v<Verb, cli::ConfigCommand::Set>) {
          return set(verb, context);
        } else {
          return clear(context);
        }
      },
      command.value);
}

}  // namespace zorvi::app
