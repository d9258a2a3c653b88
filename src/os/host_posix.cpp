#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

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

namespace {

// A number from the line of /proc/self/`file` that starts with `key` (its first number when `key`
// is empty); nullopt when it cannot be read.
std::optional<std::size_t> proc_self_number(const char* file, std::string_view key) {
  std::ifstream in(std::string("/proc/self/") + file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::size_t value = 0;
    const char* first = line.c_str() + key.size();
    while (*first == ' ' || *first == '\t') ++first;
    const char* last = line.c_str() + line.size();
    if (std::from_chars(first, last, value).ec != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::size_t thread_arenas() {
#if defined(__GLIBC__)
  // The allocator describes each of its arenas, its first one included, as a "<heap nr=".
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return 0;
  const bool described = ::malloc_info(0, out) == 0;
  std::fclose(out);
  std::size_t heaps = 0;
  if (described && text != nullptr) {
    constexpr std::string_view kHeap = "<heap nr=";
    const std::string_view all(text, size);
    for (auto at = all.find(kHeap); at != std::string_view::npos; at = all.find(kHeap, at + 1)) {
      ++heaps;
    }
  }
  std::free(text);
  return heaps > 0 ? heaps - 1 : 0;
#else
  return 0;
#endif
}

std::optional<ThreadRoom> thread_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  ThreadRoom room;
  // The limit counts every page mapped, whether or not it is ever touched; unknown, none is left.
  const auto pages = proc_self_number("statm", "");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (pages && *pages <= limit.rlim_cur / page) room.mappable = limit.rlim_cur - *pages * page;

  room.stack = std::size_t{8} << 20;
  std::size_t guard = page;
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &room.stack);
    ::pthread_attr_getguardsize(&attributes, &guard);
    ::pthread_attr_destroy(&attributes);
  }
  // The C library keeps a few stacks of ended threads for reuse; they are counted as new.
  room.stack += guard;
#if defined(__GLIBC__)
  // glibc gives a thread an arena of its own while it has fewer than eight per core: 64 MiB of
  // address space reserved on a 64-bit system. A thread that ends leaves its arena to the next one
  // to start. The initial thread has the first arena, and every other thread holds at most one,
  // so at least the arenas beyond those the other threads hold are free; unknown, none is.
  room.arena = sizeof(long) >= 8 ? std::size_t{64} << 20 : std::size_t{1} << 20;
  const auto threads = proc_self_number("status", "Threads:");
  const std::size_t arenas = thread_arenas();
  if (threads && arenas + 1 > *threads) room.free_arenas = arenas + 1 - *threads;
#endif
  return room;
}

unsigned threads_room_holds(const ThreadRoom& room, unsigned wanted, std::size_t beside) {
  for (unsigned threads = wanted; threads > 0; --threads) {
    const std::size_t new_arenas = threads > room.free_arenas ? threads - room.free_arenas : 0;
    // The threads make their arenas at their first allocations, one after another by and large:
    // the room of the one being made is counted once. One that finds no room for a moment maps
    // what it allocates until its next allocation makes the arena.
    const std::size_t making = new_arenas > 0 ? room.arena : 0;
    const std::size_t cost = threads * room.stack + new_arenas * room.arena + making + beside;
    if (cost <= room.mappable) return threads;
  }
  return 0;
}

}  // namespace zorvi::os
