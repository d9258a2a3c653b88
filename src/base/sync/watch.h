// The latest value of something, watched by any number of tasks.
//
// A `Watch<T>` holds one value and a version that grows on every `set`. `get()` copies the value;
// `wait_changed(seen)` waits until the version differs from `seen` and returns the new version
// (nullopt once the watch is closed with no newer value). Waits throw Cancelled on stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/task.h"

namespace zorvi::base {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
    cv_.notify_all();
  }

  // Changes the value in place; `f` runs under the lock and must not block.
  template <class F>
  void modify(F&& f) {
    std::lock_guard lock(mutex_);
    f(value_);
    ++version_;
    cv_.notify_all();
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value with its version.
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  std::optional<std::uint64_t> wait_changed(std::uint64_t seen) {
    return wait_changed_until(seen, std::chrono::steady_clock::time_point::max());
  }

  // As wait_changed; nullopt also on time-out.
  std::optional<std::uint64_t> wait_changed_until(std::uint64_t seen,
                                                  std::chrono::steady_clock::time_point deadline) {
    auto token = this_task::stop_token();
    std::unique_lock lock(mutex_);
    auto ready = [&] { return version_ != seen || closed_; };
    bool ok;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      ok = cv_.wait(lock, token, ready);
    } else {
      ok = cv_.wait_until(lock, token, deadline, ready);
    }
    if (version_ != seen) return version_;
    if (!ok && token.stop_requested()) throw Cancelled{};
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace zorvi::base
