// Reading the process environment and the arguments it was started with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvi::os {

// The value of the environment variable `name`; nullopt when it is unset or its value is not
// valid UTF-8 (such a value counts as unset everywhere). An empty value is returned as empty. A
// name holding NUL names no variable (the system would read the one named by its start).
std::optional<std::string> env_var(std::string_view name);

// The first argument the program was started with (its own path or name as the caller gave it),
// as bytes; nullopt when there is none or it is empty.
std::optional<std::string> program_argument0();

}  // namespace zorvi::os
