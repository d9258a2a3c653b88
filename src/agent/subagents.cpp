/*
 * Runs sub-agents and lets other tasks stop them by id. Registering a run puts its stop signal in
 * a process-wide registry, adds its id to the current turn group and reports the start;
 * delegated_run then executes it under a stop token fed by both the caller and that signal.
 * finish() reports the end and removes the registry entry, with the destructor as fallback when an
 * exception skips it. Registry and group have separate mutexes that are not held together, and
 * stop callbacks run with neither held.
 */
#include "agent/subagents.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "agent/audit/audit_sink.h"
#include "agent/execution/react_executor.h"
#include "agent/middleware/call_limit.h"
#include "agent/middleware/fixed_model.h"
#include "base/sync/task.h"

namespace zorvi::agent {

namespace {

// The mutex guards the map only. Signals are shared with their runs, so one fetched under the lock
// stays valid after the entry is erased.
struct Registry {
  std::mutex mutex;
  std::unordered_map<base::Uuid, std::shared_ptr<StopSignal>> runs;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives until exit: runs may end during shutdown
  return *instance;
}

const base::TaskLocal<std::shared_ptr<subagents::TurnGroupIds>>& group_local() {
  static const base::TaskLocal<std::shared_ptr<subagents::TurnGroupIds>> local;
  return local;
}

}  // namespace

SubagentRun::SubagentRun(DelegationContext context, std::optional<std::string> agent_id)
    : context_(std::move(context)),
      agent_id_(std::move(agent_id)),
      signal_(std::make_shared<StopSignal>()) {}

std::unique_ptr<SubagentRun> SubagentRun::register_new(std::string label) {
  std::optional<base::Uuid> parent;
  // Taken from the calling task, so registration must happen where the parent's delegation scope
  // is active. Inside a sub-agent with id A the parent is A; at the top it stays empty.
  if (auto outer = delegation::current_context()) parent = outer->id;
  DelegationContext context{std::move(label), base::Uuid::new_v7(), parent, 0};
  std::unique_ptr<SubagentRun> run(new SubagentRun(std::move(context), current_agent::id()));
  {
    std::lock_guard lock(registry().mutex);
    // The registry entry is made before the group learns the id, so a stop_all() that sees the id
    // can already find its signal.
    registry().runs.insert_or_assign(run->context_.id, run->signal_);
  }
  if (std::shared_ptr<subagents::TurnGroupIds> group = subagents::current_group()) {
    std::lock_guard lock(group->mutex);
    group->ids.push_back(run->context_.id);
  }
  // A sink learns of a new sub-agent from a checklist naming its task, without items.
  if (run->agent_id_) {
    copy_audit::emit(AuditEvent{AuditEvent::Checklist{
        *run->agent_id_, run->context_.label, {}, run->context_, unix_time_millis()}});
  }
  return run;
}

void SubagentRun::finish(std::optional<std::string> answer, bool stopped) {
  // Only the first call counts. The flag is set before the event is emitted, so the destructor
  // does not report a second end.
  if (finished_) return;
  finished_ = true;
  if (agent_id_) {
    copy_audit::emit(AuditEvent{
        AuditEvent::SubagentFinished{*agent_id_, context_.label, context_.id, context_.parent,
                                     std::move(answer), unix_time_millis(), stopped}});
  }
  std::lock_guard lock(registry().mutex);
  auto it = registry().runs.find(context_.id);
  // Only our own entry: a later registration under the same id replaced it.
  if (it != registry().runs.end() && it->second == signal_) registry().runs.erase(it);
}

SubagentRun::~SubagentRun() {
  // Reached unfinished when delegated_run unwinds: a cancellation reports stopped as true, a
  // failure marked fatal reports it as false.
  if (!finished_) finish(std::nullopt, !fatal_);
}

AgentResult<RunOutput> delegated_run(std::string_view task, std::string_view role,
                                     const SubagentSetup& setup, std::unique_ptr<SubagentRun> run) {
  if (!run) run = SubagentRun::register_new(std::string(task));

  // Works on a copy, so the limits added below do not pile up in the setup when it is used for
  // several runs.
  MiddlewareChain::List chain = setup.middlewares;
  chain.push_back(std::make_shared<CallLimit>(
      SubagentLimits::kRunTokenBudget, SubagentLimits::kModelCalls, SubagentLimits::kToolCalls));
  chain.push_back(std::make_shared<SubtreeBudgetMiddleware>(setup.budget));
  if (setup.model) chain.push_back(std::make_shared<FixedModel>(*setup.model));
  const ReActExecutor executor(std::move(chain), ReActExecutor::Options{});

  // The run waits on a token that stops when either the caller's task or the sub-agent's own
  // signal stops; a signal given before this point has already stopped it.
  const std::stop_token outer = base::this_task::stop_token();
  // Declared before the two callbacks because they hold a reference to it; they are destroyed
  // first, and their destructors wait for a callback still running on another thread.
  std::stop_source either;
  std::stop_callback on_outer(outer, [&either] { either.request_stop(); });
  std::stop_callback on_signal(run->stop_token(), [&either] { either.request_stop(); });

  AgentResult<RunOutput> result;
  try {
    auto delegated = delegation::scope(run->context());
    base::this_task::Scope stoppable(std::string(base::this_task::name()), either.get_token());
    // A stop that arrived before this point ends the run here, before the executor starts.
    if (either.stop_requested()) throw base::Cancelled{};
    result = executor.execute(task, RunInput{}, role, *setup.provider, setup.tools, setup.config);
  } catch (const base::Cancelled&) {
    // Only a stop aimed at this sub-agent alone becomes a result. If the caller is stopping too,
    // its cancellation wins and keeps unwinding.
    if (outer.stop_requested() || !run->stop_requested()) throw;
    result = std::unexpected(AgentError{AgentError::Cancelled{}});
  } catch (...) {
    // Must precede the rethrow, as the destructor reads the mark while unwinding.
    run->mark_fatal();
    throw;
  }

  std::optional<std::string> answer;
  // A run that gave up also has text in `answer`, but it is reported as having none.
  if (result && result->answered) answer = result->answer;
  run->finish(std::move(answer), !result && result.error().is<AgentError::Cancelled>());
  return result;
}

SubagentOutcome describe_outcome(const AgentResult<RunOutput>& result) {
  if (result) {
    if (result->answered) return {result->answer, true};
    return {fmt::format("subagent gave up: {}", result->answer), false};
  }
  if (result.error().is<AgentError::Cancelled>()) {
    return {"subagent stopped before it answered", false};
  }
  return {fmt::format("subagent failed: {}", result.error().message()), false};
}

namespace subagents {

bool stop(const base::Uuid& id) {
  // Holds a share of the signal, so the run may finish and erase its entry between the unlock and
  // request_stop().
  std::shared_ptr<StopSignal> signal;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().runs.find(id);
    if (it == registry().runs.end()) return false;
    signal = it->second;
  }
  // Outside the lock: the stop callbacks run here and may take other locks.
  signal->source.request_stop();
  return true;
}

bool is_running(const base::Uuid& id) {
  std::lock_guard lock(registry().mutex);
  return registry().runs.contains(id);
}

base::TaskLocal<std::shared_ptr<TurnGroupIds>>::Scope TurnGroup::scope() const {
  return with_group(ids_);
}

std::size_t TurnGroup::stop_all() const {
  std::vector<base::Uuid> ids;
  {
    // Copied so the group lock is free while stop() runs callbacks and takes the registry lock.
    std::lock_guard lock(ids_->mutex);
    ids = ids_->ids;
  }
  std::size_t stopped = 0;
  // Runs that already left the registry add nothing: with three ids and one finished, the result
  // is 2. A run signalled earlier but still unwinding counts again.
  for (const base::Uuid& id : ids) stopped += stop(id) ? 1 : 0;
  return stopped;
}

bool TurnGroup::contains(std::string_view id) const {
  std::lock_guard lock(ids_->mutex);
  // Compared as text, so a malformed id simply matches nothing. Ids are not removed when a run
  // ends, so finished sub-agents still match.
  return std::any_of(ids_->ids.begin(), ids_->ids.end(),
                     [id](const base::Uuid& member) { return member.to_string() == id; });
}

std::shared_ptr<TurnGroupIds> current_group() {
  const std::shared_ptr<TurnGroupIds>* group = group_local().get();
  return group ? *group : nullptr;
}

base::TaskLocal<std::shared_ptr<TurnGroupIds>>::Scope with_group(
    std::shared_ptr<TurnGroupIds> group) {
  return group_local().scope(std::move(group));
}

}  // namespace subagents

}  // namespace zorvi::agent
