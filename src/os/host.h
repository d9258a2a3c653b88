// The name of this computer, the cores this program may run on, and the room it has for a thread.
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

// Whether a new thread's stack, the arena the allocator reserves for its allocations, and `beside`
// bytes more of address space could be had now, under the process's limit on memory (RLIMIT_AS):
// a caller may start a thread only when it leaves room for what the others still need. Nothing is
// kept. A thread that finds an arena left by one that ended costs less than this counts.
bool has_room_for_thread(std::size_t beside);

}  // namespace zorvi::os
