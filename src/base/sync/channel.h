// Channels between tasks.
//
// `make_channel<T>(capacity)` gives a copyable `Sender` and a move-only `Receiver`. The channel is
// closed for the receiver when every sender is gone (or one calls `close()`), after the items
// already queued have been received; it is closed for senders when the receiver is gone. A bounded
// channel makes `send` wait while it is full. Every blocking call watches the current task's stop
// token and throws `Cancelled` when stop is requested (no item is lost or duplicated by that).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/deadline.h"
#include "base/sync/task.h"

namespace zorvi::base {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class RecvError { Closed, Timeout, Empty };
enum class SendError { Closed, Full };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // closed explicitly by a sender

  bool closed_for_receiver() const { return closed || senders == 0; }
  bool closed_for_sender() const { return closed || !receiver_alive; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`, waiting for room on a full bounded channel. Returns false (dropping the value)
  // when the channel is closed. Throws Cancelled if the task is stopped while waiting.
  bool send(T value) {
    if (!state_) return false;
    auto token = this_task::stop_token();
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, token, [&] {
      return state_->closed_for_sender() || state_->items.size() < state_->capacity;
    });
    if (state_->closed_for_sender()) return false;
    if (state_->items.size() >= state_->capacity) throw Cancelled{};
    state_->items.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }

  // Queues `value` without waiting.
  std::expected<void, SendError> try_send(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    std::lock_guard lock(state_->mutex);
    if (state_->closed_for_sender()) return std::unexpected(SendError::Closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(SendError::Full);
    state_->items.push_back(std::move(value));
    state_->readable.notify_one();
    return {};
  }

  // The items queued and not yet received.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // True when the receiver is gone or the channel was closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed_for_sender();
  }

  // Closes the channel for everyone; queued items can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->readable.notify_all();
    state_->writable.notify_all();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->readable.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item, or nullopt once the channel is closed and drained. Throws Cancelled.
  std::optional<T> recv() {
    auto r = recv_until(std::chrono::steady_clock::time_point::max());
    if (r) return std::move(*r);
    return std::nullopt;
  }

  // The next item, or Closed / Timeout. Throws Cancelled.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(deadline_after(timeout));
  }

  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvError::Closed);
    auto token = this_task::stop_token();
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->items.empty() || state_->closed_for_receiver(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->readable.wait(lock, token, ready);
    } else {
      state_->readable.wait_until(lock, token, deadline, ready);
    }
    if (!state_->items.empty()) return pop();
    if (state_->closed_for_receiver()) return std::unexpected(RecvError::Closed);
    if (token.stop_requested()) throw Cancelled{};
    return std::unexpected(RecvError::Timeout);
  }

  // The next item without waiting: Empty or Closed when there is none.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return pop();
    if (state_->closed_for_receiver()) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Empty);
  }

  // Closes the channel; queued items can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->readable.notify_all();
    state_->writable.notify_all();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  T pop() {
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    state_->writable.notify_one();
    return v;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->writable.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel of `capacity` items (kUnbounded for no limit).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = kUnbounded) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zorvi::base
