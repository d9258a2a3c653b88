#include "agent/middleware/goal_checklist.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/audit/audit_sink.h"
#include "agent/run_context.h"
#include "base/text/ascii.h"
#include "base/text/lines.h"
#include "base/text/white_space.h"

namespace zorvi::agent {
namespace {

using base::text::trim;

// The text of a list line ("- x", "* x", "12. x", "3) x"), or empty when it is none.
std::string_view item_text(std::string_view line) {
  if (line.starts_with("- ") || line.starts_with("* ")) return trim(line.substr(2));
  const std::size_t digits = line.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return {};
  const std::string_view rest = line.substr(digits);
  if (rest.starts_with(". ") || rest.starts_with(") ")) return trim(rest.substr(2));
  return {};
}

GoalChecklist& checklist_of(ExecutionContext& context) {
  if (!context.checklist) context.checklist.emplace();
  return *context.checklist;
}

}  // namespace

HookResult GoalChecklistMiddleware::after_model_call(ExecutionContext& context,
                                                     const model::ModelResponse& response) const {
  const HookResult go_on = HookAction{HookAction::Continue{}};
  GoalChecklist& checklist = checklist_of(context);
  if (!checklist.items.empty()) return go_on;

  const std::vector<std::string_view> lines = base::text::lines(response.content);
  auto plan = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
    return base::text::starts_with_ignore_ascii_case(base::text::trim_start(line), "plan:");
  });
  if (plan == lines.end()) return go_on;

  std::vector<std::string> items;
  for (auto it = std::next(plan); it != lines.end() && items.size() < kMaxItems; ++it) {
    const std::string_view text = item_text(trim(*it));
    if (text.empty()) {
      if (items.empty()) continue;
      break;
    }
    items.push_back(clip_text(text));
  }
  if (items.empty()) return go_on;

  checklist.goal = clip_text(trim(base::text::trim_start(*plan).substr(5)));
  for (std::string& item : items) checklist.add_item(std::move(item));
  return go_on;
}

HookStatus GoalChecklistMiddleware::on_tool_call(ExecutionContext& context,
                                                 const model::ToolCall& /*call*/) const {
  if (context.tool_calls == 0) publish(context);
  return {};
}

ToolCallResult GoalChecklistMiddleware::before_tool_call(ExecutionContext& context,
                                                         const model::ToolCall& call) const {
  if (call.name == "task") {
    std::size_t pending = 0;
    if (context.checklist) {
      pending = static_cast<std::size_t>(
          std::count_if(context.checklist->items.begin(), context.checklist->items.end(),
                        [](const PlanItem& item) { return item.status == PlanStatus::Pending; }));
    }
    if (pending < 2) {
      return ToolCallAction{ToolCallAction::Skip{ToolOutcome::failed(fmt::format(
          "Not delegated: a subagent takes one part of a plan that still has at least {} parts "
          "not started ({} now). Do this yourself.",
          2, pending))}};
    }
  }
  GoalChecklist& checklist = checklist_of(context);
  auto item = std::find_if(checklist.items.begin(), checklist.items.end(),
                           [](const PlanItem& i) { return i.status == PlanStatus::Pending; });
  if (item == checklist.items.end()) {
    checklist.add_item(fmt::format("Use {}", call.name));
    item = std::prev(checklist.items.end());
  }
  item->status = PlanStatus::Active;
  publish(context);
  return ToolCallAction{ToolCallAction::Continue{}};
}

HookStatus GoalChecklistMiddleware::after_tool_call(ExecutionContext& context,
                                                    const model::ToolCall& /*call*/,
                                                    const ToolOutcome& outcome) const {
  if (!context.checklist) return {};
  auto& items = context.checklist->items;
  auto item = std::find_if(items.begin(), items.end(),
                           [](const PlanItem& i) { return i.status == PlanStatus::Active; });
  if (item == items.end()) return {};
  const PlanStatus status = outcome.success ? PlanStatus::Done : PlanStatus::Failed;
  if (item->status != status) {
    item->status = status;
    publish(context);
  }
  return {};
}

HookResult GoalChecklistMiddleware::on_finish(ExecutionContext& context,
                                              std::string_view /*answer*/) const {
  if (context.tool_calls == 0) {
    context.checklist.reset();
  } else if (context.checklist) {
    bool changed = false;
    for (PlanItem& item : context.checklist->items) {
      if (item.status == PlanStatus::Pending || item.status == PlanStatus::Active) {
        item.status = PlanStatus::Done;
        changed = true;
      }
    }
    if (changed) publish(context);
  }
  return HookAction{HookAction::Continue{}};
}

void GoalChecklistMiddleware::publish(const ExecutionContext& context) {
  if (!context.checklist) return;
  std::optional<std::string> agent_id = current_agent::id();
  if (!agent_id) return;
  const GoalChecklist& checklist = *context.checklist;
  if (checklist.goal.empty() && checklist.items.empty()) return;
  copy_audit::emit(
      AuditEvent{AuditEvent::Checklist{std::move(*agent_id), checklist.goal, checklist.items,
                                       delegation::current_context(), unix_time_millis()}});
}

}  // namespace zorvi::agent
