#include "admin/output.h"

#include <string>

#include "base/text/terminal_safe.h"
#include "os/console.h"

namespace zorvi::admin {

Output Output::for_descriptor(std::ostream& out, int fd) { return {out, os::is_terminal(fd)}; }

void Output::text(std::string_view text) {
  if (terminal_) {
    out_ << base::text::neutralize_controls(text);
  } else {
    out_ << text;
  }
}

void Output::line(std::string_view line) {
  text(line);
  out_ << '\n';
}

void Output::json(const nlohmann::json& value) {
  line(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

platform::ClientResult<void> Output::finish() {
  out_.flush();
  if (!out_)
    return std::unexpected(platform::ClientError::io("standard output could not be written"));
  return {};
}

}  // namespace zorvi::admin
