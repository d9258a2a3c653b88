// The client of the local inference daemon (the configuration's `daemon_url`): reads and sets
// the journal-preload preference, passing the user's token in "x-zorvi-user-token".
//
// Its HTTP client is its own: no user agent, no whole-request or read time-out and no redirects
// (a daemon that accepts the connection and never answers keeps the caller waiting until it is
// stopped), but a connect time-out, so an address where nothing listens fails quickly.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "platform/client_error.h"
#include "records/predict.h"

namespace zorvi::platform {

class DaemonClient {
 public:
  // Keeps `base_url` without its trailing "/" characters and the two tokens (the program sets
  // neither; the user token travels with each request). A client that cannot be built is a
  // broken invariant: throws std::logic_error.
  static DaemonClient with_user_token(
      std::string_view base_url, std::optional<std::string> token,
      std::optional<std::string> user_token,
      std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));
  // The same without a user token.
  DaemonClient(std::string_view base_url, std::optional<std::string> token)
      : DaemonClient(with_user_token(base_url, std::move(token), std::nullopt)) {}

  // GET {base_url}/api/v1/me/journal-preload when `wanted` is none; PUT with {"enabled":…}
  // otherwise. A status 200-299 gives the Preference (a body that does not read: Http); any other
  // status ClientError::Server; a transport failure, or a user token that cannot be a header
  // value (nothing is then sent), ClientError::Http.
  ClientResult<records::Preference> journal_preload(std::string_view user_token,
                                                    std::optional<bool> wanted) const;

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& user_token() const { return user_token_; }

 private:
  DaemonClient(std::string base_url, std::optional<std::string> token,
               std::optional<std::string> user_token, base::http::Client client)
      : base_url_(std::move(base_url)),
        token_(std::move(token)),
        user_token_(std::move(user_token)),
        client_(std::move(client)) {}

  std::string base_url_;
  std::optional<std::string> token_;
  std::optional<std::string> user_token_;
  base::http::Client client_;
};

}  // namespace zorvi::platform
