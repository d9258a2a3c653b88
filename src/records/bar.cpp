/*
 * Turns the agent bar's JSON into records and writes plan steps back to JSON. A bar is read from
 * the top down: the `read_json` for the bar leads to those for its groups and agents, and an
 * agent's to its status and steps, all sharing one reader. The two word tables serve both plain
 * word lookup and JSON, so a new row changes both. Unlisted words read as `Unknown`, which cannot
 * be written.
 */
#include "records/bar.h"

#include <array>

namespace zorvi::records {

using base::json::EnumWord;
using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

namespace {

// `Unknown` has no row, because it is the result of finding none. The size must grow with the
// rows: a size larger than the row count would leave a blank entry to be searched.
constexpr std::array<EnumWord<AgentStatus>, 6> kAgentStatusWords = {{
    {"held", AgentStatus::Held},
    {"running", AgentStatus::Running},
    {"paused", AgentStatus::Paused},
    {"idle", AgentStatus::Idle},
    {"done", AgentStatus::Done},
    {"failed", AgentStatus::Failed},
}};

constexpr std::array<EnumWord<StepStatus>, 4> kStepStatusWords = {{
    {"pending", StepStatus::Pending},
    {"active", StepStatus::Active},
    {"done", StepStatus::Done},
    {"failed", StepStatus::Failed},
}};

// Compares whole words and case, so "Done" gives `unlisted`.
template <class E, std::size_t N>
E from_word(const std::array<EnumWord<E>, N>& words, std::string_view word, E unlisted) {
  for (const auto& w : words) {
    if (w.word == word) return w.value;
  }
  return unlisted;
}

}  // namespace

AgentStatus agent_status_from_word(std::string_view word) {
  return from_word(kAgentStatusWords, word, AgentStatus::Unknown);
}

StepStatus step_status_from_word(std::string_view word) {
  return from_word(kStepStatusWords, word, StepStatus::Unknown);
}

// The view points at the table's literal and stays valid for the whole run.
std::optional<std::string_view> step_status_word(StepStatus status) {
  for (const auto& w : kStepStatusWords) {
    if (w.value == status) return w.word;
  }
  return std::nullopt;
}

bool read_json(Reader& r, AgentStatus& x) {
  return base::json::read_enum<AgentStatus>(r, x, kAgentStatusWords, AgentStatus::Unknown);
}

bool read_json(Reader& r, StepStatus& x) {
  return base::json::read_enum<StepStatus>(r, x, kStepStatusWords, StepStatus::Unknown);
}

bool read_json(Reader& r, PlanStep& x) {
  return RecordReader(r, "PlanStep")
      .field("key", x.key)
      .field("label", x.label)
      .field("status", x.status)
      .read();
}

bool read_json(Reader& r, AgentGroup& x) {
  return RecordReader(r, "AgentGroup").field("group", x.group).field("title", x.title).read();
}

// The order of these calls is the order of the array form, so moving one shifts the positions. A
// `defaulted` member may be missing in both forms; an `optional` one may be missing from an
// object, but an array that ends before it is refused.
bool read_json(Reader& r, BarAgent& x) {
  return RecordReader(r, "BarAgent")
      .field("id", x.id)
      .field("title", x.title)
      .defaulted("work", x.work)
      .field("status", x.status)
      .field("group", x.group)
      .optional("terminal", x.terminal)
      .field("ended", x.ended)
      .defaulted("sent_to", x.sent_to)
      .optional("eta_at", x.eta_at)
      .defaulted("steps", x.steps)
      .field("steps_done", x.steps_done)
      .field("steps_total", x.steps_total)
      .read();
}

bool read_json(Reader& r, Bar& x) {
  return RecordReader(r, "Bar")
      .field("revision", x.revision)
      .defaulted("groups", x.groups)
      .field("agents", x.agents)
      .read();
}

Result<Bar> Bar::from_json(std::string_view body) { return base::json::parse_record<Bar>(body); }

Result<Bar> Bar::from_json_str(std::string_view data) { return from_json(data); }

void write_json(base::json::Writer& w, StepStatus status) {
  // `Unknown` has no row to write from, so the failure is put on the writer and the whole text
  // fails.
  if (!base::json::write_enum<StepStatus>(w, status, kStepStatusWords)) {
    w.fail_unwritable_variant("StepStatus", "Unknown");
  }
}

void write_json(base::json::Writer& w, const PlanStep& step) {
  base::json::RecordWriter(w)
      .field("key", step.key)
      .field("label", step.label)
      .field("status", step.status)
      .end();
}

Result<std::string> PlanStep::to_json() const { return base::json::write_compact(*this); }

}  // namespace zorvi::records
