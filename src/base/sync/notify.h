// A wake-up signal between tasks that remembers one wake.
//
// `notify_one()` wakes one waiter, or, when nobody waits, stores one permit that the next `wait`
// consumes at once (several notifies with nobody waiting still store one). `notify_waiters()`
// wakes everyone waiting now and stores nothing. Waits throw Cancelled when the task is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/sync/deadline.h"
#include "base/sync/task.h"

namespace zorvi::base {

class Notify {
 public:
  void notify_one() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    cv_.notify_one();
  }

  void notify_waiters() {
    std::lock_guard lock(mutex_);
    ++generation_;
    cv_.notify_all();
  }

  void wait() { wait_until(std::chrono::steady_clock::time_point::max()); }

  // True when woken, false on time-out.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(deadline_after(timeout));
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    auto token = this_task::stop_token();
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = generation_;
    auto ready = [&] { return permit_ || generation_ != generation; };
    bool woken;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      woken = cv_.wait(lock, token, ready);
    } else {
      woken = cv_.wait_until(lock, token, deadline, ready);
    }
    if (!woken) {
      if (token.stop_requested()) throw Cancelled{};
      return false;
    }
    if (generation_ == generation) permit_ = false;  // consumed the stored permit
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace zorvi::base
