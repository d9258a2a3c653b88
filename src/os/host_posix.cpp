#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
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

bool has_room_for_thread(std::size_t beside) {
  std::size_t stack = std::size_t{8} << 20;
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
  }
  // The C library's allocator gives a thread an arena of its own at its first allocation, while
  // it has fewer than eight per core: 64 MiB of address space reserved on a 64-bit system, made by
  // mapping twice that and trimming it to an aligned 64 MiB. A thread that cannot have its arena
  // maps a page or more for every allocation it makes, and soon runs out.
  constexpr std::size_t kArenaMade =
      sizeof(long) >= 8 ? std::size_t{128} << 20 : std::size_t{2} << 20;
  // Address space only: the limit counts it whether or not it is ever touched.
  const std::size_t size = stack + kArenaMade + beside;
  void* room = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, size);
  return true;
}

}  // namespace zorvi::os
