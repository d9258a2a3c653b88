// What the console's reads share with the tests of this folder (not an interface: nothing outside
// src/os includes it).
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/console.h"

namespace zorvi::os::posix {

// Called on the reading thread as LineKeys::hand_ctrl_c_to_signals is about to take a line that
// waits in the terminal: a test holds it there to type a key in between. Null outside such tests.
extern std::atomic<void (*)()> before_taking_a_waiting_line;
// Called as leave_own_mode has read the lines the terminal ended, before it counts the rest: a
// test types keys there. Null outside such tests.
extern std::atomic<void (*)()> lines_read_in_switch;
// Called as leave_own_mode has counted the rest, before the keys that make signals are keys: a
// test types one there. Null outside such tests.
extern std::atomic<void (*)()> rest_counted_in_switch;
// Called as the terminal is about to drop what still arrives of a line its own mode cut, once the
// part it kept was read: a test types that rest there. Null outside such tests.
extern std::atomic<void (*)()> cut_line_rest_arriving;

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

// What a terminal in its own mode held as leave_own_mode switched it to raw mode. Its room is made
// as it is made: the switch allocates nothing.
struct OwnModeTaken {
  OwnModeTaken();
  std::string read;                    // the lines it had ended, one after the other
  std::vector<std::size_t> ends;       // where each ends in `read`
  std::vector<std::uint64_t> flushes;  // the terminal's flushes as each was read
  std::uint64_t flushes_after = 0;     // and once the keys that make signals were keys
  std::size_t unfinished = 0;          // the bytes it held besides (TypedInOwnMode::unfinished)
  bool rest_is_one_line = true;
  // The lines a flush after them left, the rest, and `quoted` into `typed`.
  void into(TypedInOwnMode& typed) const;
};

// Switches the terminal `fd` from its own mode (`settings`, its line editing on) to `raw`. The
// lines it ended are read first, in that mode, since the switch forgets where they end and which
// of their characters were typed after Ctrl-V; then the bytes it holds besides are counted. No
// Enter typed from the first change on ends a line (nor does a line feed): it is held as a
// carriage return, so that the lines ended are all read and the rest is one line. A Ctrl-D still
// hands over what was typed before it, held as a NUL byte, and the person's own line ends still
// end lines. The keys that make signals make them until that rest is counted: a Ctrl-C,
// Ctrl-\ or Ctrl-Z among it was typed after Ctrl-V, and one typed during the switch is a signal,
// which drops what the terminal held and the lines read before it, as the terminal's rule has it;
// one as the rest is counted leaves none of it. Never waits; allocates nothing.
std::error_code leave_own_mode(int fd, const termios& settings, const termios& raw,
                               OwnModeTaken& taken);

}  // namespace zorvi::os::posix
