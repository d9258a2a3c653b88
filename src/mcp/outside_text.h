// Printing text that came from a server: neutralised on a terminal, byte-exact on a pipe.
#pragma once

#include "os/console_out.h"

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvi::mcp {

// Writes `text` to `fd` through os::for_terminal (terminal: whether `fd` is one), all of it.
std::expected<void, std::error_code> write_outside_text(int fd, std::string_view text);

}  // namespace zorvi::mcp
