// Reading the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvi::os {

// The value of the environment variable `name`; nullopt when it is unset or its value is not
// valid UTF-8 (such a value counts as unset everywhere). An empty value is returned as empty.
std::optional<std::string> env_var(std::string_view name);

}  // namespace zorvi::os
