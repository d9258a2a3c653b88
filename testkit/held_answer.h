// An answer of a fake route held back on the server's thread until the test lets it go, so that
// the program waits on it for as long as the test needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/sync/task.h"

namespace zorvi::testkit {

class HeldAnswer {
 public:
  // Holds the caller (a route's handler) until release(), or until the server stops.
  void hold() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, base::this_task::stop_token(), [this] { return released_; });
  }
  // Waits until an answer is being held; false when none came within `limit`.
  bool wait_arrived(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool arrived_ = false;
  bool released_ = false;
};

// The answers of a fake route held back call by call on the server's threads, for tests that
// make the program wait on the route again and again: each held call waits until the test lets
// every held one go, or the server stops.
class HeldCalls {
 public:
  // Holds the caller (a route's handler) until release_all(), or until the server stops.
  void hold() {
    std::unique_lock lock(mutex_);
    const int mine = ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, base::this_task::stop_token(), [&] { return released_ >= mine; });
  }
  // Waits until `n` calls in all have come; false when they did not within `limit`.
  bool wait_arrived(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  // Lets every held call go; answers how many came.
  int release_all() {
    std::lock_guard lock(mutex_);
    released_ = arrived_;
    changed_.notify_all();
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int arrived_ = 0;
  int released_ = 0;
};

}  // namespace zorvi::testkit
