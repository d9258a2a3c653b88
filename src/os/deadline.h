// The instant by which a blocking call of this folder must return.
#pragma once

#include <chrono>

namespace zorvi::os {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

}  // namespace zorvi::os
