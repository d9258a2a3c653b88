// Password sign-in: a user name or e-mail address and a password, a code from an authenticator
// app when the platform asks for one, and the remembered device.
//
// The platform may remember this device in a cookie; its value is kept in the configuration
// (`known_device`) and sent back as that cookie with every later password sign-in, so that a
// remembered device is not asked for a code again.
//
//   auto signed_in = sign_in_with_password(client, config.known_device);
//   if (!signed_in) return signed_in.error();
//   if (signed_in->known_device) config.known_device = signed_in->known_device;
//   save_sign_in(config, server, signed_in->login.token, signed_in->login.user.username,
//                std::cout);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/client_error.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "records/account.h"

namespace zorvi::platform {

inline constexpr std::string_view kKnownDeviceCookie = "zorvi_known_device";
// The text of the platform's 401 that asks for an authenticator code.
inline constexpr std::string_view kCodeRequired = "authenticator code required";

// One sign-in attempt.
struct SignInAttempt {
  std::string username_or_email;
  std::string password;                     // secret
  std::optional<std::string> code;          // the authenticator code; none on the first attempt
  std::optional<std::string> known_device;  // the remembered-device value from the configuration
  bool remember_me = true;
};

// A successful password sign-in.
struct PasswordSignIn {
  records::LoginResponse login;
  // The remembered-device value the platform set with this answer, if it set one.
  std::optional<std::string> known_device;
};

// POST /auth/login with {"username_or_email", "password", "code" (only when given),
// "remember_me"} and, with a known device, the header "Cookie: zorvi_known_device={value}".
// The answer's first Set-Cookie of visible ASCII whose text before ";" is
// "zorvi_known_device={value}" with a value gives the new remembered-device value; other
// cookies are ignored. Errors: ClientError::Http when the request cannot be sent (a stored value
// that is no valid header value included) or the body is not a LoginResponse;
// ClientError::Server for an answer outside 200-299 (then nothing of it is read further).
ClientResult<PasswordSignIn> login(const HttpClient& client, const SignInAttempt& attempt);

// The whole password sign-in of the `login` command up to saving: asks "Username or email: " and
// "Password: " (without echo), tries once with `known_device`, and when the platform answers 401
// with a body that contains kCodeRequired asks "Authenticator code: " and tries once more with
// the code; the second answer is final. Every failure is returned as it came (a prompt's as
// ClientError::Io). Nothing is saved here.
ClientResult<PasswordSignIn> sign_in_with_password(const HttpClient& client,
                                                   std::optional<std::string> known_device,
                                                   const Console& console = {});

}  // namespace zorvi::platform
