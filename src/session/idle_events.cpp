/*
 * Drains the session's run-event channel on one task. An event that needs the person's answer is
 * set aside under a lock, and the others go straight to the view. The destructor cancels the task
 * before it puts the set-aside events back on the same channel, so the task cannot receive its own
 * returned questions.
 */
#include "session/idle_events.h"

#include <exception>
#include <utility>

#include "base/sync/channel.h"
#include "session/run_events.h"

namespace zorvi::session {

IdleEvents::IdleEvents(SessionState& state)
    : state_(state),
      checklist_(state.run_id, std::max<std::uint32_t>(state.own_turns, 1), std::nullopt,
                 base::make_channel<bar::PlanUpdate>().first) {
  task_ = base::Task("zorvi-idle-events", [this] {
    while (auto event = state_.event_receiver.recv()) {
      if (asks_person(*event, state_.mode, state_.workspace)) {
        std::lock_guard lock(held_mutex_);
        held_.push_back(std::move(*event));
        continue;
      }
      try {
        state_.view->on_run_event(std::move(*event), state_.mode, state_.workspace, checklist_,
                                  nullptr);
      } catch (const base::Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        // A failed event costs one problem line, and the loop goes on with the next event.
        state_.view->problem(error.what());
      }
    }
  });
}

IdleEvents::~IdleEvents() {
  task_.cancel();
  std::lock_guard lock(held_mutex_);
  for (coding::RunEvent& event : held_) (void)state_.events.try_send(std::move(event));
}

}  // namespace zorvi::session
