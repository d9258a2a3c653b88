/*
 * Signs a person in or registers a new account, and saves the resulting token. `sign_in` chooses
 * one of four ways, and each of them ends in a `Credential`, so that `run_login` can save the
 * result without knowing which way was used. Registration asks its questions itself and saves
 * directly. A step that fails returns its error at once, so nothing is saved from a sign-in that
 * did not finish. After saving, a login on a terminal goes on into the coding session.
 */
#include "app/login_command.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "app/dispatch.h"
#include "base/json/writer.h"
#include "os/browser.h"
#include "os/console.h"
#include "os/console_out.h"
#include "os/tcp.h"
#include "platform/console.h"
#include "platform/handoff.h"
#include "platform/http_client.h"
#include "platform/password_sign_in.h"
#include "platform/sign_in_link.h"
#include "records/account.h"

namespace zorvi::app {

namespace {

using platform::ClientError;
using platform::ClientResult;
using platform::HttpClient;

// A compact JSON object of text members, in the order given.
std::string text_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // For example, the pair `token` and `x` gives `{"token":"x"}`. Each key gets exactly one value
  // and the object is closed, so the finished text is taken without a separate error branch.
  base::json::Writer writer;
  writer.begin_object();
  for (const auto& [key, value] : members) writer.key(key).string(value);
  writer.end_object();
  return writer.finish().value();
}

// POST `path` with `body` (JSON), the answer read as T.
template <class T>
ClientResult<T> post_json(const HttpClient& client, std::string_view path, std::string body) {
  return client.send_for_json<T>(client.plain_request("POST", path).json_body(std::move(body)));
}

// What a sign-in hands to save_sign_in: the token and the name shown for the account.
struct Credential {
  std::string token;
  // For display: the username where the platform returned a login, or the email address or a
  // placeholder after a passkey sign-in.
  std::string account;
};

// Takes the response by value so that its strings can be moved out and not copied.
Credential from_login(records::LoginResponse login) {
  return {std::move(login.token), std::move(login.user.username)};
}

ClientResult<Credential> sign_in_with_link(const RunContext& context) {
  platform::sign_in_link::Options options;
  options.console = context.console();
  auto login = platform::sign_in_link::run(context.server, options);
  if (!login) return std::unexpected(std::move(login.error()));
  return from_login(std::move(*login));
}

ClientResult<Credential> sign_in_with_password(RunContext& context) {
  const HttpClient client(context.server, std::nullopt);
  auto signed_in =
      platform::sign_in_with_password(client, context.config.known_device, context.console());
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  // Replaced only when the answer carries a device; otherwise the one already known stays. The
  // change is made in memory, before `run_login` passes this configuration on for saving, which is
  // why the context is not const here.
  if (signed_in->known_device) context.config.known_device = std::move(signed_in->known_device);
  return from_login(std::move(signed_in->login));
}

// Two requests with a prompt between them: the first has the token sent by email, the second
// trades the pasted token for a login. If the first fails, the person is not asked for a token.
ClientResult<Credential> sign_in_with_magic_link(const RunContext& context) {
  const platform::Console console = context.console();
  auto email = platform::prompt_line("Email: ", console);
  if (!email) return std::unexpected(std::move(email.error()));
  const HttpClient client(context.server, std::nullopt);
  auto receipt = post_json<records::MagicLinkSendResponse>(client, "/auth/magic-link/send",
                                                           text_object({{"email", *email}}));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The wording leaves open whether the account exists. The typed address is put through
  // `one_line` before it is shown.
  context.out << "If that account exists, a one-time login token has been sent to "
              << os::one_line(*email) << ".\n"
              << "Check your inbox and paste the token below (expires in ~"
              << receipt->expires_in_minutes << " minutes).\n";
  auto token = platform::prompt_line("Token: ", console);
  if (!token) return std::unexpected(std::move(token.error()));
  auto login = post_json<records::LoginResponse>(client, "/auth/magic-link/verify",
                                                 text_object({{"token", *token}}));
  if (!login) return std::unexpected(std::move(login.error()));
  return from_login(std::move(*login));
}

ClientResult<Credential> sign_in_with_passkey(const RunContext& context) {
  // Port 0 lets the system choose a free port. The listener has to exist before the address is
  // built, which carries that port, and before the browser opens, so that the callback finds
  // someone listening.
  auto listener = os::TcpListener::bind_loopback(0);
  if (!listener) return std::unexpected(ClientError::io(listener.error().message()));
  // The same value goes into the browser's address and into the wait below, which ties the
  // callback to this sign-in.
  const std::string state = platform::new_handoff_state();
  // A view is enough, since the context outlives it. All trailing slashes are cut: a server ending
  // in `//` loses both, so the path that follows starts with a single slash.
  std::string_view server = context.server;
  while (server.ends_with('/')) server.remove_suffix(1);
  const std::string url =
      fmt::format("{}/login/cli?port={}&state={}", server, listener->port(), state);
  context.out << "Opening browser: " << os::one_line(url) << "\n"
              << "(if it doesn't open automatically, paste that URL into your browser)\n";
  // Flushed because the next steps may block for a long time, and the person needs the address
  // while they do.
  context.out.flush();
  // Whether a browser started is not looked at: the address is on the screen either way.
  (void)os::open_browser(url);
  context.out << "Waiting for passkey ceremony to complete…\n";
  context.out.flush();
  auto callback =
      platform::handoff::wait_for_callback(*listener, state, platform::handoff::kPasskeyLimit);
  if (!callback) return std::unexpected(std::move(callback.error()));
  // The callback may come without an email address; `(passkey)` is then shown as the account.
  return Credential{std::move(callback->token), callback->email.value_or("(passkey)")};
}

// The order decides when several options are set: magic link, then passkey, then password. With
// none of them, the sign-in goes through a link.
ClientResult<Credential> sign_in(const cli::Login& login, RunContext& context) {
  if (login.magic_link) return sign_in_with_magic_link(context);
  if (login.webauthn) return sign_in_with_passkey(context);
  if (login.password) return sign_in_with_password(context);
  return sign_in_with_link(context);
}

}  // namespace

ClientResult<void> run_login(const cli::Login& login, RunContext& context) {
  auto credential = sign_in(login, context);
  if (!credential) return std::unexpected(std::move(credential.error()));
  // Saving comes before the session, so the sign-in is kept even if the session then fails. A
  // failed save ends the command with its error, and no session starts.
  if (auto saved = platform::save_sign_in(context.config, context.server,
                                          std::move(credential->token),
                                          credential->account, context.out);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Both ends must be terminals: with the output piped, `login` signs in, saves and stops, as it
  // does when told not to start.
  if (login.no_start || !os::is_terminal(context.input) || !os::is_terminal(context.output)) {
    return {};
  }
  // The session's result becomes the result of `login`, so an error in the session is reported as
  // this command's error.
  return run_code(cli::Code{}, context);
}

// The order follows the email: the first request has to succeed before the code is asked for, and
// the second repeats the address beside the code, the username and the password. Unlike
// `run_login`, this ends after saving and starts no session.
ClientResult<void> run_register(RunContext& context) {
  const platform::Console console = context.console();
  auto email = platform::prompt_line("Email: ", console);
  if (!email) return std::unexpected(std::move(email.error()));
  const HttpClient client(context.server, std::nullopt);
  // Any one JSON value will do; its content is not used.
  auto started =
      post_json<nlohmann::json>(client, "/auth/register", text_object({{"email", *email}}));
  if (!started) return std::unexpected(std::move(started.error()));
  context.out << "Check your email. If it says you already have an account, run `zorvi login` "
                 "instead.\n";
  auto code = platform::prompt_line("Code from the email: ", console);
  if (!code) return std::unexpected(std::move(code.error()));
  auto username = platform::prompt_line("Username: ", console);
  if (!username) return std::unexpected(std::move(username.error()));
  auto password = platform::prompt_password("Password (min 12 chars): ", console);
  if (!password) return std::unexpected(std::move(password.error()));
  auto login = post_json<records::LoginResponse>(
      client, "/auth/register/complete",
      text_object(
          {{"email", *email}, {"code", *code}, {"username", *username}, {"password", *password}}));
  if (!login) return std::unexpected(std::move(login.error()));
  return platform::save_sign_in(context.config, context.server, std::move(login->token),
                                login->user.username, context.out);
}

}  // namespace zorvi::app
