// What the console's reads share with the tests of this folder (not an interface: nothing outside
// src/os includes it).
#pragma once

#include <atomic>

namespace zorvi::os::posix {

// Called on the reading thread as LineKeys::hand_ctrl_c_to_signals is about to take a line that
// waits in the terminal: a test holds it there to type a key in between. Null outside such tests.
extern std::atomic<void (*)()> before_taking_a_waiting_line;

}  // namespace zorvi::os::posix
