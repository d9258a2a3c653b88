/*
 * Races a piece of work against a stop signal: two tasks report into one channel, and the first
 * value received decides the result.
 */
#include "session/interruptible.h"

#include <exception>
#include <optional>

#include "base/sync/channel.h"
#include "base/sync/task.h"

namespace zorvi::session {

bool unless_interrupted(TurnStop& interrupt, std::move_only_function<void()> work) {
  auto [tx, rx] = base::make_channel<bool>();  // true: the work ended
  std::exception_ptr failure;
  base::Task working("zorvi-work", [&work, &failure, tx]() mutable {
    try {
      work();
    } catch (const base::Cancelled&) {
      throw;
    } catch (...) {
      // Kept for the caller's thread, which rethrows it below; a failure thus still counts as work
      // that ended.
      failure = std::current_exception();
    }
    (void)tx.try_send(true);
  });
  base::Task watching("zorvi-stop", [&interrupt, tx]() mutable {
    (void)interrupt.wait();
    (void)tx.try_send(false);
  });
  if (rx.recv() != std::optional<bool>(true)) {
    working.cancel();
    return false;
  }
  watching.cancel();
  // The task borrows `work` and `failure` from this frame, so it must be over before the function
  // returns.
  working.join();
  if (failure) std::rethrow_exception(failure);
  return true;
}

}  // namespace zorvi::session
