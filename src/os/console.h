// Reading what the person types at the console: all of the input, one line, one line without
// echo (passwords), or lines typed at a terminal with Ctrl-C among the keys.
//
// Every function takes the descriptor to read (standard input in the program, a pipe or a
// pseudo-terminal in tests) and reads it directly, without a buffer of its own: a line is never
// read past its line feed, so whatever follows stays in the descriptor for the next reader (the
// coding session after a sign-in, for one). A terminal in its normal mode, which hands out a line
// per read, gives each line in one read; anything else is read a byte at a time.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "os/terminal.h"

namespace zorvi::os {

inline constexpr int kStandardInput = STDIN_FILENO;

// True when `fd` is a terminal (a console or a pseudo-terminal); false for files and pipes.
bool is_terminal(int fd);

// Whether lines can be read from `fd` as from a console: it is no terminal (a file or a pipe),
// or a terminal whose settings can be read. The error says why not: a closed descriptor, a
// terminal whose other side has gone.
std::expected<void, std::error_code> check_console_input(int fd);

// Reads `fd` to its end. Interrupted reads are retried.
std::expected<std::string, std::error_code> read_to_end(int fd);

// Reads one line: the bytes up to and including the first line feed, or up to the end of input
// (empty at the end of input). Waits watch the current task's stop token (base::this_task): a stop
// request wakes the wait and throws base::Cancelled. Stopped before its first byte, the call has
// taken nothing from `fd`; stopped in the middle of a line, the bytes read so far are lost.
std::expected<std::string, std::error_code> read_line(int fd);
// The same, on from the start of a line in `unfinished`: a call stopped in the middle of a line
// leaves the bytes it read there, and the next call goes on with them, so no byte read is lost.
std::expected<std::string, std::error_code> read_line(int fd, std::string& unfinished);

// Reads one line like read_line, but from a terminal with its echo turned off, so what is typed
// is not shown (the line feed that ends it still is). The terminal's settings are put back when
// the call returns, and also when a signal that ends the process (SIGINT from Ctrl-C, SIGQUIT,
// SIGTERM, SIGHUP) arrives during the read: the process-wide handlers (os/signals.h, installed
// here when they are not in place) put them back, then the process ends as usual. A SIGINT that
// an interrupt watch takes, which the process survives, puts them back too, and the read ends
// with std::errc::interrupted rather than go on with the echo back on. A signal the process
// ignores changes nothing. When `fd` is not a terminal this is read_line. One hidden read at a
// time per process (a second one waits).
std::expected<std::string, std::error_code> read_line_without_echo(int fd);

// The most bytes of one line that a terminal in its normal mode holds, the key that ends it aside:
// what is typed past them is lost (the Linux terminal keeps 4096 bytes, that key among them).
inline constexpr std::size_t kTerminalLineLimit = 4095;

// A line typed at a terminal (LineKeys::read).
struct TypedLine {
  enum class End {
    // A line feed, Ctrl-D handing over what was typed, or a line end of the person's own (`stty
    // eol`, `stty eol2`), which is no part of the text, as a line feed is not.
    Enter,
    CtrlC,       // Ctrl-C, typed at the end of what the line holds
    EndOfInput,  // Ctrl-D on an empty line, or the terminal hung up
  };
  End end = End::EndOfInput;
  // What was typed, without the line feed or Ctrl-C that ended it. A line cut at the terminal's
  // limit keeps whole characters only.
  std::string text;
  // The line filled the terminal's limit (kTerminalLineLimit): whatever was typed past it is lost.
  bool at_limit = false;
  bool operator==(const TypedLine&) const = default;
};

// What tells the person that a line reached the terminal's limit, and how much of it reached
// them: its first `kept` bytes (whole characters of the most the terminal keeps).
std::string line_cut_note(std::size_t kept);

// The terminal's own line editing with Ctrl-C as one of its keys, while its line mode is on (from
// `take` until `hand_ctrl_c_to_signals` or `leave`, and again from `take_again`): the interrupt
// character is off, and Ctrl-C ends the line it is typed on, as Enter does (it takes the
// end-of-line slot, eol or eol2, that the person's settings leave free, so that their own line
// ends keep working; with both taken it takes eol's, eol2 still ending lines). Enter and Ctrl-C
// then come to the reader in the order they were typed, each line in a read of its own, whatever
// the terminal's settings (a terminal that keeps its input at an interrupt included) and whoever
// owns it: nothing is dropped, nothing read twice, and no second descriptor is opened. A SIGINT
// that the terminal sent before the mode came on, and that no handler has taken yet, is taken as
// it comes on, before any line is read. The other keys that make signals (Ctrl-Z, Ctrl-\) keep
// making them; continued after a stop (SIGCONT), the reader puts these settings back in place of
// the shell's as it waits for its next line. The terminal's settings are put back as the mode
// ends, and also when a signal that ends the process (SIGHUP, SIGINT, SIGQUIT, SIGTERM) arrives
// meanwhile, by the process-wide handlers (os/signals.h), before the process ends. A SIGINT that
// an interrupt watch takes changes nothing here. One mode at a time per process, shared with
// read_line_without_echo (a second one waits).
//
// Its reads go through a description of the terminal of its own, opened again as the mode is
// taken, which never waits: no flag is set on the one the program shares with the shell that
// started it. A terminal that cannot be opened again (by its name, or else as the controlling
// terminal) cannot be taken.
//
// The lines taken out of the terminal as the mode ends (hand_ctrl_c_to_signals) are kept here, in
// the order typed. To the person they are still typed ahead, so they follow the terminal's rule
// for its own input for as long as this lives: a Ctrl-C or Ctrl-Z that the terminal turns into a
// signal while they wait discards them, unless the terminal keeps its input at an interrupt
// (`noflsh`) as that key comes. A signal sent by a program discards nothing, as the terminal drops
// nothing then. The mode, its reads and the lines kept belong to one thread at a time.
class LineKeys {
 public:
  // Takes the terminal `fd`, its line mode on; an error when it is no terminal or its settings
  // cannot be changed.
  static std::expected<std::unique_ptr<LineKeys>, std::error_code> take(int fd);
  // The line mode on again once it has ended.
  std::expected<void, std::error_code> take_again();
  // Ends the line mode, the terminal's settings back, if it is still on; the lines kept stay.
  void leave();
  ~LineKeys();
  LineKeys(const LineKeys&) = delete;
  LineKeys& operator=(const LineKeys&) = delete;

  // The next line from the terminal. Waits watch the current task's stop token: stopped, it
  // throws base::Cancelled having taken nothing. A line is taken whole in one read, never past its
  // end. An error once an ending signal that the process survived has put the settings back
  // (std::errc::interrupted), or once the mode has ended.
  std::expected<TypedLine, std::error_code> read();

  // The last step of the mode, for a reader that must miss no Ctrl-C: the terminal's settings are
  // put back (Ctrl-C makes SIGINT again), and then every line that waits whole in the terminal is
  // taken, without waiting for any other: those ended by Ctrl-C are counted in the answer, the
  // others are kept, in order (an end of input last). Each Ctrl-C typed after the last line read
  // is thus counted here or comes as a signal; a line typed and not yet ended stays in the
  // terminal. A Ctrl-C counted here discards the lines kept before it, as the terminal would have
  // as it came, unless the terminal keeps its input at an interrupt (`noflsh`); so does a Ctrl-C or
  // Ctrl-Z that comes as a signal meanwhile, as it does later. None of it waits, whatever the
  // keys typed meanwhile drop and whatever a shell does to the terminal while the program is
  // stopped.
  std::uint64_t hand_ctrl_c_to_signals();
  // The first line kept that still waits; none when none does.
  std::optional<TypedLine> take_kept();
  // Drops every line kept.
  void drop_kept();

 private:
  struct Held;
  explicit LineKeys(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// The lines a terminal in its own mode ends while nothing else reads it (the inline screen's
// turn), taken out of it as they end, on a thread of their own, from `start` until `stop`. The
// terminal keeps every line typed ahead in one buffer of 4096 bytes: once a long line has filled
// it, the next line is dropped until a read makes room, and only a later stretch of it reaches the
// reader. Taken as they end, the terminal holds no more than the line being typed, and a line it
// cuts keeps its leading part. Nothing of the terminal's settings changes, and no read waits: the
// reads go through a description of the terminal of its own, as LineKeys's do. A terminal that
// hangs up ends the taking at once, an end of input (an empty line) the last line taken.
//
// To the person the lines taken are still typed ahead, so they follow the terminal's rule for its
// own input, as LineKeys's kept lines do: a Ctrl-C or Ctrl-Z that the terminal turns into a
// signal discards the lines taken before it, unless the terminal keeps its input at an interrupt
// (`noflsh`) as that key comes, until they are taken from here. One at a time per process.
class LinesTypedAhead {
 public:
  // Takes the lines of the terminal `fd` as they end; an error when it is no terminal or cannot
  // be opened again.
  static std::expected<std::unique_ptr<LinesTypedAhead>, std::error_code> start(int fd);
  ~LinesTypedAhead();
  LinesTypedAhead(const LinesTypedAhead&) = delete;
  LinesTypedAhead& operator=(const LinesTypedAhead&) = delete;

  // Takes no more lines: returns once no read is under way. The lines taken stay here.
  void stop();
  // The lines taken that the terminal's rule leaves, in the order typed, for
  // Terminal::read_typed_lines: each as one read gave it, the characters that the terminal kept
  // as text as they were typed said (TypedInOwnMode::quoted). Stops first; none are left here.
  TypedInOwnMode take();

 private:
  struct State;
  explicit LinesTypedAhead(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvi::os
