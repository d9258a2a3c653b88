// The sign-in check before a command that works on the person's behalf (the coding session,
// `attach`): the stored token is tried against the platform, and when the platform refuses it
// (401) or none is stored, the sign-in link flow runs once, its token is saved, and the account
// is asked for again.
#pragma once

#include <string_view>
#include <utility>

#include "platform/client_error.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "platform/sign_in_link.h"
#include "records/account.h"

namespace zorvi::platform {

struct SignedIn {
  HttpClient client;  // carries the working token
  records::MeResponse me;
};

// With a stored token that the platform accepts: that client and account, nothing printed or
// written. Without a stored token, or when GET /api/v1/me answers 401: sign_in_link::run with
// `server`, save_sign_in (the token, with `server` as the one that issued it, goes into `config`
// and its file; "Logged in as {user}. Token saved." on the console's output), then GET /api/v1/me
// once more with the new token, whose failure (401 included) is returned: the check signs in at
// most once. Any other failure of the first GET /api/v1/me (another status, transport, an
// unreadable answer) is returned as it is.
ClientResult<SignedIn> ensure_signed_in(std::string_view server, CliConfig& config,
                                        const sign_in_link::Options& options = {});

}  // namespace zorvi::platform
