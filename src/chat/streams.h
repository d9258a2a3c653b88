// The standard streams of the chat loop and the prompt command, as the dispatcher lends them.
#pragma once

#include <unistd.h>

#include <iostream>
#include <optional>
#include <ostream>
#include <string>

namespace zorvi::chat {

struct ChatStreams {
  int input = STDIN_FILENO;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  // Whether a terminal shows each stream: outside text is then neutralised.
  bool out_terminal = false;
  bool err_terminal = false;
  // The descriptor behind `out`, asked for the terminal's width while a line is edited.
  int out_fd = STDOUT_FILENO;
  // The terminal type (TERM), which decides whether lines are edited.
  std::optional<std::string> term{};

  // The process's streams: `input`, `out` (written to `out_fd`), std::cerr, and TERM.
  static ChatStreams standard(std::ostream& out, int input = STDIN_FILENO,
                              int out_fd = STDOUT_FILENO);
};

}  // namespace zorvi::chat
