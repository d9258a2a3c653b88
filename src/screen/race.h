// Waiting for the first of two blocking things, as the screens do when the person and the
// Terminal page may both answer.
#pragma once

#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "base/sync/channel.h"
#include "base/sync/task.h"

namespace zorvi::screen {

namespace detail {
inline bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}
}  // namespace detail

// Runs `a` and `b` on tasks of their own and answers the result of whichever ends first (index 0
// for `a`, 1 for `b`). When both have ended by the time the first result is looked at, a random
// one of the two wins, so that neither side is favoured. The other task is stopped and waited for
// before this returns, so nothing of it runs on afterwards. None when both end without a result
// (each stopped or failed). Throws base::Cancelled when the calling task is stopped.
template <class A, class B>
std::optional<std::variant<A, B>> race(std::move_only_function<A()> a,
                                       std::move_only_function<B()> b) {
  using Result = std::variant<A, B>;
  auto [sender, inbox] = base::make_channel<Result>();
  base::Task first("zorvi-race", [a = std::move(a), out = sender]() mutable {
    out.send(Result(std::in_place_index<0>, a()));
  });
  base::Task second("zorvi-race", [b = std::move(b), out = sender]() mutable {
    out.send(Result(std::in_place_index<1>, b()));
  });
  sender = base::Sender<Result>();  // the tasks hold the only senders now
  std::optional<Result> winner = inbox.recv();
  if (winner) {
    if (auto other = inbox.try_recv(); other && detail::coin()) winner = std::move(*other);
  }
  return winner;
}

}  // namespace zorvi::screen
