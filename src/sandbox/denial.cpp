#include "sandbox/denial.h"

#include "base/text/lines.h"

namespace zorvi::sandbox {

DenialLog::DenialLog(std::string_view text) : lines_(base::text::lines(text)) {}

std::optional<Denial> DenialLog::next_denial() {
  while (next_ < lines_.size()) {
    auto denial = Denial::from_json_str(lines_[next_++]);
    if (denial) return std::move(*denial);
  }
  return std::nullopt;
}

}  // namespace zorvi::sandbox
