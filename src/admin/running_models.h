// The model a one-shot command (`chat`, `prompt`) runs on when the person named none.
#pragma once

#include <optional>
#include <string>

#include "platform/client_error.h"
#include "platform/http_client.h"

namespace zorvi::admin {

// `named` unchanged when given (the empty text too), without asking the platform. Otherwise the
// platform's default (HttpClient::default_model), even when no model runs; without a default,
// ClientError::Other platform::kNoDefaultModel. The platform's failures come back unchanged.
platform::ClientResult<std::string> choose_running_model(std::optional<std::string> named,
                                                         const platform::HttpClient& client);

}  // namespace zorvi::admin
