// The agent bar: the person's agents in their order, each with a title, a state, an optional due
// time and a plan of steps, sorted into titled groups, versioned by a revision. Received whole,
// from answers (bytes) and from the bar's event stream (text); never written, except the words of
// `StepStatus` inside a posted plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::records {

// An agent's state. Words are compared whole and byte for byte; any other word is `Unknown`,
// which keeps no copy of the word.
enum class AgentStatus { Held, Running, Paused, Idle, Done, Failed, Unknown };

// A plan step's state, with the same rules. `Unknown` has no written form.
enum class StepStatus { Pending, Active, Done, Failed, Unknown };

// The word of a status read from the platform; never fails.
AgentStatus agent_status_from_word(std::string_view word);
StepStatus step_status_from_word(std::string_view word);

// The written word of a step status: "pending", "active", "done", "failed"; none for `Unknown`.
std::optional<std::string_view> step_status_word(StepStatus status);

// The message of the write that meets `StepStatus::Unknown`.
inline constexpr std::string_view kStepStatusUnknownNotSerializable =
    "the enum variant StepStatus::Unknown cannot be serialized";

// One step of an agent's plan.
struct PlanStep {
  std::string key;
  std::string label;
  StepStatus status = StepStatus::Pending;

  bool operator==(const PlanStep&) const = default;
};

// One group of agents: the agents whose `group` equals `group`.
struct AgentGroup {
  std::int32_t group = 0;
  std::string title;

  bool operator==(const AgentGroup&) const = default;
};

// One agent on the bar.
struct BarAgent {
  std::string id;
  std::string title;
  std::optional<std::string> work;  // what `/repeat` repeats
  AgentStatus status = AgentStatus::Unknown;
  std::int32_t group = 0;
  std::optional<std::string> terminal;  // the Terminal-page session running the agent
  bool ended = false;
  std::optional<std::string> sent_to;
  std::optional<std::int64_t> eta_at;  // Unix seconds; negative is before 1970
  std::vector<PlanStep> steps;
  std::uint32_t steps_done = 0;  // as the portal counts them, never worked out from `steps`
  std::uint32_t steps_total = 0;

  bool operator==(const BarAgent&) const = default;
};

// The whole bar. A lower `revision` than the one held is an older bar.
struct Bar {
  std::int64_t revision = 0;
  std::vector<AgentGroup> groups;
  std::vector<BarAgent> agents;  // in bar order, kept everywhere agents are shown or numbered

  bool operator==(const Bar&) const = default;
};

}  // namespace zorvi::records
