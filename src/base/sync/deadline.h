// The instant a wait of a given length ends. A length too large for the clock to hold (a limit
// of minutes or years set by a person or a server) means no limit, never an instant in the past.
#pragma once

#include <chrono>

namespace zorvi::base {

template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
  using Clock = std::chrono::steady_clock;
  using Given = std::chrono::duration<Rep, Period>;
  const Clock::time_point now = Clock::now();
  if (timeout <= Given::zero()) return now;
  // Compared in the given unit, where the room left cannot overflow: only a length that fits in
  // the room is converted to the clock's.
  const Clock::duration room = Clock::time_point::max() - now;
  if (timeout >= std::chrono::duration_cast<Given>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace zorvi::base
