// The start of a placed session: a session host runs `zorvi --remote` in the session's folder and
// writes this record, token included, as one line of JSON on standard input. Its contents are
// never quoted in errors: the line carries a credential.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "platform/client_error.h"
#include "platform/session_mode.h"

namespace zorvi::remote {

struct PlacedStart {
  std::string server;
  std::string token;
  std::string terminal;
  std::optional<std::string> model;
  platform::SessionMode mode = platform::SessionMode::Manual;
  std::uint64_t idle_minutes = 0;
  bool confine = false;
  bool stable_instructions = false;
};

// Reads the start from one line of text (the line feed and surrounding white space allowed).
// Errors name the fault and its place without quoting any string of the line.
base::json::Result<PlacedStart> parse_placed_start(std::string_view line);

// Reads one line from `fd` (standard input in the program) and parses it:
// I/O "reading the session's start: {error}" when reading fails or the bytes are not UTF-8;
// I/O "no start on standard input: `zorvi --remote` is started by a session host" for an empty
// or blank line; Other "the session's start is not readable: {error}" for anything else wrong;
// Other kUnsendableStartToken for a token that platform::is_sendable_token refuses; Other
// unusable_terminal for a terminal id that terminal_path refuses (empty, "." or "..").
platform::ClientResult<PlacedStart> read_placed_start(int fd = 0);

// The refusal of a start whose token platform::is_sendable_token refuses.
inline constexpr std::string_view kUnsendableStartToken =
    "the token of the session's start holds characters that cannot be sent (only visible ASCII "
    "without spaces or tabs can)";

// The refusal of a start whose terminal id cannot be one segment of a request path, naming it.
std::string unusable_terminal(std::string_view terminal);

// The refusal of a start that asks to be confined: this program has no sandbox to run it in.
inline constexpr std::string_view kConfineRefused =
    "this zorvi was built without the sandbox; a placed session needs it";

}  // namespace zorvi::remote
