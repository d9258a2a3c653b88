// What a running turn reports to the session, and the agent-bar rows some of those reports carry.
//
// Every producer of a turn (the terminal approval gate, the toolbox, the session's audit sink, the
// proposal tools, the agent-bar client) shares one unbounded channel of `RunEvent`s whose single
// receiver is the session loop. The one-shot senders inside `Approval` and `Proposal` travel with
// the event; their receivers stay with the asker, so a question whose asker has gone away can be
// seen as withdrawn (the sender reports the receiver closed).
//
// The types live here, low in the build order, because the tools, the screens, the remote link,
// the agent bar and the session all speak them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/approval/approval.h"
#include "agent/plan.h"
#include "agent/run_context.h"
#include "base/sync/channel.h"
#include "base/sync/oneshot.h"

namespace zorvi::coding {

// The state of one row of the agents card.
enum class RowState : std::uint8_t { NotStarted, Working, Done, Failed, Ended, Paused, Unknown };

// One row of the agents card: an agent of the bar, or one step of an agent's plan.
struct CardRow {
  std::optional<std::int64_t> due;  // the agent's `eta_at` (Unix seconds); none on step rows
  std::string id;                   // agent id, or "{agent id}/{step key}" on a step row
  std::string text;                 // the agent's title or the step's label
  std::optional<std::string> parent;  // the agent's id on a step row
  std::uint32_t steps_done = 0;       // 0 on step rows
  std::uint32_t steps_total = 0;      // 0 on step rows
  std::optional<std::uint8_t> percent;  // none on step rows
  RowState state = RowState::NotStarted;
  bool operator==(const CardRow&) const = default;
};

// One difference between two snapshots of the agent bar.
struct BarChange {
  enum class Kind : std::uint8_t {
    Added,    // a row of the new snapshot whose id the previous one lacks (the new row)
    Changed,  // a row in both whose compared fields differ (the new row)
    Left,     // a row of the previous snapshot whose id the new one lacks (the old row)
  };
  Kind kind = Kind::Added;
  CardRow row;
  bool operator==(const BarChange&) const = default;
};

struct RunEvent {
  // A tool call put to the person before it runs. `subagent` is the sub-agent's id as a
  // 36-character UUID text, absent for steps of the session's own run.
  struct Approval {
    std::optional<std::string> subagent;
    std::string tool;
    nlohmann::json arguments;
    base::OneShotSender<agent::ApprovalDecision> reply;
  };
  // The outcome of one toolbox call; `found_nothing` as in `ToolboxResult`.
  struct StepResult {
    bool failed = false;
    std::optional<std::string> subagent;
    std::string tool;
    std::string output;
    bool found_nothing = false;
  };
  // A checklist published in the current run; `subagent` is set for a sub-agent's run.
  struct Checklist {
    std::optional<agent::DelegationContext> subagent;
    std::string goal;
    std::vector<agent::PlanItem> items;
  };
  // The answer of a sub-agent's run.
  struct Answer {
    std::string subagent;
    std::string text;
  };
  // A yes/no question of a tool ("Save this repeat?", "Ask for this access?").
  struct Proposal {
    std::string question;
    std::string label;
    std::vector<std::string> details;
    base::OneShotSender<bool> reply;
  };
  // A row of the agent bar that changed while a turn runs.
  struct BarChange {
    coding::BarChange change;
  };

  using Value = std::variant<Approval, StepResult, Checklist, Answer, Proposal, BarChange>;
  Value value;
};

using RunEventSender = base::Sender<RunEvent>;
using RunEventReceiver = base::Receiver<RunEvent>;

}  // namespace zorvi::coding
