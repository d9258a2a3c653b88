// The name of this computer, and the cores this program may run on.
#pragma once

#include <optional>
#include <string>

namespace zorvi::os {

// The host name (gethostname), invalid UTF-8 replaced; nullopt when it cannot be read or is
// empty.
std::optional<std::string> host_name();

// The cores this process may run on (its CPU affinity, which `taskset` narrows), at least 1; the
// cores online when the affinity cannot be read.
unsigned usable_cores();

}  // namespace zorvi::os
