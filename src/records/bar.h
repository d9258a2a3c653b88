// The agent bar: the person's agents in their order, each with a title, a state, an optional due
// time and a plan of steps, sorted into titled groups, versioned by a revision. Received whole,
// from answers (bytes) and from the bar's event stream (text); never written, except plan steps
// and the words of `StepStatus` inside a posted plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace zorvi::records {

// An agent's state. Words are compared whole and byte for byte; any other word is `Unknown`,
// which keeps no copy of the word.
enum class AgentStatus { Held, Running, Paused, Idle, Done, Failed, Unknown };

// A plan step's state, with the same rules. `Unknown` has no written form.
enum class StepStatus { Pending, Active, Done, Failed, Unknown };

// The status of a word read from the platform; never fails.
AgentStatus agent_status_from_word(std::string_view word);
StepStatus step_status_from_word(std::string_view word);

// The written word of a step status: "pending", "active", "done", "failed"; none for `Unknown`.
std::optional<std::string_view> step_status_word(StepStatus status);

// One step of an agent's plan.
struct PlanStep {
  std::string key;
  std::string label;
  StepStatus status = StepStatus::Pending;

  // {"key":…,"label":…,"status":…}; fails with "the enum variant StepStatus::Unknown cannot be
  // serialized" (no place) for an `Unknown` status.
  base::json::Result<std::string> to_json() const;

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

  // Reads an answer body (bytes) or the data of one "bar" event (text): the same rules and
  // results; only white space may follow the bar. A fault anywhere refuses the whole bar.
  static base::json::Result<Bar> from_json(std::string_view body);
  static base::json::Result<Bar> from_json_str(std::string_view data);

  bool operator==(const Bar&) const = default;
};

// Readers at a value: a string, or an object of one member whose value is null; other shapes
// fail with "expected value".
bool read_json(base::json::Reader& r, AgentStatus& x);
bool read_json(base::json::Reader& r, StepStatus& x);
bool read_json(base::json::Reader& r, PlanStep& x);
bool read_json(base::json::Reader& r, AgentGroup& x);
bool read_json(base::json::Reader& r, BarAgent& x);
bool read_json(base::json::Reader& r, Bar& x);

// Writers for the plan body: a step status as its word (`Unknown` fails the whole write), a plan
// step as {"key","label","status"}.
void write_json(base::json::Writer& w, StepStatus status);
void write_json(base::json::Writer& w, const PlanStep& step);

}  // namespace zorvi::records
