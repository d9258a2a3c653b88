// An agent's work as a workflow: the platform keeps it and runs it by itself on a schedule.
//
// A workflow is made from the bar agent of this session (the first agent that is not ended and
// whose Terminal page id is this session's) and remembers that agent in `from_agent`. These
// operations find the agent and its workflow, have a schedule phrase checked by the platform and
// save the work as a workflow. `/repeat` and the `repeat.propose` tool share them. Every one
// blocks the calling task and answers its value or one finished sentence for the person; a failed
// platform call becomes agent_bar_error_text of its error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "records/bar.h"
#include "records/workflow.h"

namespace zorvi::coding {

inline constexpr std::string_view kRepeatNeedsTerminal =
    "Repeats need this session on the Terminal page: /remote on.";
inline constexpr std::string_view kRepeatNoAgent =
    "This session has no agent on the bar yet: ask ZORVI something first, then set the repeat.";
inline constexpr std::string_view kRepeatNoWork =
    "This agent has no work to repeat yet: ask ZORVI something first.";
inline constexpr std::string_view kRepeatNoWorkflow =
    "This agent's work does not repeat; /repeat <when> makes it a workflow.";

// What the workflow operations need from the session. Made once when the session starts and
// shared read-only (std::shared_ptr<const RepeatContext>) for its whole life.
struct RepeatContext {
  RepeatContext(std::string_view server, std::optional<std::string> token, std::string zone,
                std::optional<std::string> terminal);

  // A context over a client of its own for `server` and `token`, with this computer's zone
  // (os::local_zone_name). `terminal` is the remote link's id when the session has a link with
  // remote control on at that moment; it is taken once and never changes.
  static std::shared_ptr<const RepeatContext> make(std::string_view server,
                                                   std::optional<std::string> token,
                                                   std::optional<std::string> terminal);

  platform::HttpClient client;
  std::string zone;                     // IANA zone name sent with schedules; "UTC" when unknown
  std::optional<std::string> terminal;  // the session's Terminal page id

  // {rule, this context's zone}.
  records::WorkflowSchedule schedule(std::string_view rule) const;
};

// A schedule phrase as the platform confirmed it.
struct ScheduleCheck {
  std::string rule;               // computed from the phrase
  std::string description;        // the phrase's wording
  std::string zone;               // as the platform's check answered it
  std::vector<std::string> next;  // the platform's next runs, each as describe_next_run
  bool operator==(const ScheduleCheck&) const = default;
};

template <class T>
using RepeatResult = std::expected<T, std::string>;

// The bar agent of this session.
RepeatResult<records::BarAgent> session_agent(const RepeatContext& context);
// The first workflow made from `agent`, none when there is none.
RepeatResult<std::optional<records::WorkflowView>> find_workflow(const RepeatContext& context,
                                                                 std::string_view agent);
// The workflow of this session's agent; kRepeatNoWorkflow when it has none.
RepeatResult<records::WorkflowView> require_workflow(const RepeatContext& context);
// The phrase read (refused without a request) and checked by the platform in the context's zone.
RepeatResult<ScheduleCheck> check_schedule(const RepeatContext& context, std::string_view phrase);
// Saves the agent's work with the checked schedule: the agent's workflow updated (its own title
// and steps kept) or a new one made from the agent's work. The confirmation sentence, or why not.
RepeatResult<std::string> save_repeat(const RepeatContext& context, const ScheduleCheck& check);

// The two lines of the confirmation card:
// "Repeat this agent's work as a workflow on a compute computer" and
// "{description} {zone} — next: {next runs joined with ", "}".
std::vector<std::string> repeat_card_lines(const ScheduleCheck& check);

}  // namespace zorvi::coding
