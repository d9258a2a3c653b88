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

// What both sides of a race ended with: the result taken, and the other side's when that side had
// ended too by the time its task was joined.
template <class A, class B>
struct Raced {
  std::variant<A, B> first;
  std::optional<std::variant<A, B>> second;
};

namespace detail {
inline bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

template <class A, class B>
std::optional<Raced<A, B>> run_race(std::move_only_function<A()> a, std::move_only_function<B()> b,
                                    bool keep_when_stopped) {
  using Value = std::variant<A, B>;
  using Result = std::optional<Value>;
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
    run([&] { return Value(std::in_place_index<0>, a()); }, out);
  });
  base::Task second("zorvi-race", [run, b = std::move(b), out = sender]() mutable {
    run([&] { return Value(std::in_place_index<1>, b()); }, out);
  });
  sender = base::Sender<Result>();  // the tasks hold the only senders now
  bool stopped = false;
  std::optional<Result> winner;
  std::optional<Result> ready_too;  // the other side's, when it had ended as well
  try {
    if (auto got = inbox.recv()) winner = std::move(*got);
    if (auto other = inbox.try_recv()) ready_too = std::move(*other);
  } catch (const base::Cancelled&) {
    if (!keep_when_stopped) throw;
    stopped = true;
  }
  // Both tasks end here; a side that ended meanwhile has posted its result by then.
  first.cancel();
  second.cancel();
  if (stopped) {
    // Stopped from outside: whatever a side ended with is still handed back.
    std::optional<Raced<A, B>> kept;
    while (auto late = inbox.try_recv()) {
      if (!*late) continue;
      if (kept) {
        kept->second = std::move(**late);
      } else {
        kept.emplace(Raced<A, B>{std::move(**late), std::nullopt});
      }
    }
    if (!kept) throw base::Cancelled{};
    return kept;
  }
  if (!winner || !*winner) return std::nullopt;
  Raced<A, B> raced{std::move(**winner), std::nullopt};
  if (ready_too) {
    if (!*ready_too) return raced;
    raced.second = std::move(**ready_too);
    // Both had ended: a random one is taken first, so that neither side is favoured.
    if (coin()) std::swap(raced.first, *raced.second);
  } else if (auto late = inbox.try_recv(); late && *late) {
    raced.second = std::move(**late);
  }
  return raced;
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
  std::optional<Raced<A, B>> raced = detail::run_race<A, B>(std::move(a), std::move(b), false);
  if (!raced) return std::nullopt;
  return std::move(raced->first);
}

// The race for sides whose results must not be lost (a line the person entered, a message taken
// from the link): as `race`, and the loser's result too when it had ended by the time its task was
// stopped. When the calling task is stopped, the sides are stopped as well and what they had
// ended with is still answered; only when neither had does it throw base::Cancelled.
template <class A, class B>
std::optional<Raced<A, B>> race_keeping(std::move_only_function<A()> a,
                                        std::move_only_function<B()> b) {
  return detail::run_race<A, B>(std::move(a), std::move(b), true);
}

}  // namespace zorvi::screen
