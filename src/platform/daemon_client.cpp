/*
 * Sets up an HTTP client with the daemon's own time-outs and turns a preference request into one
 * GET or PUT. The answer goes through the status check first and is then read as a Preference
 * record, with errors handed back to the caller.
 */
#include "platform/daemon_client.h"

#include <stdexcept>

#include "platform/http_client.h"

namespace zorvi::platform {
namespace {

namespace http = base::http;

constexpr std::string_view kPreloadPath = "/api/v1/me/journal-preload";

}  // namespace

DaemonClient DaemonClient::with_user_token(std::string_view base_url,
                                           std::optional<std::string> token,
                                           std::optional<std::string> user_token,
                                           std::chrono::milliseconds connect_timeout) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  http::HttpClientConfig config;
  config.timeout_kind = http::TimeoutKind::Total;
  config.timeout = std::chrono::milliseconds(0);  // no limit on the whole request
  config.connect_timeout = connect_timeout;
  auto client = std::move(config).build();
  if (!client) {
    throw std::logic_error("could not build the inference daemon's HTTP client: " +
                           client.error().message);
  }
  return DaemonClient(std::string(base_url), std::move(token), std::move(user_token),
                      std::move(*client));
}

ClientResult<records::Preference> DaemonClient::journal_preload(std::string_view user_token,
                                                                std::optional<bool> wanted) const {
  // Presence picks the method and the value picks the body, so a `wanted` holding false is still a
  // PUT.
  http::Request request =
      http::Request::make(wanted ? "PUT" : "GET", base_url_ + std::string(kPreloadPath));
  // The token sent is the argument, not the stored user_token_.
  request.header("x-zorvi-user-token", std::string(user_token));
  if (wanted) {
    request.header("Content-Type", "application/json");
    request.with_body(*wanted ? R"({"enabled":true})" : R"({"enabled":false})");
  }
  // Default options, used here just for their two body size limits.
  const HttpClientOptions limits;
  auto response = check_answer(client_.send(std::move(request)), limits.error_body_limit);
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_body(*response, record_reader<records::Preference>(), limits.answer_body_limit);
}

}  // namespace zorvi::platform
