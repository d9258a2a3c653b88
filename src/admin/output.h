// Where the administration commands print: standard output, or a string stream in tests.
//
// Everything these commands print may hold the platform's text (names, times, widenings, whole
// JSON answers), so every print goes through `Output`: on a terminal control characters are
// neutralised (os::for_terminal), on a pipe or a file the text stays byte-exact.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/client_error.h"

namespace zorvi::admin {

class Output {
 public:
  // `terminal`: `out` is shown on a terminal.
  Output(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  // Output to the descriptor `fd` through `out`; a terminal when `fd` is one.
  static Output for_descriptor(std::ostream& out, int fd);

  // Writes `text` as it is, or neutralised on a terminal.
  void text(std::string_view text);
  // `field`, one line by nature (a name, an id, a time, a status), as it is to be placed into a
  // line: on a terminal its line feeds and tabs show as controls too (os::one_line_for_terminal),
  // so a server's name cannot print a line of its own.
  std::string field(std::string_view field) const;
  // Writes `line` and a line feed.
  void line(std::string_view line);
  // Writes `value` pretty-printed with an indent of two spaces, and a line feed.
  void json(const nlohmann::json& value);

  // Flushes; a stream that failed to take what was written is ClientError::Io.
  platform::ClientResult<void> finish();

 private:
  std::ostream& out_;
  bool terminal_;
};

}  // namespace zorvi::admin
