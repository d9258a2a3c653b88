// The program's output to the person: the one path by which text reaches standard output (or
// standard error), whoever wrote the text.
//
// Much of what the program prints came from outside: a server's answers (names, ids, links, the
// sign-in code), a peer's messages, file names. On a terminal such text could move the cursor,
// clear the screen, retitle the window (OSC 0), fill the clipboard (OSC 52) or overwrite a line
// with CR. A ConsoleOut bound to a terminal therefore passes everything written to it through
// base::text::neutralize_controls (ESC, CR, other C0 controls but tab and line feed, DEL and C1
// show as "U+XXXX"; ill-formed UTF-8 as U+FFFD); bound to a pipe or a file it writes the bytes
// exactly as given. A UTF-8 character split across two writes is put back together first. A
// field that is one line by nature is written as `out << os::one_line(field)`: on a terminal its
// line feeds and tabs show as controls too.
//
// Writes go straight to the descriptor through a buffer of the stream's own (no stdio). The first
// failed write (a full disk, a closed pipe: SIGPIPE is ignored, so EPIPE) is kept: the stream
// goes bad, later writes are dropped, and `finish` reports the cause, so a command whose output
// was lost can fail instead of claiming success.
//
// Usage (the program's entry point):
//   os::ConsoleOut out(STDOUT_FILENO);
//   out << server_text << "\n";          // neutralised on a terminal, exact on a pipe
//   out << "Name: " << os::one_line(name) << "\n";  // and no line feed of its own
//   if (auto done = out.finish(); !done) { /* report done.error(), exit 1 */ }
//
// Code below the entry point takes a plain std::ostream& and never needs to know: it prints
// through whatever stream it was given. One thread at a time per stream.
#pragma once

#include <expected>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvi::os {

// `text` as it should be shown on a terminal when `terminal` is true (controls neutralised), or
// unchanged. For one-off texts that do not go through a ConsoleOut (a line written with a single
// system call, for one).
std::string for_terminal(std::string_view text, bool terminal);

// `field`, a text that is one line by nature (a name, an e-mail address, an id, a status), as it
// should be shown on a terminal when `terminal` is true (base::text::neutralize_one_line: line
// feed and tab show as controls too), or unchanged.
std::string one_line_for_terminal(std::string_view field, bool terminal);

// A field that is one line by nature, written with `out << os::one_line(field)`: through a
// ConsoleOut bound to a terminal it shows as one_line_for_terminal shows it, so a line feed in a
// server's name cannot print a forged line under the real one; to any other stream (a pipe, a
// file, a string stream) it goes exactly as given. Texts of many lines are written plainly.
struct OneLine {
  std::string_view field;
};
inline OneLine one_line(std::string_view field) { return OneLine{field}; }
std::ostream& operator<<(std::ostream& out, OneLine shown);

// Writes all of `text` to `fd` in one go, through for_terminal when `fd` is a terminal: for lines
// that do not go through a ConsoleOut (standard error, a server's own stderr passed on). A failed
// write is the error.
std::expected<void, std::error_code> write_shown(int fd, std::string_view text);

// Writes the program's own control sequences to `out`: unchanged through a ConsoleOut (see
// ConsoleOut::write_own), as they are to any other stream.
void write_own(std::ostream& out, std::string_view bytes);

// Flushes `out` and answers why a write to it failed, this flush or any before it: the cause a
// ConsoleOut kept, an I/O error for another stream that went bad; nothing when all was written.
std::error_code write_failure(std::ostream& out);

class ConsoleOut final : public std::ostream {
 public:
  // Writes to `fd`, neutralising when `fd` is a terminal.
  explicit ConsoleOut(int fd);
  // Writes to `fd`, neutralising when `terminal` is true (tests: a pipe that stands for one).
  ConsoleOut(int fd, bool terminal);
  // Flushes what is left; a failure then is lost (call finish to see it).
  ~ConsoleOut() override;
  ConsoleOut(const ConsoleOut&) = delete;
  ConsoleOut& operator=(const ConsoleOut&) = delete;

  bool terminal() const { return buffer_.terminal(); }

  // Writes the program's own control sequences (colours, cursor moves, a redrawn line) unchanged,
  // after everything written before them. Never pass outside text here.
  void write_own(std::string_view bytes);

  // Flushes everything written so far (a partial UTF-8 character at the end too) and reports the
  // first write that failed, this flush or any before it.
  std::expected<void, std::error_code> finish();

 private:
  class Buffer final : public std::streambuf {
   public:
    Buffer(int fd, bool terminal);
    bool terminal() const { return terminal_; }
    std::error_code error() const { return error_; }
    // Writes out the buffer; `all` also writes an incomplete character at its end.
    bool drain(bool all);
    // Drains, then writes `bytes` as they are.
    bool write_own(std::string_view bytes);

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    bool write_out(std::string_view bytes);

    int fd_;
    bool terminal_;
    std::error_code error_;
    std::string pending_;
  };

  Buffer buffer_;
};

}  // namespace zorvi::os
