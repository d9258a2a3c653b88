// An audit sink that keeps every event, and a guard that installs one as the process's sink for
// a test and puts the do-nothing sink back afterwards:
//
//   testkit::ScopedAuditSink audit;
//   run_the_code();
//   auto outcomes = audit->events_of<agent::AuditEvent::AgentOutcome>();
//
// Thread-safe. Header-only on purpose: testkit is built before the agent library (see
// fake_tool.h).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "agent/audit/audit_sink.h"

namespace zorvi::testkit {

class RecordingAuditSink : public agent::AuditSink {
 public:
  void record(const agent::AuditEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  std::vector<agent::AuditEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of the events of one kind, in order.
  template <class Kind>
  std::vector<Kind> events_of() const {
    std::lock_guard lock(mutex_);
    std::vector<Kind> out;
    for (const auto& event : events_) {
      if (const Kind* kind = event.get<Kind>()) out.push_back(*kind);
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<agent::AuditEvent> events_;
};

// Installs a fresh RecordingAuditSink for the guard's lifetime.
class ScopedAuditSink {
 public:
  ScopedAuditSink() : sink_(std::make_shared<RecordingAuditSink>()) {
    agent::copy_audit::install_sink(sink_);
  }
  ~ScopedAuditSink() { agent::copy_audit::install_sink(nullptr); }
  ScopedAuditSink(const ScopedAuditSink&) = delete;
  ScopedAuditSink& operator=(const ScopedAuditSink&) = delete;

  RecordingAuditSink* operator->() const { return sink_.get(); }
  RecordingAuditSink& operator*() const { return *sink_; }

 private:
  std::shared_ptr<RecordingAuditSink> sink_;
};

}  // namespace zorvi::testkit
