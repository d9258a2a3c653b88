#include "chat/output.h"

#include "os/console_out.h"

namespace zorvi::chat {

void Output::text(std::string_view text) { raw(os::for_terminal(text, terminal_)); }

std::string Output::field(std::string_view field) const {
  return os::one_line_for_terminal(field, terminal_);
}

void Output::raw(std::string_view bytes) {
  os::write_own(*out_, bytes);
  check();
}

void Output::dimmed_line(std::string_view text) {
  raw(kDim);
  this->text(text);
  raw(kReset);
  raw("\n");
}

void Output::flush() {
  out_->flush();
  check();
}

void Output::check() {
  if (!*out_) {
    failed_ = true;
    out_->clear();  // later writes are still tried: the answer is collected whatever happens
  }
}

}  // namespace zorvi::chat
