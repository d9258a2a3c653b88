// A mutex that hands the lock to waiters in the order they asked for it.
//
// Meets the Lockable requirements, so it works with std::unique_lock and std::lock_guard. A task
// stopped while waiting in `lock()` leaves the queue and gets Cancelled; the lock is never handed
// to a waiter that gave up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zorvi::base {

class FairMutex {
 public:
  void lock();
  bool try_lock();
  // Waits in line like lock(), but gives up at `deadline`: false then, and the lock stays with
  // whoever holds it.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void unlock();
  // How many tasks wait in lock() now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool locked_ = false;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of waiters, oldest first
};

}  // namespace zorvi::base
