/*
 * Grants the lock in ticket order: a caller that finds it held or others queued appends a ticket
 * and sleeps until the lock is free and its ticket is first. unlock() only clears the flag, and
 * the front waiter then claims it. mutex_ covers just this bookkeeping, not the time the FairMutex
 * is held.
 */
#include "base/sync/fair_mutex.h"

#include <algorithm>

#include "base/sync/task.h"

namespace zorvi::base {

void FairMutex::lock() {
  auto token = this_task::stop_token();
  std::unique_lock lock(mutex_);
  // The queue must be empty too: after unlock() the lock is free but due to the front waiter.
  if (!locked_ && queue_.empty()) {
    locked_ = true;
    return;
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  bool mine = cv_.wait(lock, token, [&] { return !locked_ && queue_.front() == ticket; });
  if (!mine) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    cv_.notify_all();  // the next in line may be free to go now
    throw Cancelled{};
  }
  queue_.pop_front();
  locked_ = true;
}

bool FairMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  auto token = this_task::stop_token();
  std::unique_lock lock(mutex_);
  if (!locked_ && queue_.empty()) {
    locked_ = true;
    return true;
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  bool mine =
      cv_.wait_until(lock, token, deadline, [&] { return !locked_ && queue_.front() == ticket; });
  if (!mine) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    cv_.notify_all();
    if (token.stop_requested()) throw Cancelled{};
    return false;
  }
  queue_.pop_front();
  locked_ = true;
  return true;
}

bool FairMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_ || !queue_.empty()) return false;
  locked_ = true;
  return true;
}

std::size_t FairMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FairMutex::unlock() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  // Waking just one could pick a waiter that is not first and leave the front one asleep.
  cv_.notify_all();
}

}  // namespace zorvi::base
