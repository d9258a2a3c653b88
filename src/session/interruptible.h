// Work that Ctrl-C can cut short: the session's waits outside a turn (its start, the work around
// a request, a command that waits on the platform) run this way, so that no wait ignores Ctrl-C.
#pragma once

#include <functional>

#include "session/session_view.h"

namespace zorvi::session {

// Runs `work` on a task of its own unless `interrupt` comes first: false when it did (the work's
// task is then stopped and waited for, so nothing of it runs on afterwards), true when the work
// ended. A failure the work throws is thrown here. The work must return or throw base::Cancelled
// promptly when its task is stopped, as every blocking wait does.
bool unless_interrupted(TurnStop& interrupt, std::move_only_function<void()> work);

}  // namespace zorvi::session
