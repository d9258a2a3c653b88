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
// before this returns, so nothing of it runs on afterwards; each side must therefore return or
// throw base::Cancelled promptly when its task is stopped. A side that fails (throws anything
// else) ends the race at once with none. Throws base::Cancelled when the calling task is stopped.
template <class A, class B>
std::optional<std::variant<A, B>> race(std::move_only_function<A()> a,
                                       std::move_only_function<B()> b) {
  using Result = std::optional<std::variant<A, B>>;
  auto [sender, inbox] = base::make_channel<Result>();
  // Posts the side's result, or none when it failed; a stopped side posts nothing.
  auto run = [](auto body, base::Sender<Result> out) {
    try {
      out.send(Result(body()));
    } catch (const base::Cancelled&) {
      if (!base::this_task::stop_requested()) out.send(std::nullopt);
    } catch (...) {
      out.send(std::nullopt);
    }
  };
  base::Task first("zorvi-race", [run, a = std::move(a), out = sender]() mutable {
    run([&] { return std::variant<A, B>(std::in_place_index<0>, a()); }, out);
  });
  base::Task second("zorvi-race", [run, b = std::move(b), out = sender]() mutable {
    run([&] { return std::variant<A, B>(std::in_place_index<1>, b()); }, out);
  });
  sender = base::Sender<Result>();  // the tasks hold the only senders now
  std::optional<Result> winner = inbox.recv();
  if (!winner) return std::nullopt;
  if (auto other = inbox.try_recv(); other && detail::coin()) winner = std::move(*other);
  return std::move(*winner);
}

}  // namespace zorvi::screen
