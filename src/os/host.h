// The name of this computer, the cores this program may run on, and the room it has for threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zorvi::os {

// The host name (gethostname), invalid UTF-8 replaced; nullopt when it cannot be read or is
// empty.
std::optional<std::string> host_name();

// The cores this process may run on (its CPU affinity, which `taskset` narrows), at least 1; the
// cores online when the affinity cannot be read.
unsigned usable_cores();

// What new threads cost in address space, and the room there is for them, under the process's
// limit on it (RLIMIT_AS).
struct ThreadRoom {
  // Address space that can still be mapped.
  std::size_t mappable = 0;
  // A new thread's stack, its guard included.
  std::size_t stack = 0;
  // The arena the allocator reserves for a thread's allocations at its first one (twice as much
  // is mapped for a moment while it is made). A thread that cannot have one maps a page or more
  // for every allocation it makes, and soon runs out.
  std::size_t arena = 0;
  // Arenas left by threads that ended, which new threads take first, at no cost.
  std::size_t free_arenas = 0;
};

// The room for new threads now; nullopt when the process has no limit on address space.
std::optional<ThreadRoom> thread_room();

// How many of `wanted` threads `room` holds, started all at once and each with an arena of its
// own, with `beside` bytes left for the rest of the process.
unsigned threads_room_holds(const ThreadRoom& room, unsigned wanted, std::size_t beside);

// The arenas the allocator has made for threads, free or not (its first one, the initial
// thread's, not counted); 0 when unknown.
std::size_t thread_arenas();

}  // namespace zorvi::os
