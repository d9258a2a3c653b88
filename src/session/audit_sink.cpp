/*
 * Turns audit events of the current turn into run events. record compares the event's agent id
 * with the run key, and the mutex is held just for that comparison, not while sending.
 */
#include "session/audit_sink.h"

namespace zorvi::session {

void SessionAuditSink::set_run_key(std::string key) {
  std::lock_guard lock(mutex_);
  run_key_ = std::move(key);
}

bool SessionAuditSink::is_current_run(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  return run_key_ && *run_key_ == run_id;
}

void SessionAuditSink::record(const agent::AuditEvent& event) {
  if (const auto* checklist = event.get<agent::AuditEvent::Checklist>()) {
    if (!is_current_run(checklist->agent_id)) return;
    (void)events_.try_send(coding::RunEvent{
        coding::RunEvent::Checklist{checklist->delegation, checklist->goal, checklist->items}});
    return;
  }
  if (const auto* finished = event.get<agent::AuditEvent::SubagentFinished>()) {
    // The answer is tested first, so a sub-agent that ended without one is dropped before the lock
    // is taken.
    if (!finished->answer || !is_current_run(finished->agent_id)) return;
    (void)events_.try_send(coding::RunEvent{
        coding::RunEvent::Answer{finished->subagent_id.to_string(), *finished->answer}});
  }
}

}  // namespace zorvi::session
