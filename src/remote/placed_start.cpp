/*
 * Turns the one line of JSON that starts a placed session into a `PlacedStart` or an error.
 * `read_placed_start` takes the line from a descriptor and returns at the first fault, testing in
 * turn the read, the UTF-8, a blank line, the JSON, the token and the terminal id.
 * `parse_placed_start` does the JSON step alone, so a record taken directly from it has an
 * unchecked token and terminal id.
 */
#include "remote/placed_start.h"

#include "base/json/record.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/console.h"
#include "base/json/reader.h"
#include "platform/http_client.h"
#include "remote/remote_link.h"

namespace zorvi::remote {

namespace json = base::json;

namespace {

// The words are matched with their case: "auto" is a mode, "Auto" is refused.
constexpr json::EnumWord<platform::SessionMode::Value> kModes[] = {
    {"plan", platform::SessionMode::Plan},
    {"manual", platform::SessionMode::Manual},
    {"auto", platform::SessionMode::Auto},
};

// Reads into a plain enum value first and assigns `out` only on success, so a failed read leaves
// the mode as it was.
bool read_mode(json::Reader& r, platform::SessionMode& out) {
  platform::SessionMode::Value value = platform::SessionMode::Manual;
  if (!json::read_enum(r, value, std::span<const json::EnumWord<platform::SessionMode::Value>>(kModes)))
    return false;
  out = value;
  return true;
}

// The order of these calls is also the order of values in the array form, so moving one changes
// which arrays are accepted. Members read with `defaulted` may be left out and then keep their
// initial values.
bool read_start(json::Reader& r, PlacedStart& start) {
  return json::RecordReader(r, "PlacedStart")
      .field("server", start.server)
      .field("token", start.token)
      .field("terminal", start.terminal)
      .defaulted("model", start.model)
      .defaulted("mode", start.mode, &read_mode)
      .field("idle_minutes", start.idle_minutes)
      .field("confine", start.confine)
      .defaulted("stable_instructions", start.stable_instructions)
      .read();
}

}  // namespace

std::string unusable_terminal(std::string_view terminal) {
  return "the session's start names the terminal " + json::quote_for_message(terminal) +
         ", which cannot be one segment of a request path";
}

json::Result<PlacedStart> parse_placed_start(std::string_view line) {
  // Without `withhold_strings` a type fault could repeat the string it met, and that string may be
  // the token.
  return json::parse_record<PlacedStart>(line, &read_start, json::ReadOptions{.withhold_strings = true});
}

platform::ClientResult<PlacedStart> read_placed_start(int fd) {
  auto line = os::read_line(fd);
  if (!line) {
    return std::unexpected(
        platform::ClientError::io("reading the session's start: " + line.error().message()));
  }
  if (!base::text::is_valid_utf8(*line)) {
    return std::unexpected(platform::ClientError::io(
        "reading the session's start: stream did not contain valid UTF-8"));
  }
  // Tested before parsing, so that a blank line gets a hint on how the program is started and not
  // a JSON error.
  if (base::text::trim(*line).empty()) {
    return std::unexpected(platform::ClientError::io(
        "no start on standard input: `zorvi --remote` is started by a session host"));
  }
  auto start = parse_placed_start(*line);
  if (!start) {
    return std::unexpected(platform::ClientError::other("the session's start is not readable: " +
                                                        start.error().to_string()));
  }
  // Refused where it enters, in words that fit a start read from standard input.
  if (!platform::is_sendable_token(start->token)) {
    return std::unexpected(platform::ClientError::other(std::string(kUnsendableStartToken)));
  }
  // The link posts and listens below the terminal's path: an id that cannot be one segment of it
  // would have every post fail unseen, with no screen to say so.
  if (!terminal_path(start->terminal)) {
    return std::unexpected(platform::ClientError::other(unusable_terminal(start->terminal)));
  }
  // The parsed record sits in a result with another error type, so its value is moved out into the
  // one returned, which spares copying the strings.
  return std::move(*start);
}

}  // namespace zorvi::remote
