// Sign-in with a link, the default way of signing in: the platform hands out a link and a short
// code, the person approves the link in a browser where they are already signed in, and the
// program asks the platform at a fixed interval whether that has happened.
//
// Also the small pieces the other sign-ins share: reading a LoginResponse answer, the client
// label, joining a link with the server address, and the standard-input reader that lets the
// person press Enter to open the link.
//
//   auto signed_in = sign_in_link::run(server);       // prints the link, waits for approval
//   if (signed_in) {
//     save_sign_in(config, server, signed_in->token, signed_in->user.username, std::cout);
//   }
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/client.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "os/browser.h"
#include "platform/client_error.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "records/account.h"

namespace zorvi::platform {

// The whole body of an accepted answer read as a LoginResponse; a body that cannot be read or is
// not one: ClientError::Http (decode_error).
ClientResult<records::LoginResponse> read_login_response(base::http::Response& response);

// "{program} on {computer}", or the program alone when the computer name is missing or blank.
// The program is the file name of `argument0` without its last extension (a name whose only dot
// is its first character stays whole), invalid UTF-8 replaced; "zorvi" without an argument or a
// file name. The computer name is trimmed.
std::string client_label(std::optional<std::string_view> argument0,
                         std::optional<std::string_view> computer);

// The client label of this installation: client_label of the program's first argument and the
// computer name, which is $COMPUTERNAME when it is set (an empty value counts as blank) and else
// the host name.
std::string computer_name();

// `path` after `base` without its trailing "/" when `path` begins with "/"; otherwise `path`
// unchanged (an absolute link, or the empty text).
std::string join_url(std::string_view base, std::string_view path);

// A thread that reads one line of a terminal and then signals, so that the flow can react to
// Enter. The signal comes when a non-empty line of valid UTF-8 was read; the end of input, a read
// failure or a line that is not UTF-8 closes it without a value. The line itself is not used.
// Destroying the reader stops the thread: if no line has come yet, nothing is taken from the
// terminal, so a line typed later reaches whoever reads it next.
class StdinReader {
 public:
  using Signal = base::OneShotReceiver<std::monostate>;

  Signal& signal() { return signal_; }

 private:
  friend std::optional<StdinReader> spawn_stdin_reader(int input);
  StdinReader(Signal signal, base::Task task)
      : signal_(std::move(signal)), task_(std::move(task)) {}

  Signal signal_;
  base::Task task_;  // last: stopped and joined first
};

// Starts a StdinReader on `input` when it is a terminal; none for files and pipes.
std::optional<StdinReader> spawn_stdin_reader(int input = os::kStandardInput);

namespace sign_in_link {

// The texts of the flow.
inline constexpr std::string_view kExpired =
    "the sign-in link expired before it was approved — run `zorvi login` again";
inline constexpr std::string_view kPressEnter =
    "Press Enter to open it in your browser, or copy it into one where you are signed in.\n";
inline constexpr std::string_view kWaiting = "Waiting for approval…\n";
inline constexpr std::string_view kOpened = "Opened in your browser. Waiting for approval…\n";

struct Options {
  // The person's terminal: standard input (for Enter) and standard output.
  Console console;
  // Opens a web address; answers whether a browser was started.
  std::function<bool(std::string_view url)> open_browser = &os::open_browser;
  // How long one second of the platform's "expires_in" and "interval" lasts here; the polling
  // period is never shorter than one such second. Tests shorten it.
  std::chrono::milliseconds second{1000};
  HttpClientOptions client;
};

// Runs the flow against the platform at `server` (without a token) and returns the platform's
// LoginResponse once the link is approved. Nothing is saved here.
//
// Prints the link and the code, then polls POST /auth/device/token every "interval" seconds (at
// least one; a poll that takes longer than the period delays the next tick rather than bunching
// them) until "expires_in" plus "interval" seconds have passed. While standard input is a
// terminal, Enter opens the link in the browser once ("Opened in your browser…" only when a
// browser was started). Errors: the start request's (ClientError::Http or ::Server; an
// unreadable answer is ClientError::Http); ClientError::Other kExpired at the deadline or on 410;
// 429 is ignored; any other failure of a poll ends the flow with it. The reader of standard input
// is stopped before this returns. Blocks the calling task; a stop request throws base::Cancelled.
ClientResult<records::LoginResponse> run(std::string_view server, const Options& options = {});

}  // namespace sign_in_link
}  // namespace zorvi::platform
