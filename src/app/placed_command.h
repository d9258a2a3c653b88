// `zorvi --remote`: a session placed by a session host. Its start is read from standard input
// before anything else and checked (a confined start is refused: this program has no sandbox);
// the platform client is made from the start's own server and token (the configuration file is
// not read; the server is checked as every command's is, check_server_address), the token is checked with GET /api/v1/me, and the session runs without a screen,
// driven from the Terminal page. Standard output carries only the line "attached", once the
// session's link first reached the platform.
#pragma once

#include <unistd.h>

#include <ostream>
#include <string_view>

#include "platform/client_error.h"
#include "session/linked_parts.h"

namespace zorvi::app {

// Where a placed session's server address was given, as its error names it.
inline constexpr std::string_view kStartServerSetting = "\"server\" of the session's start";

// The errors of reading the start, the confinement refusal, the folder, the server address, the
// identity check and the model choice end the run; otherwise the session's own result.
platform::ClientResult<void> run_placed(std::ostream& out, int input_fd = STDIN_FILENO,
                                        session::LinkedOptions options = {});

}  // namespace zorvi::app
