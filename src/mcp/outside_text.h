// Printing text that came from a server: neutralised on a terminal, byte-exact on a pipe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvi::mcp {

// `text` as it may be shown: with its control characters neutralised when `terminal`, unchanged
// otherwise.
std::string shown_text(std::string_view text, bool terminal);

// Writes `text` to `fd` through shown_text (terminal: whether `fd` is one), all of it.
std::expected<void, std::error_code> write_outside_text(int fd, std::string_view text);

}  // namespace zorvi::mcp
