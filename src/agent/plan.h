// A run's plan as a checklist: the goal the model named and its steps with their status. The
// goal checklist middleware (middleware/goal_checklist.h) keeps one in the run's context and
// publishes copies as audit events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::agent {

enum class PlanStatus : std::uint8_t { Pending = 0, Active = 1, Done = 2, Failed = 3 };

struct PlanItem {
  std::string id;  // "s1", "s2", … in the order added
  std::string text;
  PlanStatus status = PlanStatus::Pending;
  bool operator==(const PlanItem&) const = default;
};

struct GoalChecklist {
  std::string goal;  // empty until a plan is read
  std::vector<PlanItem> items;

  // Appends a pending item "s{n}" (n = items before + 1) and answers its id.
  std::string add_item(std::string text);
  bool operator==(const GoalChecklist&) const = default;
};

// The first 200 characters (Unicode scalar values) of `text`, or all of it.
std::string clip_text(std::string_view text);

}  // namespace zorvi::agent
