#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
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

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }
  return static_cast<unsigned>(std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

}  // namespace zorvi::os
