// An approval gate that answers from a script, for tests of the approval check and the
// executors. Each decision takes the next scripted one; once the script is used up, every call
// is allowed. Every call it was asked about is recorded. Thread-safe.
//
// Header-only on purpose: testkit is built before the agent library (see fake_tool.h).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/approval/approval.h"

namespace zorvi::testkit {

class ScriptedApprovalGate : public agent::ApprovalGate {
 public:
  ScriptedApprovalGate() = default;
  explicit ScriptedApprovalGate(std::vector<agent::ApprovalDecision> script)
      : script_(script.begin(), script.end()) {}

  ScriptedApprovalGate& then(agent::ApprovalDecision decision) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(decision));
    return *this;
  }

  agent::ApprovalDecision decide(const model::ToolCall& call) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(call);
    if (script_.empty()) return agent::ApprovalDecision{agent::ApprovalDecision::Allow{}};
    agent::ApprovalDecision next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  // The calls submitted so far, as the gate saw them.
  std::vector<model::ToolCall> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<agent::ApprovalDecision> script_;
  std::vector<model::ToolCall> asked_;
};

}  // namespace zorvi::testkit
