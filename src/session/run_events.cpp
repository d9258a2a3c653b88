/*
 * Handles one run event at a time: displays go to the screen, while approvals and proposals are
 * answered through the oneshot reply they carry. A question is put on the full or inline screen
 * and raced against the Terminal page's decision, the asker's going away and a raised `withdraw`.
 * The winner becomes an Outcome, which on_approval or on_proposal turns into the reply.
 * asks_person uses the same guard as on_approval, so a caller can tell beforehand, for the mode it
 * passes, whether an event would open a question.
 */
#include "session/run_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/lines.h"
#include "base/text/white_space.h"
#include "coding/mode_guard.h"
#include "screen/race.h"
#include "screen/renderers.h"

namespace zorvi::session {

namespace {

using screen::StyledLine;

constexpr std::string_view kPlanNote = "proposed, not done (Plan mode)";
constexpr std::string_view kFollowUp = "What should ZORVI do instead?";
constexpr std::string_view kAllowedInBrowser = "allowed in the browser";
constexpr std::string_view kRefusedInBrowser = "refused in the browser";
constexpr std::string_view kDeclinedNote = "declined";
constexpr std::string_view kDeclinedSaid = "The person declined this step and said: ";
constexpr std::string_view kDeclinedBlank =
    "The person declined this step. Stop and ask what they want instead.";
constexpr std::string_view kStoppedStep = "the person stopped this step";
constexpr std::string_view kWithdrawnRun = "Withdrawn: the run that asked stopped.";
constexpr std::string_view kWithdrawnSubagent = "Withdrawn: the subagent that asked was stopped.";
constexpr std::string_view kWithdrawnReply = "withdrawn";

constexpr std::uint8_t kApprovalPromptByte = 5;
constexpr std::uint8_t kProposalPromptByte = 3;

// A question as every front end puts it.
struct Question {
  StyledLine title;
  std::vector<StyledLine> details;
  std::vector<std::string> options;
  // Approvals start on option 0, yes, and proposals on option 1, no, so that accepting the
  // preselected answer saves nothing.
  std::size_t first = 0;  // the option selected at first
  std::uint8_t prompt_byte = 0;
};

// How a question ended before it is turned into a reply.
struct Outcome {
  // Allowed and Refused come from the Terminal page, and Withdrawn means that the asker has gone.
  // Screen also covers a question taken down by `withdraw`, then without an index.
  enum class Kind { Screen, Allowed, Refused, Withdrawn };
  Kind kind = Kind::Screen;
  std::optional<std::size_t> index;  // Screen: the chosen option; none when closed without one
};

// The text up to the first line feed, without a carriage return that ends it.
// Pieces between line feeds; a last piece counts only when it is not empty.
std::size_t line_count(std::string_view text) {
  // "a\nb" has one feed and an unended last piece, which makes 2; "a\nb\n" has two feeds and
  // nothing after them, also 2; empty text gives 0.
  const auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  // The empty check comes first because back() must not be called on an empty view.
  return feeds + ((text.empty() || text.back() == '\n') ? 0 : 1);
}

// Waits until the asker's receiver is gone or, when `withdraw` is given, until it is raised:
// true for the latter. Runs on a task of its own and throws base::Cancelled when that task is
// stopped.
template <class T>
bool wait_asker_gone_or_withdrawn(base::OneShotSender<T>& reply, screen::StopSignal* withdraw) {
  auto closed = [&reply] {
    // The hour is no deadline: the wait is simply repeated until the receiver has gone.
    while (!reply.wait_closed_for(std::chrono::hours(1))) {
    }
  };
  // Without a signal there is nothing to race, so the wait runs directly on the calling task.
  if (withdraw == nullptr) {
    closed();
    return false;
  }
  auto won = screen::race<bool, bool>(
      [&] {
        closed();
        return false;
      },
      [withdraw] {
        withdraw->wait();
        return true;
      });
  // Index 1 is the lambda that waits for `withdraw`. A race without a winner gives false, the same
  // as an asker that has gone.
  return won && won->index() == 1;
}

// How the question ends away from the screen: the Terminal page's decision on `call`, the asker
// going away, or a stop taking it down (`withdraw` raised), which leaves it closed without an
// option, so that an asker that goes on hears it declined.
template <class T>
Outcome decided_elsewhere(const screen::SessionScreen& screen,
                          const std::optional<std::string>& call, base::OneShotSender<T>& reply,
                          screen::StopSignal* withdraw) {
  bool taken_down = false;  // written by the waiting task, which has ended when the wait returns
  const std::optional<bool> decision =
      screen::with_remote_link(screen, call, [&reply, withdraw, &taken_down] {
        taken_down = wait_asker_gone_or_withdrawn(reply, withdraw);
      });
  // A decision from the page settles the question. Only without one does `taken_down` count, and
  // it tells a raised `withdraw` from an asker that has left.
  if (decision) return {*decision ? Outcome::Kind::Allowed : Outcome::Kind::Refused, std::nullopt};
  if (taken_down) return {Outcome::Kind::Screen, std::nullopt};
  return {Outcome::Kind::Withdrawn, std::nullopt};
}

// Puts the question on the full screen and races the Terminal page and the asker's going away.
template <class T>
Outcome ask_full(const screen::SessionScreen& screen, Question question,
                 const std::optional<std::string>& call, base::OneShotSender<T>& reply,
                 screen::StopSignal* withdraw) {
  using Screen = std::optional<std::size_t>;
  using Elsewhere = Outcome;
  // Taken before the options move into the prompt, since the answer's range is checked against it
  // afterwards.
  const std::size_t count = question.options.size();
  std::optional<std::variant<Screen, Elsewhere>> won;
  try {
    won = screen::race<Screen, Elsewhere>(
        [&screen, &question, count]() -> Screen {
          auto [answer_tx, answer] = base::make_oneshot<std::optional<std::size_t>>();
          screen::ScreenPrompt::Choice choice{screen::PickerState::start(count, question.first),
                                              std::move(question.title),
                                              std::move(question.details),
                                              std::move(question.options),
                                              std::move(answer_tx),
                                              question.prompt_byte,
                                              /*of_turn=*/true};
          screen.send(screen::ScreenUpdate{
              screen::ScreenUpdate::Ask{screen::ScreenPrompt{std::move(choice)}}});
          auto got = answer.wait();
          // Three cases count as closed without an option: the answer's sender went away, the
          // person chose none, or the index lies past the list. The order of the tests matters, as
          // each one makes the next dereference valid.
          if (!got || !*got || **got >= count) return std::nullopt;
          return *got;
        },
        [&]() -> Elsewhere { return decided_elsewhere(screen, call, reply, withdraw); });
  } catch (const base::Cancelled&) {
    // The session itself is stopping: the question must not stay open on the screen.
    screen.send(screen::ScreenUpdate{screen::ScreenUpdate::Withdraw{}});
    throw;
  }
  if (!won) return {Outcome::Kind::Screen, std::nullopt};
  if (won->index() == 0) return {Outcome::Kind::Screen, std::get<0>(*won)};
  // The other side has won while the prompt is still up, so it is taken down here; an answer given
  // on the screen has returned above.
  screen.send(screen::ScreenUpdate{screen::ScreenUpdate::Withdraw{}});
  return std::get<1>(*won);
}

// Runs the inline chooser on a task of its own and races it like the full screen's question.
// When the other side wins, the chooser is told to give up and waited for; its answer is dropped.
template <class T>
Outcome ask_inline(const screen::SessionScreen& screen, Question question,
                   const std::optional<std::string>& call, base::OneShotSender<T>& reply,
                   screen::StopSignal* withdraw) {
  using Screen = std::optional<std::size_t>;
  using Elsewhere = Outcome;
  // The local share keeps the inline screen alive until the race is over.
  std::shared_ptr<screen::InlineScreen> inline_screen = screen.inline_screen();
  const std::size_t count = question.options.size();
  // Limited to the last option: with 2 options a `first` of 5 becomes 1. The empty list is handled
  // apart because `count - 1` would wrap round.
  const std::size_t first = count == 0 ? 0 : std::min(question.first, count - 1);
  screen::InlineChoice choice{std::move(question.title), std::move(question.details),
                              std::move(question.options), question.prompt_byte,
                              /*of_turn=*/true};
  auto won = screen::race<Screen, Elsewhere>(
      [&]() -> Screen {
        std::atomic<bool> give_up{false};
        // The chooser takes a flag and not a stop token, so a stop of this task is translated into
        // the flag. The callback is declared after `give_up` and thus destroyed before it, so it
        // cannot write to a flag that is gone.
        std::stop_callback on_stop(base::this_task::stop_token(), [&give_up] { give_up = true; });
        Screen got = inline_screen->choose(choice, first, give_up);
        // Checked before `got` is looked at, so a choice made at the moment of the stop is not
        // reported as an answer.
        if (base::this_task::stop_requested()) throw base::Cancelled{};
        if (got && *got >= count) return std::nullopt;
        return got;
      },
      [&]() -> Elsewhere { return decided_elsewhere(screen, call, reply, withdraw); });
  if (!won) return {Outcome::Kind::Screen, std::nullopt};
  if (won->index() == 0) return {Outcome::Kind::Screen, std::get<0>(*won)};
  return std::get<1>(*won);
}

template <class T>
Outcome put_question(const screen::SessionScreen& screen, Question question,
                     const std::optional<std::string>& call, base::OneShotSender<T>& reply,
                     screen::StopSignal* withdraw) {
  switch (screen.kind()) {
    case screen::SessionScreen::Kind::Full:
      return ask_full(screen, std::move(question), call, reply, withdraw);
    case screen::SessionScreen::Kind::Inline:
      return ask_inline(screen, std::move(question), call, reply, withdraw);
    case screen::SessionScreen::Kind::None:
      break;
  }
  // Without a screen nobody can answer here; the Terminal page, the asker's going away or
  // `withdraw` ends the question.
  return decided_elsewhere(screen, call, reply, withdraw);
}

// The typed follow-up after "No, tell ZORVI what to do instead"; answered on the screen only.
std::string typed_follow_up(const screen::SessionScreen& screen) {
  switch (screen.kind()) {
    case screen::SessionScreen::Kind::Full: {
      auto [answer_tx, answer] = base::make_oneshot<std::string>();
      screen.send(screen::ScreenUpdate{
          screen::ScreenUpdate::Ask{screen::ScreenPrompt{screen::ScreenPrompt::Question{
              StyledLine::single(kFollowUp, screen::kStrong), std::move(answer_tx),
              /*of_turn=*/true}}}});
      try {
        auto got = answer.wait();
        // A sender that goes away without an answer gives an empty text, which `declined` turns
        // into the denial without a reason.
        return got ? std::move(*got) : std::string();
      } catch (const base::Cancelled&) {
        // The prompt must not stay open when the waiting task is stopped, which is also what
        // happens when `withdraw` wins the race in ask_follow_up.
        screen.send(screen::ScreenUpdate{screen::ScreenUpdate::Withdraw{}});
        throw;
      }
    }
    case screen::SessionScreen::Kind::Inline: {
      std::optional<std::string> typed = screen.inline_screen()->read_turn_line(kFollowUp);
      // A stop took the question down: no answer, not an empty one.
      base::this_task::check_cancelled();
      // A line closed without input counts as an empty follow-up.
      return typed.value_or(std::string());
    }
    case screen::SessionScreen::Kind::None:
      break;
  }
  return {};
}

// The follow-up, taken down without an answer when `withdraw` is raised first.
std::string ask_follow_up(const screen::SessionScreen& screen, screen::StopSignal* withdraw) {
  if (withdraw == nullptr) return typed_follow_up(screen);
  // The typing runs as one side of a race, so that a raised `withdraw` can end it although the
  // person is still writing.
  auto won = screen::race<std::string, bool>([&screen] { return typed_follow_up(screen); },
                                             [withdraw] {
                                               withdraw->wait();
                                               return true;
                                             });
  if (won && won->index() == 0) return std::get<0>(std::move(*won));
  // The step remains declined; only what the person would have said is missing, so the asker gets
  // the denial without a reason.
  return {};
}

// Tells the Terminal page that its copy of a question is over when a stop takes the question
// down before it was settled (the asking task unwinds with base::Cancelled): it counts as refused.
class WithdrawnAnnouncement {
 public:
  WithdrawnAnnouncement(std::shared_ptr<screen::RemoteLinkPort> link,
                        const std::optional<std::string>& call)
      : link_(std::move(link)), call_(call) {}
  ~WithdrawnAnnouncement() {
    // Reached while still armed when the asking code unwinds before settled() was called. Without
    // a link or a call id the page has no copy, and nothing is sent.
    if (armed_ && link_ && call_) link_->answered(*call_, false);
  }
  WithdrawnAnnouncement(const WithdrawnAnnouncement&) = delete;
  WithdrawnAnnouncement& operator=(const WithdrawnAnnouncement&) = delete;
  // The question was settled: its own `answered` follows.
  void settled() { armed_ = false; }

 private:
  std::shared_ptr<screen::RemoteLinkPort> link_;
  // A reference, so the caller must declare its call id before this object; the id then outlives
  // it.
  const std::optional<std::string>& call_;
  bool armed_ = true;
};

// --- Approval --------------------------------------------------------------------------------

// The denial a declined step's asker gets, with what the person said instead (`reason`).
agent::ApprovalDecision declined(std::string_view reason) {
  // A reason of "use tabs" gives "The person declined this step and said: use tabs"; an empty one
  // or one of blanks alone gives kDeclinedBlank.
  return agent::ApprovalDecision{agent::ApprovalDecision::Deny{
      base::text::is_blank(reason) ? std::string(kDeclinedBlank)
                                   : std::string(kDeclinedSaid) + std::string(reason)}};
}

// What the mode guard makes of `call` in `mode`.
coding::GuardVerdict approval_verdict(const coding::ToolInvocation& call,
                                      platform::SessionMode mode,
                                      const coding::ToolboxContext* workspace) {
  // A missing workspace counts as not confined.
  return coding::guard_call(mode, call, workspace != nullptr && workspace->confined);
}

// Shows the step, lets the guard judge it, and asks the person only when the guard neither refuses
// nor allows. Every path that returns sends one reply; a cancelled question unwinds without one.
// `mode` is the caller's own and changes when the Terminal page asked for a switch or the person
// picks the second option.
void on_approval(const screen::SessionScreen& screen, platform::SessionMode& mode,
                 const coding::ToolboxContext* workspace, coding::RunEvent::Approval event,
                 screen::StopSignal* withdraw) {
  // The arguments leave the event here, so the code below must read them from `call`.
  const coding::ToolInvocation call{event.tool, std::move(event.arguments)};
  const coding::ToolCallLabel label = coding::tool_call_label(call);

  // Shown before the guard is asked, so that steps it refuses or allows by itself appear too.
  screen.show_step(event.subagent, label.label, label.argument, "");
  if (workspace != nullptr) {
    // The change is shown ahead of the question, so the person can see what a yes would do. A call
    // without a preview just skips it.
    if (auto preview = coding::edit_preview(*workspace, call)) {
      screen.show_diff(event.subagent, preview->first_line, preview->old_lines, preview->new_lines);
    }
  }
  if (screen.remote()) {
    // A switch requested on the Terminal page has to be applied before the guard runs, so that it
    // already counts for this step.
    if (auto asked = screen.take_mode_request()) {
      mode = *asked;
      screen.switch_mode(mode);
    }
  }

  const coding::GuardVerdict verdict = approval_verdict(call, mode, workspace);
  // The two sides hear different things: the person sees the short plan note, and the asker gets
  // the guard's own text as the reason.
  if (const auto* refuse = std::get_if<coding::GuardVerdict::Refuse>(&verdict.value)) {
    screen.note(event.subagent, kPlanNote);
    event.reply.send(agent::ApprovalDecision{agent::ApprovalDecision::Deny{refuse->text}});
    return;
  }
  if (verdict.is<coding::GuardVerdict::Allow>()) {
    event.reply.send(agent::ApprovalDecision{agent::ApprovalDecision::Allow{}});
    return;
  }

  const bool command = coding::call_kind(call.name) == coding::CallKind::Command;
  // Fills the second option: a command gives "Yes, and stop asking about commands: switch to
  // Auto", and any other kind of call says "edits".
  const std::string_view word = command ? "commands" : "edits";
  Question question{
      StyledLine::single(command ? "Run this command?" : "Allow this edit?", screen::kWorking),
      {StyledLine::single(screen::step_label(label.label), screen::kStrong)
           .push(base::text::first_line(label.argument), screen::kPlain)},
      {"Yes", fmt::format("Yes, and stop asking about {}: switch to Auto", word),
       "No, tell ZORVI what to do instead"},
      0,
      kApprovalPromptByte};

  // One share is held for the whole question, so that `ask` and `answered` go to the same port.
  std::shared_ptr<screen::RemoteLinkPort> link = screen.remote();
  std::optional<std::string> call_id;
  if (link) call_id = link->ask(question.title.text(), label.label, label.argument);
  // Made once the page has its copy and before the wait starts, so a cancel during the question or
  // the follow-up is announced to the page.
  WithdrawnAnnouncement withdrawn(link, call_id);

  const Outcome outcome = put_question(screen, std::move(question), call_id, event.reply, withdraw);

  enum class Verdict { Allow, AllowSwitchAuto, Decline, Withdrawn };
  // Declining is the starting value, so the branches below that set no verdict deny the step: a
  // closed question, the third option and a refusal in the browser.
  Verdict verdict_now = Verdict::Decline;
  std::string reason;
  switch (outcome.kind) {
    case Outcome::Kind::Screen:
      if (!outcome.index) {
        // Nobody is asked for a follow-up when the question was closed; the asker is given this
        // fixed reason in its place.
        reason = kStoppedStep;
      } else if (*outcome.index == 0) {
        verdict_now = Verdict::Allow;
      } else if (*outcome.index == 1) {
        verdict_now = Verdict::AllowSwitchAuto;
      } else {
        // Only index 2 arrives here, because the askers drop an index outside the three options.
        // The page's copy is still unsettled while the person types.
        reason = ask_follow_up(screen, withdraw);
      }
      break;
    case Outcome::Kind::Allowed:
      screen.note(std::nullopt, kAllowedInBrowser);
      verdict_now = Verdict::Allow;
      break;
    case Outcome::Kind::Refused:
      // `reason` stays empty on this path, so the asker is told to stop and ask what is wanted.
      screen.note(std::nullopt, kRefusedInBrowser);
      break;
    case Outcome::Kind::Withdrawn:
      verdict_now = Verdict::Withdrawn;
      break;
  }

  // Disarmed just before `answered`, so that the page hears one end of the question and not two.
  withdrawn.settled();
  if (link && call_id) {
    link->answered(*call_id,
                   verdict_now == Verdict::Allow || verdict_now == Verdict::AllowSwitchAuto);
  }

  agent::ApprovalDecision decision{agent::ApprovalDecision::Allow{}};
  switch (verdict_now) {
    case Verdict::Allow:
      break;
    case Verdict::AllowSwitchAuto:
      // This writes the caller's mode, so later events are judged under Auto as well. The step
      // itself goes ahead because `decision` starts as Allow.
      mode = platform::SessionMode::Auto;
      screen.switch_mode(mode);
      break;
    case Verdict::Decline:
      screen.note(event.subagent, kDeclinedNote);
      decision = declined(reason);
      break;
    case Verdict::Withdrawn:
      // The note tells the person why the question vanished: a subagent's event names the
      // subagent, any other the run.
      screen.note(std::nullopt, event.subagent ? kWithdrawnSubagent : kWithdrawnRun);
      decision.value = agent::ApprovalDecision::Deny{std::string(kWithdrawnReply)};
      break;
  }
  event.reply.send(std::move(decision));  // dropped when the asker has gone
}

// --- Proposal --------------------------------------------------------------------------------

void on_proposal(const screen::SessionScreen& screen, coding::RunEvent::Proposal event,
                 screen::StopSignal* withdraw) {
  // The question goes to the screen with one line per detail, while the page takes a single text,
  // built below.
  Question question{StyledLine::single(event.question, screen::kStrong),
                    {},
                    {"Yes, save it", "No"},
                    1,
                    kProposalPromptByte};
  std::string joined;
  for (const std::string& detail : event.details) {
    question.details.push_back(StyledLine::single(detail, screen::kPlain));
    // The separator goes only between details: "a" and "b" become "a · b", and a lone "a" stays as
    // it is.
    if (!joined.empty()) joined += " · ";
    joined += detail;
  }

  std::shared_ptr<screen::RemoteLinkPort> link = screen.remote();
  std::optional<std::string> call_id;
  if (link) call_id = link->ask(event.question, event.label, joined);
  WithdrawnAnnouncement withdrawn(link, call_id);

  const Outcome outcome = put_question(screen, std::move(question), call_id, event.reply, withdraw);
  // Only a chosen option 0 or the page's consent is a yes. An empty index does not equal 0, so a
  // closed or withdrawn question counts as no.
  const bool yes = (outcome.kind == Outcome::Kind::Screen && outcome.index == 0) ||
                   outcome.kind == Outcome::Kind::Allowed;
  // Same order as for approvals: disarm first, then report the real answer to the page.
  withdrawn.settled();
  if (link && call_id) link->answered(*call_id, yes);
  event.reply.send(yes);
}

// --- Displays --------------------------------------------------------------------------------

void on_step_result(const screen::SessionScreen& screen, coding::RunEvent::StepResult event) {
  // A failure and the output of `run` are handed over whole; the other results shrink to a
  // one-line note.
  if (event.failed || event.tool == "run") {
    screen.show_result(event.subagent, event.output, event.failed);
    return;
  }
  std::string text;
  if (event.tool == "search" || event.tool == "list_files") {
    // `found_nothing` goes before the count, so that any text in the output of a search without
    // hits is not counted as one.
    text = fmt::format("✓ {} found", event.found_nothing ? 0 : line_count(event.output));
  } else if (event.tool == "read_file") {
    text = fmt::format("✓ {} lines", line_count(event.output));
  } else {
    // An output of "saved\nmore" gives "✓ saved", and an empty one gives "✓ done".
    text = fmt::format("✓ {}", event.output.empty() ? std::string_view("done")
                                                    : base::text::first_line(event.output));
  }
  screen.note(event.subagent, text);
}

// Stores the new plan first and then draws from the checklist, not from the event, whose goal and
// items have been moved away. The plan as it was before is handed to the screen along with the new
// one.
void on_checklist(const screen::SessionScreen& screen, bar::RunChecklist& checklist,
                  coding::RunEvent::Checklist event) {
  // An event without a subagent carries the run's own plan; the others update the entry of their
  // sub-run.
  if (!event.subagent) {
    const std::vector<agent::PlanItem> previous =
        checklist.set_plan(std::move(event.goal), std::move(event.items));
    screen.show_checklist(checklist.goal(), checklist.items(), previous);
    return;
  }
  const agent::DelegationContext& context = *event.subagent;
  const std::string id = context.id.to_string();
  const std::vector<agent::PlanItem> previous =
      checklist.apply(bar::SubRunReport{context.id, context.parent, std::nullopt},
                      std::move(event.goal), std::move(event.items));
  std::vector<agent::PlanItem> items;
  std::uint8_t outcome = 2;  // still running
  // Without an entry for this id the screen gets an empty list that counts as still running.
  if (const bar::SubRunChecklist* entry = checklist.sub_run(id)) {
    items = entry->items;
    // `finished` is an optional flag: empty leaves 2, true gives 1 and false gives 0.
    if (entry->finished) outcome = *entry->finished ? 1 : 0;
  }
  screen.show_subagent_plan(id, context.label, items, previous, outcome);
}

}  // namespace

// Hands the event to the handler for its kind. An approval or a proposal that needs an answer
// blocks the caller until it is settled, while displays return after drawing. `mode` and
// `checklist` belong to the caller and keep their changes from one event to the next.
void on_run_event(const screen::SessionScreen& screen, platform::SessionMode& mode,
                  const coding::SharedToolboxContext& workspace, bar::RunChecklist& checklist,
                  coding::RunEvent event, screen::StopSignal* withdraw) {
  // The value is moved on because the handlers take the reply's sender over with it. The chain of
  // branches has no final else, so a kind of event without its own branch passes without effect.
  std::visit(
      [&](auto&& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, coding::RunEvent::Approval>) {
          on_approval(screen, mode, workspace.get(), std::move(value), withdraw);
        } else if constexpr (std::is_same_v<V, coding::RunEvent::Proposal>) {
          on_proposal(screen, std::move(value), withdraw);
        } else if constexpr (std::is_same_v<V, coding::RunEvent::StepResult>) {
          on_step_result(screen, std::move(value));
        } else if constexpr (std::is_same_v<V, coding::RunEvent::Checklist>) {
          on_checklist(screen, checklist, std::move(value));
        } else if constexpr (std::is_same_v<V, coding::RunEvent::Answer>) {
          screen.mirror_answer(value.subagent, value.text);
        } else if constexpr (std::is_same_v<V, coding::RunEvent::BarChange>) {
          screen.show_bar_change(value.change);
        }
      },
      std::move(event.value));
}

// Gives an asker its answer without any screen: an approval is denied with the stopped-step
// reason, and a proposal gets a no. The other kinds carry no reply in the branches here and are
// just dropped.
void decline_unshown(coding::RunEvent event) {
  if (auto* approval = std::get_if<coding::RunEvent::Approval>(&event.value)) {
    approval->reply.send(declined(kStoppedStep));  // dropped when the asker has gone
  } else if (auto* proposal = std::get_if<coding::RunEvent::Proposal>(&event.value)) {
    proposal->reply.send(false);
  }
}

bool asks_person(const coding::RunEvent& event, platform::SessionMode mode,
                 const coding::SharedToolboxContext& workspace) {
  // A proposal is a question in every mode, so the guard is not consulted.
  if (std::holds_alternative<coding::RunEvent::Proposal>(event.value)) return true;
  const auto* approval = std::get_if<coding::RunEvent::Approval>(&event.value);
  if (approval == nullptr) return false;
  // Tool and arguments are copied, because the caller still needs the event whole to hold it or
  // pass it on.
  const coding::ToolInvocation call{approval->tool, approval->arguments};
  // Refuse and Allow are both settled by on_approval without the person, so only Ask counts.
  return approval_verdict(call, mode, workspace.get()).is<coding::GuardVerdict::Ask>();
}

}  // namespace zorvi::session
