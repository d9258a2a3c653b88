// Workflows: work the platform keeps and runs again on a schedule. `WorkflowView` is a stored
// workflow as the platform answers it; `NewWorkflow` the body that creates or replaces one;
// `WorkflowSchedule` when a workflow runs, also sent alone as the body of the schedule check;
// `RepeatCheck` the answer of that check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::records {

// When a workflow runs: a five-field cron rule and the time zone its times are meant in. Neither
// is checked by the program.
struct WorkflowSchedule {
  std::string rule;
  std::string zone;

  // Appends {"rule":…,"zone":…} to `out`, compact, keys in this order.
  void to_json(std::string& out) const;
  // The whole body of the schedule check.
  std::string to_json() const;

  bool operator==(const WorkflowSchedule&) const = default;
};

// One step of a workflow.
struct WorkflowStep {
  static constexpr std::string_view default_workspace = "default";
  static constexpr std::string_view default_mode = "manual";

  std::string instruction;
  std::string workspace{default_workspace};
  std::optional<std::string> model;  // none: the step names no model
  std::string mode{default_mode};    // kept as read, not checked

  bool operator==(const WorkflowStep&) const = default;
};

// A stored workflow.
struct WorkflowView {
  std::string id;
  std::string title;
  std::optional<std::string> from_agent;  // the `BarAgent::id` whose work it repeats
  std::vector<WorkflowStep> steps;
  std::optional<WorkflowSchedule> schedule;
  std::optional<std::int64_t> next_at;  // Unix seconds; none: no run scheduled
  bool paused = false;
  std::uint32_t failures = 0;  // kept, shown nowhere

  bool operator==(const WorkflowView&) const = default;
};

// Answer of the schedule check.
struct RepeatCheck {
  std::string rule;
  std::string zone;
  std::vector<std::int64_t> next;  // Unix seconds, in the platform's order, every one kept

  bool operator==(const RepeatCheck&) const = default;
};

// The body that creates (POST) or replaces (PUT) a workflow. Every key is written; a missing value
// is written as null.
struct NewWorkflow {
  std::string title;
  std::vector<WorkflowStep> steps;
  std::optional<WorkflowSchedule> schedule;
  std::optional<std::string> from_agent;

  // Compact JSON: `title`, `steps` (each `instruction`, `workspace`, `model`, `mode`),
  // `schedule`, `from_agent`.
  std::string to_json() const;

  bool operator==(const NewWorkflow&) const = default;
};

}  // namespace zorvi::records
