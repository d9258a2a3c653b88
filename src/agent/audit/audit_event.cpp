/*
 * Reads the system clock in whole milliseconds; a negative count becomes 0 instead of wrapping to
 * a huge unsigned value.
 */
#include "agent/audit/audit_event.h"

#include <chrono>

namespace zorvi::agent {

std::uint64_t unix_time_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace zorvi::agent
