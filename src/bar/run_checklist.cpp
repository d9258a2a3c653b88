/*
 * Keeps the checklist of a run and those of its sub-runs, and reports each change to the platform
 * as a full snapshot. A change is stored, turned into a PlanUpdate and put on an unbounded
 * channel, so the run never waits for the network. A background task, held by PlanPosters, reads
 * the channel and posts. Destroying the checklist queues the last updates for what was left open
 * and then closes the channel, which lets that task drain it and end.
 */
#include "bar/run_checklist.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "bar/agent_bar_client.h"

namespace zorvi::bar {
namespace {

// Cutting a run short changes only open steps: Active and Pending become Failed, while Done and
// Failed stay as they are.
records::StepStatus step_status(agent::PlanStatus status, bool cut_short) {
  switch (status) {
    case agent::PlanStatus::Done:
      return records::StepStatus::Done;
    case agent::PlanStatus::Failed:
      return records::StepStatus::Failed;
    case agent::PlanStatus::Active:
      return cut_short ? records::StepStatus::Failed : records::StepStatus::Active;
    case agent::PlanStatus::Pending:
      break;
  }
  return cut_short ? records::StepStatus::Failed : records::StepStatus::Pending;
}

bool unfinished(const agent::PlanItem& item) {
  return item.status == agent::PlanStatus::Pending || item.status == agent::PlanStatus::Active;
}

}  // namespace

void PlanPosters::add(base::Task poster) {
  std::lock_guard lock(mutex_);
  // Drops finished posters whenever a new one comes, so the list does not grow with the number of
  // runs.
  std::erase_if(tasks_, [](const base::Task& task) { return task.finished(); });
  tasks_.push_back(std::move(poster));
}

// Counts instead of taking the size, because finished tasks stay in the list until the next add().
std::size_t PlanPosters::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      tasks_.begin(), tasks_.end(), [](const base::Task& task) { return !task.finished(); }));
}

// Ends when recv() gives nothing, which is once the sender is gone and the queue is empty.
void post_plans(const platform::HttpClient& client, base::Receiver<PlanUpdate> queue) {
  while (auto first = queue.recv()) {
    std::vector<PlanUpdate> batch;
    batch.push_back(std::move(*first));
    // Takes what is already waiting and keeps the newest update per run, in the place of the
    // first. If A1, B1, A2 are queued, A2 and B1 are posted: two requests instead of three.
    while (auto next = queue.try_recv()) {
      const auto same = std::find_if(batch.begin(), batch.end(), [&](const PlanUpdate& held) {
        return held.run_key == next->run_key;
      });
      if (same != batch.end()) {
        *same = std::move(*next);
      } else {
        batch.push_back(std::move(*next));
      }
    }
    // A failed post is dropped: the run's next update carries its whole state.
    for (const PlanUpdate& update : batch) (void)client.bar_plan(update);
  }
}

RunChecklist::RunChecklist(std::string run_key, std::uint32_t turn,
                           std::optional<std::string> terminal, base::Sender<PlanUpdate> queue)
    : run_key_(std::move(run_key)),
      turn_(std::max<std::uint32_t>(turn, 1)),
      terminal_(std::move(terminal)),
      queue_(std::move(queue)) {}

// The source is marked closed, or its destructor would report the same run a second time.
RunChecklist::RunChecklist(RunChecklist&& other) noexcept
    : run_key_(std::move(other.run_key_)),
      turn_(other.turn_),
      terminal_(std::move(other.terminal_)),
      goal_(std::move(other.goal_)),
      items_(std::move(other.items_)),
      sub_runs_(std::move(other.sub_runs_)),
      queue_(std::move(other.queue_)),
      closed_(std::exchange(other.closed_, true)) {}

RunChecklist RunChecklist::start(const AgentBarClient& bar, std::string run_key, std::uint32_t turn,
                                 std::optional<std::string> terminal) {
  auto [sender, receiver] = base::make_channel<PlanUpdate>();
  // The poster gets a client of its own, since it can outlive both the checklist and `bar`'s use
  // of it here.
  auto client =
      std::make_shared<platform::HttpClient>(bar.server(), bar.token(), bar.options().http);
  bar.posters().add(base::Task("plan-poster", [client, queue = std::move(receiver)]() mutable {
    post_plans(*client, std::move(queue));
  }));
  // The checklist holds the only sender, so its end is what closes the channel.
  return RunChecklist(std::move(run_key), turn, std::move(terminal), std::move(sender));
}

RunChecklist::~RunChecklist() {
  if (closed_) return;
  // An empty plan, or one with no open steps, needs no last word. The channel is still open here,
  // as members are destroyed after this body.
  if (std::any_of(items_.begin(), items_.end(), unfinished)) {
    queue(update_for(run_key_, goal_, items_, true));
  }
  for (auto& [key, sub] : sub_runs_) {
    // A sub-run counts as open until a report says it finished, even if its steps are all done.
    if (sub.finished) continue;
    sub.finished = false;
    PlanUpdate update = update_for(key, sub.goal, sub.items, true);
    update.parent = sub.parent;
    update.finished = false;
    queue(std::move(update));
  }
}

std::vector<agent::PlanItem> RunChecklist::set_plan(std::string goal,
                                                    std::vector<agent::PlanItem> items) {
  goal_ = std::move(goal);
  std::vector<agent::PlanItem> previous = std::exchange(items_, std::move(items));
  queue(update_for(run_key_, goal_, items_, false));
  return previous;
}

std::vector<agent::PlanItem> RunChecklist::apply(const SubRunReport& report, std::string goal,
                                                 std::vector<agent::PlanItem> items) {
  const std::string key = report.id.to_string();
  auto [it, added] = sub_runs_.try_emplace(key);
  SubRunChecklist& sub = it->second;
  // Set by the first report and kept afterwards. A sub-run that names no parent hangs under the
  // main run.
  if (added) sub.parent = report.parent ? report.parent->to_string() : run_key_;
  // An empty goal or an empty list means no change, so a report can carry just the finished flag.
  // The list returned is then the same as the current one.
  if (!goal.empty()) sub.goal = std::move(goal);
  std::vector<agent::PlanItem> previous =
      items.empty() ? sub.items : std::exchange(sub.items, std::move(items));
  // Finished sticks: a late report that says otherwise does not reopen the sub-run.
  if (!sub.finished) sub.finished = report.finished;
  PlanUpdate update = update_for(key, sub.goal, sub.items, false);
  update.parent = sub.parent;
  update.finished = sub.finished;
  queue(std::move(update));
  return previous;
}

// Gives null for an unknown key. The pointer leads to the stored entry, so a later apply() for
// that key changes what it shows.
const SubRunChecklist* RunChecklist::sub_run(const std::string& key) const {
  const auto it = sub_runs_.find(key);
  return it == sub_runs_.end() ? nullptr : &it->second;
}

PlanUpdate RunChecklist::update_for(const std::string& run_key, const std::string& goal,
                                    const std::vector<agent::PlanItem>& items,
                                    bool cut_short) const {
  PlanUpdate update{.run_key = run_key, .goal = goal, .steps = {}, .terminal = terminal_};
  update.steps.reserve(items.size());
  for (const agent::PlanItem& item : items) {
    // The turn goes in front of the item's id, so item 3 of turn 2 becomes "2.3" and does not
    // clash with item 3 of another turn.
    update.steps.push_back(
        {fmt::format("{}.{}", turn_, item.id), item.text, step_status(item.status, cut_short)});
  }
  return update;
}

void RunChecklist::queue(PlanUpdate update) {
  // Unbounded: never waits. When the poster has gone the update is dropped.
  (void)queue_.try_send(std::move(update));
}

}  // namespace zorvi::bar
