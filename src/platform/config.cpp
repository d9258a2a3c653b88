/*
 * Loads, checks and saves the record of server address, tokens and related settings, and guards
 * the tokens on their way in and out. Loading runs from the file's bytes through a UTF-8 check, a
 * scan and toml++ to from_table, which picks out the known keys; saving builds the complete text
 * first and then replaces the file. Helpers return plain error strings or a FileError, and the
 * functions used by commands turn those into a ClientError. A sign-in passes through check_token
 * before the record changes, and require_token checks the stored token again because the file can
 * be edited by hand.
 */
#include "platform/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <ostream>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/log/log.h"
#include "base/text/toml_scan.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/console_out.h"
#include "os/files.h"
#include "os/folders.h"
#include "os/outside_file.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;

// Owner-only access for the folder and the file, since the file holds tokens in plain text.
constexpr fs::perms kFolderMode = fs::perms::owner_all;
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;

// The result starts with a space so that it can be put straight after a message.
std::string place(const toml::source_region& where) {
  return fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    default:
      return "a date or time";
  }
}

// For `token = 5` this gives "invalid type for key `token`: expected a string, found an integer",
// followed by the position of the value.
std::string wrong_type(std::string_view key, const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type for key `{}`: expected {}, found {}{}", key, expected,
                     type_name(node), place(node.source()));
}

// The string under `key`; none when the key is absent.
std::expected<std::optional<std::string>, std::string> optional_string(const toml::table& table,
                                                                       std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto* value = node->as_string();
  // A key of the wrong type is an error and not the same as an absent one, so a mistyped setting
  // is reported instead of being dropped. An empty string counts as present.
  if (value == nullptr) return std::unexpected(wrong_type(key, *node, "a string"));
  return value->get();
}

// `where` is appended to the missing-field message as it is: empty for a key at the top level, "
// in table `oauth` at line ..." for one in the grant. A wrong type is reported by optional_string
// with the value's own position.
std::expected<std::string, std::string> required_string(const toml::table& table,
                                                        std::string_view key,
                                                        std::string_view where) {
  auto value = optional_string(table, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(fmt::format("missing field `{}`{}", key, where));
  return std::move(**value);
}

// Starts from a default record and overwrites what the file sets. The first key that fails ends
// the reading, so one problem is reported at a time, in the order of the checks below.
std::expected<CliConfig, std::string> from_table(const toml::table& root) {
  CliConfig config;
  auto server_url = required_string(root, "server_url", "");
  if (!server_url) return std::unexpected(std::move(server_url.error()));
  config.server_url = std::move(*server_url);

  auto token = optional_string(root, "token");
  if (!token) return std::unexpected(std::move(token.error()));
  config.token = std::move(*token);

  auto daemon_url = optional_string(root, "daemon_url");
  if (!daemon_url) return std::unexpected(std::move(daemon_url.error()));
  // An absent key must leave the default address in place, so the assignment is conditional here,
  // unlike for the token, where absent simply means none.
  if (*daemon_url) config.daemon_url = std::move(**daemon_url);

  if (const toml::node* node = root.get("oauth")) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return std::unexpected(wrong_type("oauth", *node, "a table"));
    const std::string where = " in table `oauth`" + place(table->source());
    // The grant is filled on the side and moved into the record only after all three keys were
    // read.
    OauthGrant grant;
    // Each pair joins a key to the field it fills, so the three keys share one check and one error
    // path.
    for (auto [key, into] :
         {std::pair{"access_token", &grant.access_token},
          std::pair{"refresh_token", &grant.refresh_token}, std::pair{"scope", &grant.scope}}) {
      auto value = required_string(*table, key, where);
      if (!value) return std::unexpected(std::move(value.error()));
      *into = std::move(*value);
    }
    config.oauth = std::move(grant);
  }

  auto known_device = optional_string(root, "known_device");
  if (!known_device) return std::unexpected(std::move(known_device.error()));
  config.known_device = std::move(*known_device);
  return config;
}

std::expected<CliConfig, std::string> parse(std::string_view text) {
  // The scan has to pass before toml++ sees the text; when it fails, its own place and message are
  // reported and toml::parse is not called.
  if (auto scanned = base::text::scan_toml(text, /*replace_wide_integers=*/false); !scanned) {
    return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}",
                                       scanned.error().place.line, scanned.error().place.column,
                                       scanned.error().message));
  }
  // toml::parse reports a syntax error by throwing. Catching it here turns it into the error
  // string that the callers expect.
  try {
    return from_table(toml::parse(text));
  } catch (const toml::parse_error& error) {
    return std::unexpected(
        fmt::format("TOML parse error{}: {}", place(error.source()), error.description()));
  }
}

// A TOML basic string. Fails on text that is not UTF-8, which no TOML reader would take back.
std::expected<void, FileError> append_toml_string(std::string& out, std::string_view key,
                                                  std::string_view value) {
  // The check covers the whole value before anything is appended, so a refused value leaves `out`
  // as it was.
  if (!base::text::is_valid_utf8(value)) {
    return std::unexpected(FileError{FileError::Kind::InvalidData,
                                     fmt::format("the value of `{}` is not valid UTF-8", key)});
  }
  out.append(key);
  out.append(" = \"");
  for (const char c : value) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out.append(fmt::format("\\u{:04X}", static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.append("\"\n");
  return {};
}

std::expected<std::string, FileError> write_toml(const CliConfig& config) {
  std::string out;
  // Starts as success and keeps the first failure: once it is set, `line` does nothing more. That
  // lets the layout below read straight down, with one check at the end before the text is handed
  // out.
  std::expected<void, FileError> ok;
  auto line = [&](std::string_view key, std::string_view value) {
    if (ok) ok = append_toml_string(out, key, value);
  };
  line("server_url", config.server_url);
  if (config.token) line("token", *config.token);
  line("daemon_url", config.daemon_url);
  // Before the table header: written after it, the key would belong to the table.
  if (config.known_device) line("known_device", *config.known_device);
  if (config.oauth) {
    out.append("\n[oauth]\n");
    line("access_token", config.oauth->access_token);
    line("refresh_token", config.oauth->refresh_token);
    line("scope", config.oauth->scope);
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace

std::optional<fs::path> config_file_path(std::string_view app) {
  const std::optional<fs::path> folder = os::config_folder();
  if (!folder) return std::nullopt;
  return *folder / app / kConfigFileName;
}

std::expected<CliConfig, FileError> CliConfig::load_or_default(std::string_view app) {
  const std::optional<fs::path> path = config_file_path(app);
  if (!path) return CliConfig{};
  ZORVI_DEBUG("platform::config", "loading TOML config (or default)", {"path", path->string()});
  auto text = os::read_outside_file(*path, kConfigFileMaxBytes);
  if (!text) {
    // Only a missing file means defaults. Other read failures are returned, so that a later save
    // does not replace settings that merely could not be read.
    if (text.error() == std::errc::no_such_file_or_directory) return CliConfig{};
    FileError error = FileError::from(text.error());
    error.message = fmt::format("failed to read file {}: {}", path->string(), error.message);
    return std::unexpected(std::move(error));
  }
  // Checked ahead of the parser so that bad bytes are reported as a read failure with the path,
  // not as a TOML error.
  if (!base::text::is_valid_utf8(*text)) {
    return std::unexpected(FileError{
        FileError::Kind::InvalidData,
        fmt::format("failed to read file {}: stream did not contain valid UTF-8", path->string())});
  }
  // Without this a blank file would fail in from_table, which requires `server_url`.
  if (base::text::is_blank(*text)) return CliConfig{};
  auto config = parse(*text);
  if (!config) {
    return std::unexpected(
        FileError{FileError::Kind::InvalidData,
                  fmt::format("failed to parse TOML from {}: {}", path->string(), config.error())});
  }
  return std::move(*config);
}

std::expected<void, FileError> CliConfig::save(std::string_view app) const {
  const std::optional<fs::path> path = config_file_path(app);
  if (!path) {
    return std::unexpected(
        FileError{FileError::Kind::NotFound, "no config directory for platform"});
  }
  // The folder must exist before replace_file runs, because the temporary file is made in the same
  // folder.
  if (auto made = os::create_folders(path->parent_path(), kFolderMode); !made) {
    FileError error = FileError::from(made.error());
    error.message =
        fmt::format("failed to create folder {}: {}", path->parent_path().string(), error.message);
    return std::unexpected(std::move(error));
  }
  // The text is complete before the file is touched, so a value that cannot be written leaves the
  // old configuration standing.
  auto text = write_toml(*this);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = os::replace_file(*path, *text, kFileMode); !written) {
    FileError error = FileError::from(written.error());
    error.message = fmt::format("failed to write file {}: {}", path->string(), error.message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Differs from a default-constructed CliConfig only in server_url, which is the public address
// instead of the one on localhost.
CliConfig default_config() {
  CliConfig config;
  config.server_url = std::string(kPublicServerUrl);
  return config;
}

ClientResult<CliConfig> load_config() {
  const std::optional<fs::path> path = config_file_path(kAppFolder);
  if (!path) return default_config();
  std::error_code error;
  const fs::file_status status = fs::status(*path, error);
  // Existence is tested here because load_or_default answers a missing file with the localhost
  // address, not the public one. A blank file does exist, so it goes on to load_or_default and
  // gets the local defaults.
  if (error || !fs::exists(status)) return default_config();
  auto config = CliConfig::load_or_default(kAppFolder);
  // Only the message is carried over; the FileError's kind is lost, and callers see Kind::Io
  // whatever the cause, a parse failure included.
  if (!config) return std::unexpected(ClientError::io(std::move(config.error().message)));
  return std::move(*config);
}

ClientResult<void> check_server_address(std::string_view server, std::string_view setting) {
  auto usable = base::http::check_url(server);
  if (usable) return {};
  // The address is quoted for the message because it is arbitrary text that was just refused.
  return std::unexpected(ClientError::other(
      fmt::format("the server address {} ({}) cannot be used: {}",
                  base::json::quote_for_message(server), setting, usable.error().message)));
}

HttpClient client_from_config(std::string_view server_url, const CliConfig& config) {
  // The token is handed on as it is, set or not, and without a check; require_token is where a
  // missing or unsendable one becomes an error.
  return HttpClient(server_url, config.token);
}

ClientResult<std::string> require_token(const CliConfig& config) {
  if (!config.token) return std::unexpected(ClientError::other(std::string(kNotSignedIn)));
  if (!is_sendable_token(*config.token)) {
    return std::unexpected(ClientError::other(std::string(kUnsendableToken)));
  }
  return *config.token;
}

ClientResult<void> check_token(std::string_view token, std::string_view source) {
  // Emptiness is tested separately, so the outcome for an empty token does not depend on
  // is_sendable_token. The error names the source but never repeats the token.
  if (!token.empty() && is_sendable_token(token)) return {};
  return std::unexpected(ClientError::other(
      fmt::format("{} a token that is empty or holds characters other than visible ASCII "
                  "without spaces or tabs; nothing was saved — run `zorvi login` again",
                  source)));
}

ClientResult<void> save_sign_in(CliConfig& config, std::string_view server, std::string token,
                                std::string_view account, std::ostream& out) {
  // This must come before the record is touched, so that a refused token leaves the previous
  // sign-in intact in memory and on disk.
  if (auto usable = check_token(token, "the server answered"); !usable) {
    return std::unexpected(std::move(usable.error()));
  }
  // Address and token change together and before the save, because save writes the whole record.
  // Setting only one of them would pair a token with a server that did not issue it.
  config.server_url = server;
  config.token = std::move(token);
  if (auto saved = config.save(kAppFolder); !saved) {
    return std::unexpected(ClientError::io(std::move(saved.error().message)));
  }
  // Reached only after the save succeeded, so the message never announces a token that is not on
  // disk. The account name passes through os::one_line before it is printed.
  out << "Logged in as " << os::one_line(account) << ". Token saved.\n";
  out.flush();
  return {};
}

}  // namespace zorvi::platform
