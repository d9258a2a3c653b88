// Run events while no turn runs. Background sub-agents outlive the turn that started them, and
// what they report meanwhile (steps, plans, answers, and approvals the mode settles by itself) is
// handled as it comes, as during a turn, while the session waits for its next request. An event
// that would put a question to the person is held instead: the request prompt stays open, and
// the question goes back on the session's channel, where the next turn takes it up.
#pragma once

#include <deque>
#include <mutex>

#include "bar/run_checklist.h"
#include "base/sync/task.h"
#include "coding/run_event.h"
#include "session/session.h"

namespace zorvi::session {

class IdleEvents {
 public:
  // Starts taking `state`'s run events. `state` must outlive this object, and meanwhile no one
  // else takes its events or touches its mode (an approval may change it, as during a turn).
  explicit IdleEvents(SessionState& state);
  // Stops taking events (one being shown is finished first) and sends the held questions back.
  ~IdleEvents();
  IdleEvents(const IdleEvents&) = delete;
  IdleEvents& operator=(const IdleEvents&) = delete;

 private:
  SessionState& state_;
  bar::RunChecklist checklist_;  // reports nowhere: no turn owns these plans
  std::mutex held_mutex_;
  std::deque<coding::RunEvent> held_;
  base::Task task_;
};

}  // namespace zorvi::session
