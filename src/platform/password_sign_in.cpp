/*
 * Turns a user name, password and optional code into a POST to /auth/login, and the answer into a
 * login plus any new remembered-device value. login makes one request; sign_in_with_password
 * prompts for its input, calls login, and calls it again only after the one 401 that asks for a
 * code. Both calls share one SignInAttempt, so the second request differs from the first only in
 * its code.
 */
#include "platform/password_sign_in.h"

#include "base/http/header.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"
#include "base/text/white_space.h"
#include "platform/sign_in_link.h"

namespace zorvi::platform {
namespace {

std::string login_body(const SignInAttempt& attempt) {
  base::json::Writer w;
  w.begin_object()
      .key("username_or_email")
      .string(attempt.username_or_email)
      .key("password")
      .string(attempt.password);
  // Without a code the key is left out altogether, not sent as null or an empty string.
  if (attempt.code) w.key("code").string(*attempt.code);
  w.key("remember_me").boolean(attempt.remember_me).end_object();
  return w.finish().value_or(std::string());
}

// The remembered-device value of the first Set-Cookie header that sets one.
std::optional<std::string> known_device_cookie(const base::http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::text::equals_ignore_ascii_case(name, "set-cookie") ||
        !base::http::is_visible_ascii(value)) {
      continue;
    }
    // find gives npos when there is no ";", and min turns that into the full length.
    // "zorvi_known_device=abc; Path=/" becomes "zorvi_known_device=abc".
    const std::string_view pair = base::text::trim(
        std::string_view(value).substr(0, std::min(value.find(';'), value.size())));
    // The name has 18 characters, so a pair needs at least 20: an empty value is passed over and
    // the index below stays in range. The "=" test rejects longer names such as
    // "zorvi_known_device2".
    if (pair.size() > kKnownDeviceCookie.size() + 1 && pair.starts_with(kKnownDeviceCookie) &&
        pair[kKnownDeviceCookie.size()] == '=') {
      return std::string(pair.substr(kKnownDeviceCookie.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

ClientResult<PasswordSignIn> login(const HttpClient& client, const SignInAttempt& attempt) {
  auto request = client.plain_request("POST", "/auth/login").json_body(login_body(attempt));
  if (attempt.known_device) {
    // A value with control characters is refused by the HTTP layer before anything is sent.
    request.header("Cookie", std::string(kKnownDeviceCookie) + "=" + *attempt.known_device);
  }
  auto answer = client.send_checked(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  PasswordSignIn signed_in;
  signed_in.known_device = known_device_cookie(answer->headers());
  auto body = read_login_response(*answer);
  // An unreadable body fails the sign-in even if a cookie was found; that value is dropped with
  // signed_in.
  if (!body) return std::unexpected(std::move(body.error()));
  signed_in.login = std::move(*body);
  return signed_in;
}

ClientResult<PasswordSignIn> sign_in_with_password(const HttpClient& client,
                                                   std::optional<std::string> known_device,
                                                   const Console& console) {
  auto username = prompt_line(kUsernameOrEmailPrompt, console);
  if (!username) return std::unexpected(std::move(username.error()));
  auto password = prompt_password(kPasswordPrompt, console);
  if (!password) return std::unexpected(std::move(password.error()));

  SignInAttempt attempt{std::move(*username), std::move(*password), std::nullopt,
                        std::move(known_device), true};
  auto first = login(client, attempt);
  // The order matters: error() may be read only once first is known to hold no value.
  if (first || first.error().kind() != ClientError::Kind::Server || first.error().status() != 401 ||
      first.error().text().find(kCodeRequired) == std::string::npos) {
    return first;
  }
  auto code = prompt_line(kAuthenticatorCodePrompt, console);
  if (!code) return std::unexpected(std::move(code.error()));
  attempt.code = std::move(*code);
  return login(client, attempt);
}

}  // namespace zorvi::platform
