// One value, sent once, from one task to another.
//
// `make_oneshot<T>()` gives a move-only sender and receiver. Each end sees the other go away: the
// receiver's wait ends with Closed when the sender is dropped without sending, and the sender's
// `send` returns false (and `is_closed()` is true) once the receiver is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/channel.h"
#include "base/sync/task.h"

namespace zorvi::base {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers `value`. Returns false when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->value || state_->taken) return false;
    state_->value = std::move(value);
    state_->cv.notify_all();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Waits until the receiver is dropped (or `timeout` passes); true if it was. Throws Cancelled.
  bool wait_closed_for(std::chrono::steady_clock::duration timeout) {
    if (!state_) return true;
    auto token = this_task::stop_token();
    std::unique_lock lock(state_->mutex);
    bool closed = state_->cv.wait_for(lock, token, timeout, [&] { return !state_->receiver_alive; });
    if (!closed && token.stop_requested()) throw Cancelled{};
    return closed;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->cv.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or Closed when the sender went away without sending. Throws Cancelled.
  std::expected<T, RecvError> wait() {
    return wait_until(std::chrono::steady_clock::time_point::max());
  }
  template <class Rep, class Period>
  std::expected<T, RecvError> wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(deadline_after(timeout));
  }
  std::expected<T, RecvError> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvError::Closed);
    auto token = this_task::stop_token();
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return state_->value.has_value() || !state_->sender_alive || state_->taken; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->cv.wait(lock, token, ready);
    } else {
      state_->cv.wait_until(lock, token, deadline, ready);
    }
    if (state_->value) return take();
    if (!state_->sender_alive || state_->taken) return std::unexpected(RecvError::Closed);
    if (token.stop_requested()) throw Cancelled{};
    return std::unexpected(RecvError::Timeout);
  }
  // The value if it is there: Empty while the sender may still send, Closed after.
  std::expected<T, RecvError> try_take() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take();
    if (!state_->sender_alive || state_->taken) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Empty);
  }

 private:
  T take() {
    T v = std::move(*state_->value);
    state_->value.reset();
    state_->taken = true;
    return v;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->cv.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zorvi::base
