/*
 * Turns a schedule phrase and the session's bar agent into a stored workflow through blocking
 * platform calls. A save reads the bar to find the agent, then the workflow list to find one made
 * from it, and replaces that one or creates another. Nothing found is kept between calls: the
 * context holds the client, zone and terminal, and a ScheduleCheck carries the checked phrase to
 * the card and the save. Errors travel upward as finished text.
 */
#include "coding/repeat_workflow.h"

#include <fmt/format.h>

#include "base/text/white_space.h"
#include "coding/portal_error.h"
#include "coding/repeat_schedule.h"
#include "os/time_zone.h"

namespace zorvi::coding {
namespace {

// T cannot be deduced from the error, so each caller names the value type of the result it
// returns.
template <class T>
RepeatResult<T> failed(const platform::ClientError& error) {
  return std::unexpected(agent_bar_error_text(error));
}

}  // namespace

RepeatContext::RepeatContext(std::string_view server, std::optional<std::string> token,
                             std::string zone, std::optional<std::string> terminal)
    : client(server, std::move(token)), zone(std::move(zone)), terminal(std::move(terminal)) {}

std::shared_ptr<const RepeatContext> RepeatContext::make(std::string_view server,
                                                         std::optional<std::string> token,
                                                         std::optional<std::string> terminal) {
  return std::make_shared<const RepeatContext>(server, std::move(token), os::local_zone_name(),
                                               std::move(terminal));
}

records::WorkflowSchedule RepeatContext::schedule(std::string_view rule) const {
  return records::WorkflowSchedule{std::string(rule), zone};
}

RepeatResult<records::BarAgent> session_agent(const RepeatContext& context) {
  // Refused before any request; past this line the comparison in the loop is against a real
  // terminal id.
  if (!context.terminal) return std::unexpected(std::string(kRepeatNeedsTerminal));
  auto bar = context.client.agent_bar();
  if (!bar) return failed<records::BarAgent>(bar.error());
  for (auto& agent : bar->agents) {
    if (!agent.ended && agent.terminal == context.terminal) return std::move(agent);
  }
  return std::unexpected(std::string(kRepeatNoAgent));
}

RepeatResult<std::optional<records::WorkflowView>> find_workflow(const RepeatContext& context,
                                                                 std::string_view agent) {
  auto list = context.client.list_workflows();
  if (!list) return failed<std::optional<records::WorkflowView>>(list.error());
  for (auto& workflow : *list) {
    // Workflows without a `from_agent` are skipped, and whether one is paused plays no part.
    if (workflow.from_agent && *workflow.from_agent == agent) return std::move(workflow);
  }
  return std::nullopt;
}

RepeatResult<records::WorkflowView> require_workflow(const RepeatContext& context) {
  auto agent = session_agent(context);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto workflow = find_workflow(context, agent->id);
  if (!workflow) return std::unexpected(std::move(workflow.error()));
  // Two layers: the outer result fails when the list could not be read, the inner optional is
  // empty when the list has no match.
  if (!*workflow) return std::unexpected(std::string(kRepeatNoWorkflow));
  return std::move(**workflow);
}

RepeatResult<ScheduleCheck> check_schedule(const RepeatContext& context, std::string_view phrase) {
  auto cron = schedule_to_cron(phrase);
  if (!cron) return std::unexpected(std::move(cron.error()));
  auto answer = context.client.check_schedule(context.schedule(cron->rule));
  if (!answer) return failed<ScheduleCheck>(answer.error());
  // Rule and wording come from the phrase, zone and times from the answer: "hourly" gives "0 * * *
  // *" and "every hour" whatever rule the platform sends back. The rule may be moved here because
  // the request above was built from its own copy.
  ScheduleCheck check{
      std::move(cron->rule), std::move(cron->description), std::move(answer->zone), {}};
  check.next.reserve(answer->next.size());
  for (std::int64_t time : answer->next) check.next.push_back(describe_next_run(time));
  return check;
}

RepeatResult<std::string> save_repeat(const RepeatContext& context, const ScheduleCheck& check) {
  // The agent is looked up at save time, so one that ended while the person was deciding is no
  // longer chosen.
  auto agent = session_agent(context);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto existing = find_workflow(context, agent->id);
  if (!existing) return std::unexpected(std::move(existing.error()));

  platform::ClientResult<records::WorkflowView> saved;
  // This case comes before the look at the agent's work, so an existing workflow can get a new
  // schedule even when that work is blank.
  if (*existing) {
    // Only the schedule and the agent change: the workflow keeps its own title and steps.
    const records::WorkflowView& workflow = **existing;
    saved = context.client.replace_workflow(
        workflow.id, records::NewWorkflow{workflow.title, workflow.steps,
                                          context.schedule(check.rule), agent->id});
  } else if (agent->work && !base::text::is_blank(*agent->work)) {
    // The blank test only decides whether to create; the instruction is sent untrimmed.
    saved = context.client.create_workflow(records::NewWorkflow{
        agent->title,
        {records::WorkflowStep{.instruction = *agent->work,
                               .workspace = std::string(records::WorkflowStep::default_workspace),
                               .model = std::nullopt,
                               .mode = std::string(records::WorkflowStep::default_mode)}},
        context.schedule(check.rule),
        agent->id});
  } else {
    return std::unexpected(std::string(kRepeatNoWork));
  }
  if (!saved) return failed<std::string>(saved.error());
  // Title and next run come from the platform's saved workflow, wording and zone from the earlier
  // check.
  return fmt::format("Saved: \"{}\" runs {} ({}) as a workflow on a compute computer; next {}.",
                     saved->title, check.description, check.zone, next_run_text(saved->next_at));
}

// With no next runs the second line simply ends after "next: ".
std::vector<std::string> repeat_card_lines(const ScheduleCheck& check) {
  return {"Repeat this agent's work as a workflow on a compute computer",
          fmt::format("{} {} \u2014 next: {}", check.description, check.zone,
                      fmt::join(check.next, ", "))};
}

}  // namespace zorvi::coding
