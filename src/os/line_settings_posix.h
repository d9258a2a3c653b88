// What the console's reads share with the tests of this folder (not an interface: nothing outside
// src/os includes it).
#pragma once

#include <termios.h>

#include <atomic>
#include <string>
#include <string_view>

#include "os/console.h"

namespace zorvi::os::posix {

// Called on the reading thread as LineKeys::hand_ctrl_c_to_signals is about to take a line that
// waits in the terminal: a test holds it there to type a key in between. Null outside such tests.
extern std::atomic<void (*)()> before_taking_a_waiting_line;

// The line ends of the person's own in `settings` (`stty eol`, `stty eol2`), those that are set.
// They end a line as a line feed does, and are no more part of its text.
std::string own_line_ends(const termios& settings);

// The bytes that a terminal with `settings` in its own mode acts on as they are typed (a line
// end, Ctrl-D, Ctrl-C, an erase), unless typed after Ctrl-V: only then does a line hold them. Those
// below 0x80, ESC aside, as the key decoder takes them (TypedInOwnMode::quoted).
std::string quoted_in_own_mode(const termios& settings);

// The line that one read of a terminal in its normal mode gave (`bytes`, its end included; none:
// an end of input), read with the settings `applied`, where Ctrl-C ends a line and so may the
// person's own line ends.
TypedLine typed_line(std::string_view bytes, const termios& applied);

}  // namespace zorvi::os::posix
