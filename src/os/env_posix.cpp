#include <cstdlib>

#include "base/text/utf8.h"
#include "os/env.h"

namespace zorvi::os {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace zorvi::os
