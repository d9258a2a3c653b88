// The process-wide audit sink slot and the agent outcome registry.
//
// The slot is made on first use holding a NullAuditSink; `install_sink` replaces the sink for
// all later events. `emit` takes a reference to the sink under a read lock and calls it outside
// the lock, so a slow sink holds up only the reporting run.
//
// The outcome registry reports each agent's end once: the first outcome recorded for an agent
// id is emitted, later ones for that id are dropped while the id is remembered (the 10000 most
// recent ids are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/audit/audit_event.h"

namespace zorvi::agent {

namespace copy_audit {

// Outcome codes this system records.
inline constexpr std::uint8_t kOutcomeReleased = 0;  // an Agent was let go of
inline constexpr std::uint8_t kOutcomeLimitStop =
    1;                                             // a call limit or run token budget stopped a run
inline constexpr std::uint8_t kOutcomeHalted = 4;  // the approval check halted a run

inline constexpr std::size_t kRememberedOutcomes = 10000;

// Replaces the sink (null puts back the NullAuditSink); the old one is released outside the lock.
void install_sink(std::shared_ptr<AuditSink> sink);
// Hands `event` to the installed sink.
void emit(AuditEvent event);
// Emits an agent outcome event for `agent_id` with `code`, unless an outcome for that id was
// recorded before and is still remembered.
void record_outcome(std::string agent_id, std::uint8_t code);

}  // namespace copy_audit

// The SHA-256 digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zorvi::agent
