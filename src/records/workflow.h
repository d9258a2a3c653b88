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

#include "base/json/record.h"

namespace zorvi::records {

// When a workflow runs: a five-field cron rule and the time zone its times are meant in. Neither
// is checked by the program.
struct WorkflowSchedule {
  std::string rule;
  std::string zone;

  // Appends {"rule":…,"zone":…} to `out`: compact, keys in this order. Never fails.
  void to_json(std::string& out) const;
  // The same alone: the whole body of the schedule check.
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

  // Reads one workflow from a whole answer body.
  static base::json::Result<WorkflowView> from_json(std::string_view body);
  // Reads the answer of GET /api/v1/me/workflows, a JSON array of them; one bad element fails
  // the whole list.
  static base::json::Result<std::vector<WorkflowView>> list_from_json(std::string_view body);

  bool operator==(const WorkflowView&) const = default;
};

// Answer of the schedule check.
struct RepeatCheck {
  std::string rule;
  std::string zone;
  std::vector<std::int64_t> next;  // Unix seconds, in the platform's order, every one kept

  static base::json::Result<RepeatCheck> from_json(std::string_view body);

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
  // `schedule`, `from_agent`. Never fails.
  std::string to_json() const;

  bool operator==(const NewWorkflow&) const = default;
};

bool read_json(base::json::Reader& r, WorkflowSchedule& x);
bool read_json(base::json::Reader& r, WorkflowStep& x);
bool read_json(base::json::Reader& r, WorkflowView& x);
bool read_json(base::json::Reader& r, RepeatCheck& x);

void write_json(base::json::Writer& w, const WorkflowSchedule& schedule);
void write_json(base::json::Writer& w, const WorkflowStep& step);
void write_json(base::json::Writer& w, const NewWorkflow& workflow);

}  // namespace zorvi::records
