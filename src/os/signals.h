// Process-wide signal set-up.
#pragma once

namespace zorvi::os {

// Ignores SIGPIPE for the whole process, so that writing to a pipe or socket whose reader is
// gone fails with EPIPE instead of killing the program. The program calls this once at start
// (tests that write to pipes call it too); children get the default disposition back.
void ignore_sigpipe();

}  // namespace zorvi::os
