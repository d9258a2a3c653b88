// The session's audit sink: of everything the agent machinery reports process-wide, it passes on
// the checklists and sub-agent answers of the session's current turn as run events.
//
// The session sets the run key to the id of each turn before the turn starts and never clears
// it, so late events of the last turn still arrive. Events of any other run, and every event
// before the first turn, are dropped. Called from any thread; never blocks.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/audit/audit_event.h"
#include "coding/run_event.h"

namespace zorvi::session {

class SessionAuditSink final : public agent::AuditSink {
 public:
  explicit SessionAuditSink(coding::RunEventSender events) : events_(std::move(events)) {}

  // Replaces the current run key.
  void set_run_key(std::string key);
  // True when a key is set and equals `run_id` byte for byte.
  bool is_current_run(std::string_view run_id) const;

  // A checklist becomes RunEvent::Checklist, a sub-agent's answer RunEvent::Answer (with its id as
  // 36-character UUID text); a sub-agent that ended without an answer, and every other event,
  // give nothing. A closed channel drops the event.
  void record(const agent::AuditEvent& event) override;

 private:
  coding::RunEventSender events_;
  mutable std::mutex mutex_;
  std::optional<std::string> run_key_;
};

}  // namespace zorvi::session
