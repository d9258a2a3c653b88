#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/text/utf8.h"
#include "os/host.h"

namespace zorvi::os {

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  buffer.back() = '\0';  // POSIX leaves termination unspecified when the name was cut
  const std::string_view name(buffer.data(), std::strlen(buffer.data()));
  if (name.empty()) return std::nullopt;
  return base::text::decode_lossy(name);
}

}  // namespace zorvi::os
