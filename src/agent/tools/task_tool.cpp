/*
 * Runs a sub-agent for a `task` call, either inside the call or as a background body, and answers
 * later queries about background ones by id. A background start puts a Running entry in the
 * level's table, builds the body and hands it to the registry; the body replaces that state under
 * the table's mutex when it ends. The table is shared by pointer separately from the registry, so
 * a body can record its outcome without keeping its own owner alive. A sub-agent's tools are built
 * anew for each run, one depth lower and on the same budget.
 */
#include "agent/tools/task_tool.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/run_context.h"
#include "agent/subagents.h"
#include "agent/tools/schema_builder.h"

namespace zorvi::agent {

namespace {

// An upper bound, not a default: a config with 50 iterations is cut to 10, one with 4 keeps 4.
constexpr std::uint64_t kMaxSubagentIterations = 10;
constexpr std::string_view kDefaultRole = "a helpful assistant";

}  // namespace

BackgroundRegistry::~BackgroundRegistry() {
  // Ask them all first so they wind down together, then join each. A body cannot join itself:
  // when its thread let go of the registry last, it has been asked to stop and ends on its own.
  for (base::Task& body : bodies_) body.request_stop();
  const std::stop_token current = base::this_task::stop_token();
  for (base::Task& body : bodies_) {
    // Stop tokens compare equal when they share a stop state, which is how a body running this
    // destructor recognises itself. It must be detached before the clear below, which would
    // otherwise make the thread wait for itself.
    if (body.stop_source().get_token() == current) body.detach();
  }
  bodies_.clear();
}

// Returns a copy made under the lock, so callers can read it, or move out of it, while a body
// updates the entry or a new start evicts it. The mutex is not recursive: a caller must not
// already hold it.
std::optional<BackgroundTask> BackgroundRegistry::Entries::find(const base::Uuid& id) {
  std::lock_guard lock(mutex);
  auto it = tasks.find(id);
  if (it == tasks.end()) return std::nullopt;
  return it->second;
}

void BackgroundRegistry::adopt(base::Task body) {
  std::lock_guard lock(bodies_mutex_);
  // Finished bodies are dropped at each adoption, so the vector holds the running ones and those
  // that ended since the last start, instead of growing for the whole session.
  std::erase_if(bodies_, [](const base::Task& t) { return t.finished(); });
  bodies_.push_back(std::move(body));
}

// `owned_` is declared before `background_` and `entries_`, so it is initialised first and both
// can be taken from it. Moving those fields around in the class would make them read an unset
// pointer.
TaskTool::TaskTool(AgentConfig config, std::shared_ptr<model::ModelProvider> provider,
                   ToolRegistry tools, std::uint64_t depth,
                   std::shared_ptr<BackgroundRegistry> background)
    : config_(std::move(config)),
      provider_(std::move(provider)),
      tools_(std::move(tools)),
      owned_(background ? std::move(background) : std::make_shared<BackgroundRegistry>()),
      background_(owned_),
      entries_(owned_->entries()),
      depth_(depth) {}

// Leaves `owned_` null and starts with an empty table of its own, so the query tools built on this
// instance cannot find ids started at another level.
TaskTool::TaskTool(AgentConfig config, std::shared_ptr<model::ModelProvider> provider,
                   ToolRegistry tools, std::uint64_t depth,
                   std::weak_ptr<BackgroundRegistry> background)
    : config_(std::move(config)),
      provider_(std::move(provider)),
      tools_(std::move(tools)),
      background_(std::move(background)),
      entries_(std::make_shared<BackgroundRegistry::Entries>()),
      depth_(depth) {}

std::string_view TaskTool::description() const {
  return "Hand the next part of your plan to a subagent, which works in a fresh context and "
         "returns only its answer. Each subagent costs its own model calls from your budget: "
         "allowed only while your plan has two or more parts not started; otherwise do the work "
         "yourself.";
}

nlohmann::json TaskTool::parameters() const {
  return SchemaBuilder::object()
      .string_property("task", "Complete, self-contained description of the task to perform")
      .string_property("role", "Optional role for the subagent (e.g. 'a code researcher')")
      .string_property(
          "model",
          "Optional model ID to run the subagent on, overriding the parent's model (e.g. "
          "'qwen3.5-2b' for a cheaper subagent). Providers without per-request model selection "
          "(serving/local backends) ignore this.")
      .property("background",
                {{"description",
                  "When true, start the subagent and return immediately with a task_id instead of "
                  "waiting for it to finish. Poll task.status and fetch the answer with "
                  "task.result. Background tasks are in-process and lost on restart — for work "
                  "that must survive one, use the durable jobs tier instead."},
                 {"type", "boolean"}})
      .require("task")
      .build();
}

// Depth counts the levels still allowed: from a tool of depth 2 the sub-agent gets one of depth 1,
// its own sub-agent one of depth 0, and the next gets no `task` at all.
ToolRegistry TaskTool::child_tools(const SubtreeBudget& budget) const {
  ToolRegistry tools = tools_;
  if (depth_ > 0) {
    // The child is given `tools_`, not the copy being extended here, so the family of this level
    // does not leak into its set. Passing the weak `background_` selects the constructor that does
    // not own the registry.
    auto child = std::make_shared<TaskTool>(config_, provider_, tools_, depth_ - 1, background_);
    // Middlewares and budget have to be set before registration, which takes the tool as a pointer
    // to const.
    child->set_middlewares(middlewares_);
    child->set_budget(budget);
    register_task_tools(std::move(child), tools);
  }
  return tools;
}

// Reads the arguments, then either runs the sub-agent to its end and returns its text, or starts a
// body and returns its id at once. Only `task` is required: a `role`, `model` or `background` of
// the wrong type is ignored as if absent, while an empty string for `role` or `model` is kept.
ToolResult TaskTool::execute(nlohmann::json arguments) const {
  if (!arguments.is_object()) return std::unexpected(missing_parameter("task"));
  std::expected<std::string, ToolError> task = required_string(arguments, "task");
  if (!task) return std::unexpected(std::move(task.error()));
  std::string role(kDefaultRole);
  if (auto it = arguments.find("role"); it != arguments.end() && it->is_string()) {
    role = it->get<std::string>();
  }
  std::optional<std::string> model;
  if (auto it = arguments.find("model"); it != arguments.end() && it->is_string()) {
    model = it->get<std::string>();
  }
  const auto background_it = arguments.find("background");
  const bool background =
      background_it != arguments.end() && background_it->is_boolean() && background_it->get<bool>();

  AgentConfig config = config_;
  config.max_iterations = std::min(config.max_iterations, kMaxSubagentIterations);
  // A sub-agent's tool passes on the budget it was given, so the whole tree below draws on the
  // same counters. A tool without one starts a new budget for each call.
  SubtreeBudget budget = budget_ ? *budget_ : SubtreeBudget::create();

  if (!background) {
    SubagentSetup setup{provider_, child_tools(budget), std::move(config),
                        budget,    middlewares_,        std::move(model)};
    SubagentOutcome outcome = describe_outcome(delegated_run(*task, role, setup));
    return outcome.answered ? ToolOutcome::succeeded(std::move(outcome.text))
                            : ToolOutcome::failed(std::move(outcome.text));
  }

  // The strong pointer is held until the call returns, so the registry cannot go away between this
  // check and the adoption of the body.
  const std::shared_ptr<BackgroundRegistry> registry = background_.lock();
  if (!registry) {
    return std::unexpected(ToolError{ToolError::ExecutionFailed{
        "background tasks are no longer accepted: the session is ending"}});
  }
  const base::Uuid task_id = base::Uuid::new_v7();
  const std::shared_ptr<BackgroundRegistry::Entries>& entries = entries_;
  {
    std::lock_guard lock(entries->mutex);
    if (entries->tasks.size() >= BackgroundRegistry::kCapacity) {
      std::vector<base::Uuid> finished;
      for (const auto& [id, entry] : entries->tasks) {
        // A running entry is never evicted, since its body still has an outcome to record there.
        // When all 1024 are running the start is refused and the table stays as it was.
        if (!std::holds_alternative<BackgroundTask::Running>(entry.state)) finished.push_back(id);
      }
      if (finished.empty()) {
        return std::unexpected(ToolError{ToolError::ExecutionFailed{fmt::format(
            "background task registry at capacity ({} tasks still running); retry once some "
            "finish",
            BackgroundRegistry::kCapacity)}});
      }
      // Version 7 ids begin with a millisecond timestamp, so ascending order puts the earliest
      // started first.
      std::sort(finished.begin(), finished.end());
      // Frees just enough for the new entry: with 1024 present, 1024 - 1023 = 1 is erased and the
      // insertion brings the table back to 1024.
      const std::size_t excess = entries->tasks.size() - (BackgroundRegistry::kCapacity - 1);
      for (std::size_t i = 0; i < excess && i < finished.size(); ++i) {
        entries->tasks.erase(finished[i]);
      }
    }
    // The entry goes in before the body exists. A body that finished first would find nothing to
    // update, and the entry added afterwards would stay Running.
    entries->tasks.insert_or_assign(
        task_id, BackgroundTask{BackgroundTask::Running{}, std::chrono::steady_clock::now()});
  }

  SubagentSetup setup{provider_, child_tools(budget), std::move(config),
                      budget,    middlewares_,        std::move(model)};
  // Captured here because the caller's context belongs to the calling thread and the body runs on
  // another. The delegation part is then replaced with that of the new run, which has to happen
  // before both are moved into the body.
  RunContextSnapshot snapshot = RunContextSnapshot::capture();
  // Registered before the thread starts, so a stop that arrives in between already has a run to
  // reach.
  std::unique_ptr<SubagentRun> run = SubagentRun::register_new(*task);
  snapshot.delegation = run->context();
  std::shared_ptr<subagents::TurnGroupIds> group = subagents::current_group();

  base::Task body(
      "subagent", [entries, task_id, snapshot = std::move(snapshot), group = std::move(group),
                   run = std::move(run), setup = std::move(setup), label = *task,
                   role = std::move(role)]() mutable {
        // Declared outside the inner block so that the carried context and the group scope have
        // ended before the outcome is published. The lock is also taken only then, not during the
        // run, so queries are not held up by a working sub-agent.
        std::variant<BackgroundTask::Running, BackgroundTask::Done, BackgroundTask::Failed> state;
        {
          RunContextScope carried(snapshot);
          auto in_group = subagents::with_group(group);
          try {
            SubagentOutcome outcome =
                describe_outcome(delegated_run(label, role, setup, std::move(run)));
            if (outcome.answered) {
              state = BackgroundTask::Done{std::move(outcome.text)};
            } else {
              state = BackgroundTask::Failed{std::move(outcome.text)};
            }
          } catch (const base::Cancelled&) {
            throw;  // the registry is going away; nobody is left to read an outcome
          } catch (...) {
            // Any other exception becomes a Failed entry, so that a caller who polls sees an end
            // to the task.
            state = BackgroundTask::Failed{"subagent panicked"};
          }
        }
        std::lock_guard lock(entries->mutex);
        if (auto it = entries->tasks.find(task_id); it != entries->tasks.end()) {
          it->second.state = std::move(state);
        }
      });
  registry->adopt(std::move(body));

  std::string id_text = task_id.to_string();
  nlohmann::json data = {{"status", "running"}, {"task_id", id_text}};
  return ToolOutcome::succeeded(fmt::format("background task {} started", id_text),
                                std::move(data));
}

namespace {

nlohmann::json task_id_schema() {
  return SchemaBuilder::object()
      .string_property("task_id", "The task_id returned by `task` when background was true")
      .require("task_id")
      .build();
}

// A missing or malformed id is a ToolError, whereas a well-formed id that is not in the table
// becomes an unsuccessful outcome through not_found.
std::expected<base::Uuid, ToolError> read_task_id(const nlohmann::json& arguments) {
  std::expected<std::string, ToolError> text = required_string(arguments, "task_id");
  if (!text) return std::unexpected(std::move(text.error()));
  std::expected<base::Uuid, std::string> id = base::Uuid::parse(*text);
  if (!id) {
    return std::unexpected(ToolError{
        ToolError::InvalidParameters{fmt::format("invalid task_id '{}': {}", *text, id.error())}});
  }
  return *id;
}

ToolOutcome not_found(const base::Uuid& id) {
  return ToolOutcome::failed(fmt::format("no background task with id {}", id.to_string()));
}

}  // namespace

std::string_view TaskStatusTool::description() const {
  return "Check whether a background subagent started by `task` (with background: true) has "
         "finished. Returns running, done, or failed, plus elapsed seconds. Poll this before "
         "calling task.result.";
}

nlohmann::json TaskStatusTool::parameters() const { return task_id_schema(); }

ToolResult TaskStatusTool::execute(nlohmann::json arguments) const {
  std::expected<base::Uuid, ToolError> id = read_task_id(arguments);
  if (!id) return std::unexpected(std::move(id.error()));
  std::optional<BackgroundTask> entry = entries_->find(*id);
  if (!entry) return not_found(*id);
  const auto now = std::chrono::steady_clock::now();
  // Counts from the start to this query, also for a finished task, as the entry holds no end time.
  // Whole seconds are cut, not rounded: 1999 ms reads as 1.
  const std::uint64_t elapsed =
      now > entry->started
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - entry->started).count())
          : 0;
  std::string_view word = "running";
  if (std::holds_alternative<BackgroundTask::Done>(entry->state)) word = "done";
  if (std::holds_alternative<BackgroundTask::Failed>(entry->state)) word = "failed";
  std::string id_text = id->to_string();
  nlohmann::json data = {{"elapsed_seconds", elapsed}, {"status", word}, {"task_id", id_text}};
  return ToolOutcome::succeeded(fmt::format("task {}: {} ({}s elapsed)", id_text, word, elapsed),
                                std::move(data));
}

std::string_view TaskResultTool::description() const {
  return "Retrieve the final answer of a background subagent started by `task` (background: "
         "true). Fails with an explanatory message if the task is still running — poll "
         "task.status until it reports done or failed before calling this.";
}

nlohmann::json TaskResultTool::parameters() const { return task_id_schema(); }

// Works on the copy from find(), so moving the text out leaves the stored entry intact and the
// same answer can be fetched again.
ToolResult TaskResultTool::execute(nlohmann::json arguments) const {
  std::expected<base::Uuid, ToolError> id = read_task_id(arguments);
  if (!id) return std::unexpected(std::move(id.error()));
  std::optional<BackgroundTask> entry = entries_->find(*id);
  if (!entry) return not_found(*id);
  if (auto* done = std::get_if<BackgroundTask::Done>(&entry->state)) {
    return ToolOutcome::succeeded(std::move(done->answer));
  }
  if (auto* failed = std::get_if<BackgroundTask::Failed>(&entry->state)) {
    return ToolOutcome::failed(std::move(failed->text));
  }
  return ToolOutcome::failed(
      fmt::format("task {} is still running; poll task.status until it reports done or failed",
                  id->to_string()));
}

void register_task_tools(std::shared_ptr<const TaskTool> task, ToolRegistry& registry) {
  // Taken as a copy of the pointer before `task` is moved away on the next line. All three tools
  // then work on one table, which is what lets the queries find what `task` started.
  std::shared_ptr<BackgroundRegistry::Entries> entries = task->entries();
  registry.insert("task", std::move(task));
  registry.register_tool(std::make_shared<TaskStatusTool>(entries));
  registry.register_tool(std::make_shared<TaskResultTool>(std::move(entries)));
}

}  // namespace zorvi::agent
