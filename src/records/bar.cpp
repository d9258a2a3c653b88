#include "records/bar.h"

namespace zorvi::records {

AgentStatus agent_status_from_word(std::string_view word) {
  if (word == "held") return AgentStatus::Held;
  if (word == "running") return AgentStatus::Running;
  if (word == "paused") return AgentStatus::Paused;
  if (word == "idle") return AgentStatus::Idle;
  if (word == "done") return AgentStatus::Done;
  if (word == "failed") return AgentStatus::Failed;
  return AgentStatus::Unknown;
}

StepStatus step_status_from_word(std::string_view word) {
  if (word == "pending") return StepStatus::Pending;
  if (word == "active") return StepStatus::Active;
  if (word == "done") return StepStatus::Done;
  if (word == "failed") return StepStatus::Failed;
  return StepStatus::Unknown;
}

std::optional<std::string_view> step_status_word(StepStatus status) {
  switch (status) {
    case StepStatus::Pending:
      return "pending";
    case StepStatus::Active:
      return "active";
    case StepStatus::Done:
      return "done";
    case StepStatus::Failed:
      return "failed";
    case StepStatus::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace zorvi::records
