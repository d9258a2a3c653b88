// What the handlers of this folder that see an ending signal share (not an interface: nothing
// outside src/os includes it).
#pragma once

#include <array>
#include <csignal>

namespace zorvi::os::posix {

// The signals that end the program unless handled: each handler restores what it must, then
// passes the signal on.
inline constexpr std::array<int, 4> kEndingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// True when an InterruptWatch took this SIGINT: it then does not end the program, and the handler
// returns at once. Async-signal-safe.
bool take_interrupt() noexcept;

}  // namespace zorvi::os::posix
