/*
 * Sends command output to one stream, escaping it according to a terminal flag fixed at
 * construction, and leaves write failures for finish() to report.
 */
#include "admin/output.h"

#include <string>

#include "os/console.h"
#include "os/console_out.h"

namespace zorvi::admin {

Output Output::for_descriptor(std::ostream& out, int fd) { return {out, os::is_terminal(fd)}; }

void Output::text(std::string_view text) { out_ << os::for_terminal(text, terminal_); }

std::string Output::field(std::string_view field) const {
  return os::one_line_for_terminal(field, terminal_);
}

void Output::line(std::string_view line) {
  text(line);
  out_ << '\n';
}

void Output::json(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced, since dump would otherwise throw.
  line(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

platform::ClientResult<void> Output::finish() {
  // Flushing first brings out failures that buffering still hides.
  out_.flush();
  if (!out_)
    return std::unexpected(platform::ClientError::io("standard output could not be written"));
  return {};
}

}  // namespace zorvi::admin
