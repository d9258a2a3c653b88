/*
 * Carries one offer from phrase to saved workflow as a fixed sequence: check the phrase, put the
 * card to the person, wait, then save. The check comes first because the card shows its zone and
 * next runs, and the save reuses that same result. The question goes over the session's event
 * channel with a one-shot sender inside, and the call blocks until that sender answers or is
 * dropped.
 */
#include "coding/repeat_tool.h"

#include <fmt/format.h>

#include "base/sync/oneshot.h"
#include "coding/repeat_schedule.h"

namespace zorvi::coding {

RepeatTool::RepeatTool(std::shared_ptr<const RepeatContext> context, RunEventSender events)
    : context_(std::move(context)), events_(std::move(events)) {}

std::string_view RepeatTool::name() const { return "repeat.propose"; }

std::string_view RepeatTool::description() const {
  return "Offer to repeat this agent's work on a schedule, when the person asks for it to happen "
         "regularly. The person sees it and decides; nothing is saved unless they say yes. Call "
         "it once, then report what they decided.";
}

nlohmann::json RepeatTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"when",
             {{"type", "string"},
              {"description", fmt::format("When it repeats: {}", kScheduleExamples)}}}}},
          {"required", nlohmann::json::array({"when"})}};
}

agent::ToolResult RepeatTool::execute(nlohmann::json arguments) const {
  // Anything but a text `when` is the empty phrase, which the check refuses in its own words.
  std::string phrase;
  if (arguments.is_object()) {
    if (auto when = arguments.find("when"); when != arguments.end() && when->is_string()) {
      phrase = when->get<std::string>();
    }
  }
  auto check = check_schedule(*context_, phrase);
  if (!check) return agent::ToolOutcome::failed(std::move(check.error()));

  auto [reply, answer] = base::make_oneshot<bool>();
  // The reply end moves into the event, so this call keeps only the receiver and a dropped event
  // ends the wait below.
  if (!events_.send(RunEvent{RunEvent::Proposal{"Save this repeat?", "Repeat",
                                                repeat_card_lines(*check), std::move(reply)}})) {
    return agent::ToolOutcome::succeeded(std::string(kRepeatNotSaved));
  }
  auto yes = answer.wait();
  // No value means the sender was dropped; false means the person declined.
  if (!yes || !*yes) return agent::ToolOutcome::succeeded(std::string(kRepeatNotSaved));

  auto saved = save_repeat(*context_, *check);
  if (!saved) return agent::ToolOutcome::failed(std::move(saved.error()));
  return agent::ToolOutcome::succeeded(std::move(*saved));
}

}  // namespace zorvi::coding
