// The chat's line reader: one line at a time with the prompt "> ".
//
// On a terminal whose type it supports, it edits the line in raw mode: typing and deleting,
// moving the cursor (arrows, Home/End, Ctrl-A/E/B/F), deleting words and line ends (Ctrl-W/U/K),
// clearing the screen (Ctrl-L) and recalling earlier lines (Up/Down, Ctrl-P/N). Ctrl-D on an
// empty line is the end of input, Ctrl-C interrupts. While it edits, bracketed paste is on, so
// that what is pasted is told from what is typed. The terminal's settings are put back and
// bracketed paste turned off before every return (an exception's included), and also when a
// signal that ends the process arrives meanwhile (the signal then takes its course). On a
// terminal of type "dumb" or "emacs" it writes the prompt and reads the line plainly; from a pipe
// or a file, or when what it shows would not reach a terminal, it reads plainly without a
// prompt. A plainly read line ends at its line feed (a "\r" before it is dropped) and has its
// backspace characters applied. A line read plainly from a terminal is read in the terminal's own
// line editing with Ctrl-C as one of its keys (os::LineKeys): a Ctrl-C there interrupts, as it
// does in raw mode, rather than end the program by a signal.
//
// A paste is text, never keys: a Ctrl-C or an Enter inside it neither interrupts nor ends the
// line. It enters the line as os::paste_text makes it: its line breaks and tabs stay in the line
// (the row shows them as "↵" and four spaces), its escape sequences and other controls are
// dropped. A paste is taken in as one edit however many reads it spans. A paste longer than
// `max_paste` bytes is cut on a character boundary, and a dimmed note above the line says where.
//
// What the terminal delivers in one read (a paste arrives in a few large pieces) is taken in as
// one edit, and the line is drawn once for it, not once per character. Bytes that follow the
// Enter ending a line are kept for the next line.
//
// The history holds at most `history_limit` lines, in memory only; a line equal to the newest
// one is not added again. Input that is not UTF-8 is an error. Only typed characters that are not
// controls enter the line, and of pasted controls only tabs and line breaks, which the row shows
// as other characters: what is echoed back never holds an escape sequence.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "os/console.h"
#include "os/terminal.h"

namespace zorvi::chat {

inline constexpr std::string_view kChatPrompt = "> ";

struct LineEditorError {
  std::string message;
};

struct LineRead {
  enum class Kind { Line, EndOfInput, Interrupted };
  Kind kind = Kind::Line;
  std::string text{};  // the line, without its line end
};

struct LineEditorOptions {
  int input = 0;                      // the descriptor read
  std::ostream* output = nullptr;     // where the prompt and the edited line are shown
  int output_fd = 1;                  // behind `output`: asked for the terminal's width
  std::optional<std::string> term{};  // the terminal type (TERM)
  std::size_t history_limit = 100;
  // How long a lone ESC waits for the rest of a key sequence.
  std::chrono::milliseconds escape_wait{50};
  // The most of one paste the line takes, in bytes.
  std::size_t max_paste = os::KeyDecoder::kDefaultMaxPaste;
};

// The part of an edited line that one terminal row shows: the characters [start, stop) and the
// cursor's column counted from `start`.
struct VisibleWindow {
  std::size_t start = 0;
  std::size_t stop = 0;
  std::size_t cursor_column = 0;
};

// The window of `chars` that fits `room` columns (a tab taking four, a line break one) and
// `base::text::most_chars_in_columns(room)` characters, with the cursor inside it. The window moves
// as little as it can: it keeps `first` (the previous window's start) as its start while the cursor
// fits, otherwise starts at the first character from which the cursor fits. Costs time in what the
// window shows, not in the length of the line.
VisibleWindow visible_window(std::u32string_view chars, std::size_t cursor, std::size_t first,
                             std::size_t room);

class LineEditor {
 public:
  explicit LineEditor(LineEditorOptions options);

  // Reads one line, showing `prompt` where the mode shows one.
  std::expected<LineRead, LineEditorError> read_line(std::string_view prompt);
  void add_history(std::string_view line);

  bool editing() const { return mode_ == Mode::Edit; }

 private:
  enum class Mode { Edit, Prompted, Plain };

  // Reads a line plainly, showing `prompt` unless it is empty.
  std::expected<LineRead, LineEditorError> read_plain(std::string_view prompt);
  // Turns on the terminal's line mode with Ctrl-C as one of its keys (os::LineKeys) for one read;
  // false when the input is no terminal or cannot be taken so (it is then read as a file is).
  bool take_line_keys();
  std::expected<LineRead, LineEditorError> read_edited(std::string_view prompt);
  // The edit itself, once the terminal is raw.
  std::expected<LineRead, LineEditorError> edit(std::string_view prompt);

  LineEditorOptions options_;
  Mode mode_;
  std::deque<std::string> history_;
  std::string unread_;  // delivered by the terminal, not taken by the line read before
  // A plain read's line mode, from the first read of a terminal on: on only while a line is read.
  std::unique_ptr<os::LineKeys> line_keys_;
  bool line_keys_failed_ = false;  // the terminal could not be taken: read as a file is
};

}  // namespace zorvi::chat
