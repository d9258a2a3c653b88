/*
 * Tries the stored token first and falls back to one run of the link flow, returning the client
 * together with the account it fetched.
 */
#include "platform/sign_in_check.h"

namespace zorvi::platform {

ClientResult<SignedIn> ensure_signed_in(std::string_view server, CliConfig& config,
                                        const sign_in_link::Options& options) {
  {
    HttpClient client(server, config.token, options.client);
    auto me = client.me();
    // An answer alone is not enough: without a stored token the client would carry none, so the
    // sign-in still follows.
    if (me && config.token) return SignedIn{std::move(client), std::move(*me)};
    // Only a 401 from the platform falls through to the sign-in.
    if (!me && !(me.error().kind() == ClientError::Kind::Server && me.error().status() == 401)) {
      return std::unexpected(std::move(me.error()));
    }
  }
  auto signed_in = sign_in_link::run(server, options);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  if (auto saved = save_sign_in(config, server, std::move(signed_in->token), signed_in->user.username,
                                *options.console.output);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Built from config.token, which save_sign_in has just replaced; signed_in->token was moved
  // from.
  HttpClient client(server, config.token, options.client);
  auto me = client.me();
  if (!me) return std::unexpected(std::move(me.error()));
  return SignedIn{std::move(client), std::move(*me)};
}

}  // namespace zorvi::platform
