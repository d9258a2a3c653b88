/*
 * Turns the text after `/repeat` into one action on the workflow of the session's agent, and
 * prints the outcome on the BarScreen. Showing, running, pausing and deleting first look the
 * workflow up and then use its id; a failed step ends the command with its error as the problem
 * line. Saving takes the longest path: the phrase is checked, the question is put to the page and
 * the screen at once, the page is told the result, and the repeat is stored last, after a yes.
 * Nothing is kept between commands, so the workflow is looked up afresh.
 */
#include "bar/repeat_command.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/sync/notify.h"
#include "base/sync/task.h"
#include "base/text/white_space.h"
#include "coding/portal_error.h"
#include "coding/repeat_schedule.h"
#include "screen/race.h"

namespace zorvi::bar {
namespace {

constexpr std::string_view kQuestion = "Save this repeat?";
constexpr std::string_view kLabel = "Repeat";
constexpr std::string_view kYes = "Yes, save it";
constexpr std::string_view kNo = "No";

struct HelpLine {
  std::string_view command;
  std::string_view description;
};

constexpr std::array<HelpLine, 5> kRepeatHelp = {{
    {"/repeat", "show this agent's workflow and when it runs next"},
    {"/repeat <when>", "repeat this agent's work: every weekday at 9:00, \u2026"},
    {"/repeat run", "run it now"},
    {"/repeat pause | resume", "stop it running on its schedule for now, or carry on"},
    {"/repeat off", "delete it (its runs stay on the portal)"},
}};

void help(const BarScreen& screen) {
  for (const auto& line : kRepeatHelp) {
    // Pads the command to 33 columns so the descriptions line up. The longest one here, `/repeat
    // pause | resume`, takes 22; a command of 33 or more would touch its description.
    screen.note(fmt::format("{:<33}{}", line.command, line.description));
  }
}

// Worded to follow "runs" in both sentences of show(): "runs only when run", or "runs on cron 30 8
// * * 1 (Asia/Tokyo)".
std::string schedule_text(const records::WorkflowView& workflow) {
  if (!workflow.schedule) return "only when run";
  return fmt::format("on cron {} ({})", workflow.schedule->rule, workflow.schedule->zone);
}

void show(const coding::RepeatContext& context, const BarScreen& screen) {
  auto agent = coding::session_agent(context);
  if (!agent) return screen.problem(agent.error());
  auto workflow = coding::find_workflow(context, agent->id);
  if (!workflow) return screen.problem(workflow.error());
  // Two layers: the outer result says whether the lookup worked, the inner one whether a workflow
  // exists. Having none is an ordinary answer here, so it is a note; the other verbs call
  // require_workflow, where it is an error.
  if (!*workflow) {
    return screen.note(
        fmt::format("This agent's work does not repeat. /repeat <when> makes it a workflow: {}.",
                    coding::kScheduleExamples));
  }
  const records::WorkflowView& found = **workflow;
  if (found.paused) {
    return screen.note(fmt::format("\"{}\" is paused: it runs {}. /repeat resume carries on.",
                                   found.title, schedule_text(found)));
  }
  screen.note(fmt::format("\"{}\" runs {}; next {}.", found.title, schedule_text(found),
                          coding::next_run_text(found.next_at)));
}

// POST .../run; the answer must be a workflow, which is then dropped.
platform::ClientResult<records::WorkflowView> start_run(const platform::HttpClient& client,
                                                        std::string_view workflow) {
  // The id is passed as a path segment of its own, so an id that cannot be one gives an error
  // instead of a request to another path.
  return client.send_for_json<records::WorkflowView>(
      client.plain_request("POST",
                           platform::ApiPath::of({"api", "v1", "me", "workflows", workflow, "run"})),
      &records::WorkflowView::from_json);
}

void run(const coding::RepeatContext& context, const BarScreen& screen) {
  auto workflow = coding::require_workflow(context);
  if (!workflow) return screen.problem(workflow.error());
  if (auto started = start_run(context.client, workflow->id); !started) {
    return screen.problem(coding::agent_bar_error_text(started.error()));
  }
  screen.note(fmt::format("\"{}\" is running: its run shows on the Terminal page under \u21ba.",
                          workflow->title));
}

// Serves both `pause` and `resume`; `paused` is the state asked for.
void pause(const coding::RepeatContext& context, bool paused, const BarScreen& screen) {
  auto workflow = coding::require_workflow(context);
  if (!workflow) return screen.problem(workflow.error());
  auto answered = context.client.pause_workflow(workflow->id, paused);
  if (!answered) return screen.problem(coding::agent_bar_error_text(answered.error()));
  // The portal's answer says what happened, whatever was asked.
  if (answered->paused) return screen.note("Paused. /repeat resume carries on.");
  screen.note(fmt::format("Resumed; next {}.", coding::next_run_text(answered->next_at)));
}

void off(const coding::RepeatContext& context, const BarScreen& screen) {
  auto workflow = coding::require_workflow(context);
  if (!workflow) return screen.problem(workflow.error());
  if (auto deleted = context.client.delete_workflow(workflow->id); !deleted) {
    return screen.problem(coding::agent_bar_error_text(deleted.error()));
  }
  screen.note("This agent's work no longer repeats.");
}

// Nothing notifies `never`, so a return from wait() just goes round again. The way out is an
// exception such as base::Cancelled, raised when the task is stopped.
[[noreturn]] void wait_until_stopped() {
  base::Notify never;
  while (true) never.wait();
}

// Whether the person (on the screen) or the Terminal page (on `call`) says yes first. A session
// without a screen whose question cannot reach the page (no link, or remote control off) has
// nobody to ask: no, at once, rather than a wait that never ends.
bool decide(const BarScreen& screen, const std::shared_ptr<screen::RemoteLinkPort>& link,
            const std::optional<std::string>& call, const std::vector<std::string>& lines) {
  // `call` is tested before `link` is used: the link may be null, but a set `call` means that it
  // is not.
  if (screen.kind() == BarScreen::Kind::None && (!call || !link->remote_id())) return false;
  // Index 0 is the screen's answer, index 1 the page's. A side with nobody behind it must block
  // rather than return, because returning would win the race with an answer that no one gave.
  auto outcome = screen::race<std::optional<std::size_t>, bool>(
      [&screen, &lines]() -> std::optional<std::size_t> {
        if (screen.kind() == BarScreen::Kind::None) wait_until_stopped();
        return screen.choose(kQuestion, lines, {std::string(kYes), std::string(kNo)});
      },
      [&link, &call]() -> bool {
        if (!call) wait_until_stopped();
        return link->wait_decision(*call);
      });
  if (!outcome) return false;
  if (outcome->index() == 1) return std::get<1>(*outcome);
  // The screen gives the index of the choice, 0 for yes and 1 for no, or nothing when the prompt
  // is closed. Comparing with an optional that holds 0 makes both 1 and nothing a no.
  return std::get<0>(*outcome) == std::optional<std::size_t>(0);
}

void schedule(const coding::RepeatContext& context, std::string_view phrase,
              const BarScreen& screen) {
  // Checked before anyone is asked, so a phrase that is not a time ends here without a question.
  auto check = coding::check_schedule(context, phrase);
  if (!check) return screen.problem(check.error());
  const std::vector<std::string> lines = coding::repeat_card_lines(*check);

  std::shared_ptr<screen::RemoteLinkPort> link = screen.remote();
  // Stays empty without a link. The later uses of `link` rest on this: they happen only when
  // `call` is set.
  std::optional<std::string> call;
  if (link) {
    call = link->ask(std::string(kQuestion), std::string(kLabel),
                     fmt::format("{}", fmt::join(lines, " \u00b7 ")));
  }
  bool save = false;
  try {
    save = decide(screen, link, call, lines);
  } catch (const base::Cancelled&) {
    // The session is going away: the page's question must not stay open.
    if (call) link->answered(*call, false);
    throw;
  }
  // Reported before saving, so the page's question is closed even if the save then fails. The
  // cancelled path has rethrown by now, so a question is answered once.
  if (call) link->answered(*call, save);
  if (!save) return screen.note(kNotSaved);

  auto saved = coding::save_repeat(context, *check);
  if (!saved) return screen.problem(saved.error());
  screen.note(*saved);
}

}  // namespace

void repeat_command(const coding::RepeatContext& context, std::string_view text,
                    const BarScreen& screen) {
  // Matching is exact after trimming: `Help` or `run now` falls through to schedule() and is
  // treated as a time phrase.
  const std::string_view word = base::text::trim(text);
  if (word.empty()) return show(context, screen);
  if (word == "help") return help(screen);
  if (word == "run") return run(context, screen);
  if (word == "pause") return pause(context, true, screen);
  if (word == "resume") return pause(context, false, screen);
  if (word == "off" || word == "stop") return off(context, screen);
  schedule(context, word, screen);
}

}  // namespace zorvi::bar
