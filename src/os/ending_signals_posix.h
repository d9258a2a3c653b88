// What the handlers of this folder that see an ending signal share (not an interface: nothing
// outside src/os includes it).
#pragma once

namespace zorvi::os::posix {

// True when an InterruptWatch took this SIGINT: it then does not end the program, and the handler
// returns at once. Async-signal-safe.
bool take_interrupt() noexcept;

}  // namespace zorvi::os::posix
