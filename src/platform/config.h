// The configuration file: what the program remembers between runs about the platform.
//
// "config.toml" lives in an application folder under the user's configuration folder
// (os::config_folder(), i.e. $XDG_CONFIG_HOME or ~/.config): `zorvi` for the program's own file;
// `zorvi-cli` holds the trusted-folders file and the speech folder. The file is read with toml++
// and written by hand in a fixed layout; a save goes through an owner-only temporary file in the
// same folder that is renamed over the file, so a failed save never leaves a half-written or
// world-readable configuration (it holds the access token).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/client_error.h"
#include "platform/file_error.h"
#include "platform/http_client.h"

namespace zorvi::platform {

inline constexpr std::string_view kAppFolder = "zorvi";
inline constexpr std::string_view kCliAppFolder = "zorvi-cli";
inline constexpr std::string_view kConfigFileName = "config.toml";
// The most a configuration file may hold: a few lines as the program writes it, with room to spare
// for a hand-edited one. A larger file is refused, not read.
inline constexpr std::uint64_t kConfigFileMaxBytes = std::uint64_t{1} << 20;

inline constexpr std::string_view kPublicServerUrl = "https://platform.zorvi.example";
inline constexpr std::string_view kLocalServerUrl = "http://localhost:8080";
inline constexpr std::string_view kDefaultDaemonUrl = "http://127.0.0.1:8090";

// An OAuth grant; nothing uses it beyond loading and saving it back as it was read.
struct OauthGrant {
  std::string access_token;
  std::string refresh_token;
  std::string scope;

  friend bool operator==(const OauthGrant&, const OauthGrant&) = default;
};

struct CliConfig {
  std::string server_url = std::string(kLocalServerUrl);
  std::optional<std::string> token;
  std::string daemon_url = std::string(kDefaultDaemonUrl);
  std::optional<OauthGrant> oauth;
  std::optional<std::string> known_device;  // the remembered-device value of password sign-in

  friend bool operator==(const CliConfig&, const CliConfig&) = default;

  // The file of `app` read into a record. No configuration folder, no file, or a file that is
  // empty or white space only: the local defaults (a default-constructed record). Keys the record
  // does not know are skipped; `server_url` is required; a present `oauth` table needs all three
  // keys. Failures: "failed to read file {path}: {reason}" (also for text that is not UTF-8) and
  // "failed to parse TOML from {path}: {reason}" (InvalidData).
  static std::expected<CliConfig, FileError> load_or_default(std::string_view app);

  // Writes the whole record to the file of `app`, creating its folders (0700); the file ends up
  // 0600. Layout: server_url, token (when set), daemon_url, known_device (when set), then a blank
  // line and the [oauth] table when a grant is set; each `key = "value"` on its own line.
  // No configuration folder: NotFound, "no config directory for platform". A value that is not
  // UTF-8 cannot be written: InvalidData.
  std::expected<void, FileError> save(std::string_view app) const;
};

// "{config folder}/{app}/config.toml"; none when there is no configuration folder.
std::optional<std::filesystem::path> config_file_path(std::string_view app);

// The program defaults: the local defaults with the platform's public address.
CliConfig default_config();

// The program's loader (application folder `zorvi`): no configuration folder or no file (or a
// file whose attributes cannot be read) gives the program defaults; otherwise
// CliConfig::load_or_default, whose failure becomes ClientError::Io with its text.
ClientResult<CliConfig> load_config();

// Whether `server` can be the platform's address: an absolute http or https URL, whole (a NUL
// would cut it short, and requests would go to another address). Otherwise ClientError::Other
// naming the address and `setting`, where it was given ("--server", "server_url in {file}"):
// "the server address {quoted} ({setting}) cannot be used: {why}". Sends nothing.
ClientResult<void> check_server_address(std::string_view server, std::string_view setting);

// A platform client for `server_url` (the stored address or this run's --server) holding a copy
// of the stored token. Sends nothing.
HttpClient client_from_config(std::string_view server_url, const CliConfig& config);

// The stored token; without one, ClientError::Other with kNotSignedIn, and one that cannot go into
// a request header (is_sendable_token: the file was edited by hand) ClientError::Other with
// kUnsendableToken. Sends nothing.
ClientResult<std::string> require_token(const CliConfig& config);

// A token that came from outside (a server's answer, the browser's hand-off) is fit to keep: not
// empty, is_sendable_token (it goes into a header as it is). Otherwise ClientError::Other naming
// `source` ("the server answered", "the browser handed over") and what to do.
ClientResult<void> check_token(std::string_view token, std::string_view source);

// Stores `token` in the record together with `server`, the address of the server that issued it
// (so that a later plain command sends the token there and nowhere else), saves the record for
// `zorvi`, and writes "Logged in as {account}. Token saved.\n" to `out`. Every sign-in that keeps
// a token goes through here. A token that check_token refuses is not stored (its error; the
// record and the file stay as they were). A failed save is ClientError::Io with the error's text;
// nothing is written and the record keeps the new token and server.
ClientResult<void> save_sign_in(CliConfig& config, std::string_view server, std::string token,
                                std::string_view account, std::ostream& out);

}  // namespace zorvi::platform
