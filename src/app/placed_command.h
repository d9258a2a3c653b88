// `zorvi --remote`: a placed session's start, read from standard input before anything else. The
// start is checked (a confined start is refused: this program has no sandbox), the platform
// client is made from the start's own server and token (the configuration file is not read) and
// the token is checked with GET /api/v1/me.
#pragma once

#include <unistd.h>

#include "platform/client_error.h"

namespace zorvi::app {

// The errors of reading the start, the confinement refusal, the folder and the identity check end
// the run. The session itself is not part of this build yet: a start that passes every check ends
// with the not-available error.
platform::ClientResult<void> run_placed(int input_fd = STDIN_FILENO);

}  // namespace zorvi::app
