/*
 * Asks the platform for a sign-in link, shows it, and polls until the link is approved, refused or
 * expired. Polling and the wait for Enter share one loop: while a terminal reader is active the
 * loop waits on its signal up to the next tick, afterwards it just sleeps until then. The times
 * come from the platform as unsigned 64-bit counts, so the helpers at the top clamp where the
 * arithmetic would overflow. The reader thread belongs to run() and ends with it on every way out.
 */
#include "platform/sign_in_link.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <utility>

#include "base/json/writer.h"
#include "base/saturating.h"
#include "base/sync/task.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/console_out.h"
#include "os/env.h"
#include "os/host.h"

namespace zorvi::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A tick taken later than this after its time counts as late: the next one then comes a whole
// period after it instead of right away.
constexpr auto kLateTick = std::chrono::milliseconds(5);

// `count` units, or the longest duration when that does not fit.
Clock::duration scaled(std::uint64_t count, std::chrono::milliseconds unit) {
  const Clock::duration one = unit;
  const auto max = Clock::duration::max().count();
  // Tested before multiplying, because signed overflow is undefined. With a clock that counts
  // nanoseconds and a unit of 1000 ms, any count above 9223372036 gives the longest duration. The
  // first condition keeps a unit of zero from being divided by.
  if (one.count() > 0 && count > static_cast<std::uint64_t>(max / one.count())) {
    return Clock::duration::max();
  }
  return one * static_cast<Clock::rep>(count);
}

Clock::time_point later(Clock::time_point from, Clock::duration by) {
  // Compares with the room left instead of adding first, so a clamped duration from scaled() ends
  // at the last time point and does not wrap around.
  return by >= Clock::time_point::max() - from ? Clock::time_point::max() : from + by;
}

std::string one_key_body(std::string_view key, std::string_view value) {
  base::json::Writer w;
  w.begin_object().key(key).string(value).end_object();
  return w.finish().value_or(std::string());
}

ClientError expired() { return ClientError::other(std::string(sign_in_link::kExpired)); }

}  // namespace

ClientResult<records::LoginResponse> read_login_response(base::http::Response& response) {
  return read_json_body<records::LoginResponse>(response, record_reader<records::LoginResponse>(),
                                                HttpClientOptions{}.answer_body_limit);
}

std::string client_label(std::optional<std::string_view> argument0,
                         std::optional<std::string_view> computer) {
  std::string program = "zorvi";
  if (argument0) {
    const std::filesystem::path path{std::string(*argument0)};
    // A path such as "/" has no file name, while "." and ".." count as file names to
    // std::filesystem and have to be excluded by hand.
    if (path.has_filename() && path.filename() != "." && path.filename() != "..") {
      // stem() keeps a name whose only dot is its first character whole, as wanted.
      program = base::text::decode_lossy(path.stem().native());
    }
  }
  const std::string_view name = computer ? base::text::trim(*computer) : std::string_view();
  if (name.empty()) return program;
  return fmt::format("{} on {}", program, name);
}

std::string computer_name() {
  const auto argument = os::program_argument0();
  std::optional<std::string> computer = os::env_var("COMPUTERNAME");
  // A variable that is set but empty keeps the host name from being asked; client_label then drops
  // the computer part.
  if (!computer) computer = os::host_name();
  return client_label(argument ? std::optional<std::string_view>(*argument) : std::nullopt,
                      computer ? std::optional<std::string_view>(*computer) : std::nullopt);
}

std::string join_url(std::string_view base, std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::optional<StdinReader> spawn_stdin_reader(int input) {
  if (!os::is_terminal(input)) return std::nullopt;
  auto [sender, receiver] = base::make_oneshot<std::monostate>();
  // The thread's function owns the sender. When it ends without sending, the signal closes, and
  // run() sees RecvError::Closed instead of waiting for an Enter that cannot come.
  base::Task task("stdin-reader", [input, sender = std::move(sender)]() mutable {
    // A stop request (the flow ended) throws Cancelled out of the wait, with nothing read.
    auto line = os::read_line(input);
    // Enter alone arrives as "\n", which is not empty; an empty line means the end of input.
    if (line && !line->empty() && base::text::is_valid_utf8(*line)) sender.send(std::monostate{});
  });
  return StdinReader(std::move(receiver), std::move(task));
}

namespace sign_in_link {

ClientResult<records::LoginResponse> run(std::string_view server, const Options& options) {
  std::ostream& out = *options.console.output;
  const HttpClient client(server, std::nullopt, options.client);

  auto link = client.send_for_json<records::SignInLink>(
      client.plain_request("POST", "/auth/device/start")
          .json_body(one_key_body("client", computer_name())));
  if (!link) return std::unexpected(std::move(link.error()));

  // The browser is given this link as it is; os::one_line is applied just to the printed copy.
  const std::string complete = join_url(server, link->verification_uri_complete);
  const std::string plain = join_url(server, link->verification_uri);
  out << "To sign in, open this link in a browser where you are signed in to ZORVI:\n"
      << "\n"
      << "  " << os::one_line(complete) << "\n"
      << "\n"
      << "and check it shows the code " << os::one_line(link->user_code) << ".\n"
      << "Or go to " << os::one_line(plain)
      << " in any browser where you are signed in, on any device, and type the code.\n"
      << "\n";

  // Held in a local variable, so each return and a thrown Cancelled stop the thread.
  std::optional<StdinReader> reader = spawn_stdin_reader(options.console.input);
  if (reader) out << kPressEnter;
  out << kWaiting << std::flush;
  bool awaiting_enter = reader.has_value();

  const auto start = Clock::now();
  // The extra interval leaves room for a last poll: expires_in 600 and interval 5 give a deadline
  // after 605 seconds.
  const auto deadline =
      later(start, scaled(base::saturating_add(link->expires_in, link->interval), options.second));
  // An interval of 0 would otherwise poll without a pause.
  const auto period =
      std::max(scaled(link->interval, options.second), Clock::duration(options.second));
  auto next_tick = later(start, period);
  const std::string poll_body = one_key_body("device_code", link->device_code);

  for (;;) {
    // Looked at before the wait and not after it, so a tick that began in time still gets its
    // poll, and an approval in that answer counts.
    if (Clock::now() >= deadline) return std::unexpected(expired());

    if (awaiting_enter) {
      auto enter = reader->signal().wait_until(next_tick);
      if (enter) {
        awaiting_enter = false;
        if (options.open_browser(complete)) out << kOpened << std::flush;
        // Goes back without polling and leaves next_tick alone, so Enter does not shift the
        // rhythm; the rest of the period is slept through.
        continue;
      }
      // A closed signal returns at once. If awaiting_enter stayed true, the waits would no longer
      // pause and the polls would follow one another directly. A timeout falls through to the
      // poll.
      if (enter.error() == base::RecvError::Closed) {
        awaiting_enter = false;
        continue;
      }
    } else {
      base::sleep_until(next_tick);
    }

    const auto ticked = Clock::now();
    // With a period of 1000 ms, a tick due at 3000 and taken at 3002 is followed by one at 4000,
    // so small delays do not add up. Taken at 3400, it is followed by one at 4400.
    next_tick = ticked - next_tick > kLateTick ? later(ticked, period) : later(next_tick, period);

    // The server may close the kept-alive connection between two polls. Resend::Allowed lets the
    // client repeat this POST on a new connection, where the flow would otherwise end with a
    // transport error.
    auto answer = client.send_checked(
        client.plain_request("POST", "/auth/device/token")
            .json_body(poll_body)
            .resend(base::http::Resend::Allowed));
    if (answer) {
      // 202 means not approved yet; any other accepted status is read as the approval.
      if (answer->status() == 202) continue;
      return read_login_response(*answer);
    }
    const ClientError& error = answer.error();
    if (error.kind() == ClientError::Kind::Server && error.status() == 410) {
      return std::unexpected(expired());
    }
    // The next poll comes at the usual tick; the period is not lengthened.
    if (error.kind() == ClientError::Kind::Server && error.status() == 429) continue;
    return std::unexpected(std::move(answer.error()));
  }
}

}  // namespace sign_in_link
}  // namespace zorvi::platform
