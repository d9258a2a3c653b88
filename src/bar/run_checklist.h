// One request's checklist, posted to the person's agent bar as it changes.
//
// The session makes a `RunChecklist` for every request it runs and hands it every plan the run
// reports: the request's own through `set_plan`, each sub-agent's through `apply`. Every call
// queues one plan update, without waiting, for the checklist's poster task, which posts the
// updates one at a time; updates that pile up while a post is in flight collapse to the newest
// one per run, so a burst of changes costs a handful of posts and the bar still ends on the last
// state. Posting failures are dropped: the next update of a run carries its whole state.
//
// A checklist destroyed without `close()` belongs to a run that was cut short (stopped, failed,
// torn down): it then reports its unfinished steps as failed and its running sub-agents as
// stopped. The poster outlives the checklist until its queue is empty; the agent-bar client keeps
// it and cancels it when the session ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/plan.h"
#include "base/sync/channel.h"
#include "base/sync/task.h"
#include "base/uuid.h"
#include "platform/http_client.h"

namespace zorvi::bar {

class AgentBarClient;

using PlanUpdate = platform::BarPlanUpdate;

// The poster tasks of the session's checklists. Finished ones are let go when the next starts;
// dropping the set cancels those still running.
class PlanPosters {
 public:
  void add(base::Task poster);
  // How many are still running.
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::vector<base::Task> tasks_;
};

// Posts the queued updates until the queue is closed and empty: waits for one, takes every
// update already waiting with it, keeps the newest per run key in the order the keys first
// came, and posts those one after another. Runs on the calling task.
void post_plans(const platform::HttpClient& client, base::Receiver<PlanUpdate> queue);

// What a sub-agent's plan report says of its run.
struct SubRunReport {
  base::Uuid id;
  std::optional<base::Uuid> parent;  // the run that started it; none: the request's own run
  std::optional<bool> finished;      // true done, false stopped; none while it runs
};

struct SubRunChecklist {
  std::string parent;
  std::string goal;
  std::vector<agent::PlanItem> items;
  std::optional<bool> finished;  // set once, then kept
};

class RunChecklist {
 public:
  // A checklist whose updates go to `queue`; `turn` (at least 1) prefixes every step key.
  RunChecklist(std::string run_key, std::uint32_t turn, std::optional<std::string> terminal,
               base::Sender<PlanUpdate> queue);
  // Unless closed: queues the last state of a run cut short (see above).
  ~RunChecklist();
  // The moved-from checklist reports nothing when it goes.
  RunChecklist(RunChecklist&& other) noexcept;
  RunChecklist& operator=(RunChecklist&&) = delete;

  // A checklist for a request, with a poster of its own (a platform client for the bar client's
  // server and token), kept by the bar client.
  static RunChecklist start(const AgentBarClient& bar, std::string run_key, std::uint32_t turn,
                            std::optional<std::string> terminal);

  // The request's own run proposed or changed its plan. Returns the items before.
  std::vector<agent::PlanItem> set_plan(std::string goal, std::vector<agent::PlanItem> items);
  // A sub-agent reported its plan: an empty goal or empty items keep the held ones; its parent and
  // its finished value are those first reported. Returns its items before the call.
  std::vector<agent::PlanItem> apply(const SubRunReport& report, std::string goal,
                                     std::vector<agent::PlanItem> items);
  // The sub-run of `key` (its run id as text), if it reported.
  const SubRunChecklist* sub_run(const std::string& key) const;

  // The run delivered its outcome (or was paused or ended from the bar): nothing is reported
  // when the checklist goes.
  void close() { closed_ = true; }

  const std::string& run_key() const { return run_key_; }
  const std::string& goal() const { return goal_; }
  const std::vector<agent::PlanItem>& items() const { return items_; }

 private:
  PlanUpdate update_for(const std::string& run_key, const std::string& goal,
                        const std::vector<agent::PlanItem>& items, bool cut_short) const;
  void queue(PlanUpdate update);

  std::string run_key_;
  std::uint32_t turn_;
  std::optional<std::string> terminal_;
  std::string goal_;
  std::vector<agent::PlanItem> items_;
  std::map<std::string, SubRunChecklist> sub_runs_;
  base::Sender<PlanUpdate> queue_;
  bool closed_ = false;
};

}  // namespace zorvi::bar
