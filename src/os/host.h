// The name of this computer.
#pragma once

#include <optional>
#include <string>

namespace zorvi::os {

// The host name (gethostname), invalid UTF-8 replaced; nullopt when it cannot be read or is
// empty.
std::optional<std::string> host_name();

}  // namespace zorvi::os
