// What the console's reads share with the tests of this folder (not an interface: nothing outside
// src/os includes it).
#pragma once

#include <atomic>

namespace zorvi::os::posix {

// Called by the handler of SIGCONT once it has decided to put a read's settings back in place of
// the shell's, just before it does: a test holds the handler there to show that the settings
// put back when the read ends stay. Null outside such tests.
extern std::atomic<void (*)()> before_reapplying;

// Whether putting a read's saved settings back waits for a handler of SIGCONT that is putting the
// read's own back, so that it comes last. Async-signal-safe.
bool restore_waits_for_reapplying() noexcept;

}  // namespace zorvi::os::posix
