// Where the chat and the one-shot prompt write: a stream, and whether a terminal shows it.
//
// Text that comes from outside (the model's answer, a server's message, a file's contents) goes
// through `text`, which neutralises control characters when a terminal shows the stream and
// keeps it byte-exact otherwise; the program's own escape sequences go through `raw`. A failed
// write is remembered (`failed`), so a command can report it once it has done its work.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace zorvi::chat {

// The dim, reset and bold sequences of the chat's secondary and emphasised text.
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";

class Output {
 public:
  Output(std::ostream& out, bool terminal) : out_(&out), terminal_(terminal) {}

  // Outside text: control characters neutralised on a terminal, unchanged otherwise.
  void text(std::string_view text);
  // Outside text that is one line by nature (a model's name, a run id) as it is to be placed into
  // a line: on a terminal its line feeds and tabs show as controls too.
  std::string field(std::string_view field) const;
  // The program's own bytes, unchanged.
  void raw(std::string_view bytes);
  // Outside text dimmed and ended with a line feed: a notice of the chat.
  void dimmed_line(std::string_view text);
  void flush();

  bool terminal() const { return terminal_; }
  // True once a write or a flush has failed.
  bool failed() const { return failed_; }
  std::ostream& stream() { return *out_; }

 private:
  void check();

  std::ostream* out_;
  bool terminal_;
  bool failed_ = false;
};

}  // namespace zorvi::chat
