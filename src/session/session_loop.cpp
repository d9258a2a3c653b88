#include "session/session_loop.h"

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "agent/agent.h"
#include "agent/approval/approval.h"
#include "agent/subagents.h"
#include "agent/trace/traced_provider.h"
#include "bar/budget_line.h"
#include "base/sync/channel.h"
#include "base/sync/task.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "base/uuid.h"
#include "coding/media_request.h"
#include "coding/mode_guard.h"
#include "coding/platform_tools.h"
#include "coding/repeat_tool.h"
#include "coding/terminal_gate.h"
#include "coding/toolbox.h"
#include "model/serving_provider.h"
#include "screen/session_screen.h"
#include "session/history_sync.h"
#include "session/idle_events.h"
#include "session/interruptible.h"
#include "session/run_events.h"
#include "session/turn_span.h"

namespace zorvi::session {

namespace {

using coding::RunEvent;

// How a turn ended.
struct TurnEnd {
  enum class Kind : std::uint8_t { Answer, Failed, Crashed };
  Kind kind = Kind::Answer;
  std::string text;  // the answer, or the failure's text
};

struct EventWake {
  RunEvent event;
};
struct TurnWake {
  TurnEnd end;
};
struct StopWake {
  screen::StopRequest request;
};
struct HandledWake {};

using Wake = std::variant<EventWake, TurnWake, StopWake, HandledWake>;

std::shared_ptr<model::ModelProvider> serving_provider(const SessionState& state,
                                                       const std::string& run_id) {
  std::string server = state.context != nullptr ? state.context->server : std::string();
  while (!server.empty() && server.back() == '/') server.pop_back();
  const std::string token = state.context != nullptr ? state.context->token : std::string();
  // Read from the environment now: settings changed since the last turn take effect.
  return model::ServingProvider::from_env(std::move(server), state.model, run_id, token);
}

std::string system_prompt_for_turn(const SessionState& state, const LoopParts& parts) {
  if (parts.bar.context_block) {
    if (std::optional<std::string> block = parts.bar.context_block()) {
      return state.system_prompt + "\n\n" + *block;
    }
  }
  return state.system_prompt;
}

void record(SessionState& state, const std::string& run_id, model::ChatMessage message) {
  if (state.journal) run_journal::append(*state.journal, run_id, message, *state.view);
  state.conversation.push_back(std::move(message));
}

// Chooses the run of the turn: a run the Terminal page resumed for exactly this request, else the
// session's own run.
std::string choose_turn_run(SessionState& state, const std::string& request) {
  std::string run_id;
  if (std::optional<std::string> resumed = state.view->take_pending_run(request)) {
    run_id = std::move(*resumed);
    if (run_id != state.run_id && state.journal) {
      std::vector<model::ChatMessage> loaded = run_journal::load(*state.journal, run_id);
      if (!loaded.empty()) {
        state.conversation = std::move(loaded);
        state.conversation_runs.clear();
      }
    }
  } else {
    ++state.own_turns;
    run_id = state.run_id;
  }
  if (std::find(state.conversation_runs.begin(), state.conversation_runs.end(), run_id) ==
      state.conversation_runs.end()) {
    state.conversation_runs.push_back(run_id);
  }
  return run_id;
}

// Settles one event on a task of its own, so that a stop can withdraw its question: by stopping
// the task, or by raising `withdraw` (none: only the former). Its wake is sent however it ends:
// the next handler starts only once the wake is taken, so a handler whose failure path throws
// too (its problem line cannot be shown) must not hold back every later one.
base::Task handle_on_task(RunEvent event, SessionState& state, bar::RunChecklist& checklist,
                          base::Sender<Wake> inbox, screen::StopSignal* withdraw) {
  return base::Task("zorvi-event", [&state, &checklist, event = std::move(event),
                                    inbox = std::move(inbox), withdraw]() mutable {
    struct WakeWhenHandled {
      base::Sender<Wake>& inbox;
      ~WakeWhenHandled() { (void)inbox.try_send(Wake{HandledWake{}}); }
    } const wake{inbox};
    try {
      state.view->on_run_event(std::move(event), state.mode, state.workspace, checklist, withdraw);
    } catch (const base::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      state.view->problem(error.what());
    }
  });
}

// Whether `event` was reported by what this turn started: its own run (no sub-agent named) or a
// sub-agent started during it. Background sub-agents of earlier turns report through the same
// channel. Proposals name no asker and come from the turn's own tools.
bool of_this_turn(const RunEvent& event, const agent::subagents::TurnGroup& group) {
  auto ours = [&group](const std::optional<std::string>& subagent) {
    return !subagent || group.contains(*subagent);
  };
  return std::visit(
      [&](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, RunEvent::Approval> ||
                      std::is_same_v<V, RunEvent::StepResult>) {
          return ours(value.subagent);
        } else if constexpr (std::is_same_v<V, RunEvent::Checklist>) {
          return !value.subagent || group.contains(value.subagent->id.to_string());
        } else if constexpr (std::is_same_v<V, RunEvent::Answer>) {
          return group.contains(value.subagent);
        } else {
          return true;
        }
      },
      event.value);
}

// After a stop: queued bar changes are still drawn; the stopped turn's other events are dropped
// unanswered (their askers have gone or are going). A stop declines every question waiting to be
// shown, whichever run asked it: other runs (background sub-agents of earlier turns) hear theirs
// declined and go on, so that no key pressed later answers it. Their other events go back on the
// session's channel, where the wait for the next request or the next turn takes them up.
// `turn` is what the stopped turn started; none when the stop came before a turn began, so that
// nothing queued is a stopped turn's and every asker, whichever, hears its question declined.
void settle_queued_after_stop(SessionState& state, std::deque<RunEvent>& queued,
                              const agent::subagents::TurnGroup* turn) {
  while (auto event = state.event_receiver.try_recv()) queued.push_back(std::move(*event));
  std::vector<RunEvent> kept;
  for (RunEvent& event : queued) {
    if (auto* change = std::get_if<RunEvent::BarChange>(&event.value)) {
      state.view->show_bar_change(change->change);
    } else if (turn != nullptr && of_this_turn(event, *turn)) {
      continue;
    } else if (asks_person(event, state.mode, state.workspace)) {
      decline_unshown(std::move(event));
    } else {
      kept.push_back(std::move(event));
    }
  }
  queued.clear();
  for (RunEvent& event : kept) (void)state.events.try_send(std::move(event));
}

// Runs one turn and waits on it, its events and `stop` (made from `entered`, the request's mark:
// a Ctrl-C before its Enter, or a Terminal page's stop raised while no request was being
// answered, does not count). How it ended; none: stopped.
std::optional<TurnEnd> run_turn(SessionState& state, const screen::CtrlCMark& entered,
                                std::unique_ptr<TurnStop>& stop,
                                std::shared_ptr<agent::Agent> agent, std::string request,
                                std::string system_prompt, TurnInfo info,
                                bar::RunChecklist& checklist) {
  const std::string run_id = info.conversation_id;
  auto [inbox_tx, inbox] = base::make_channel<Wake>();
  // Raised by a stop: takes down a question that another run asked (see below).
  screen::StopSignal withdrawal;

  agent::subagents::TurnGroup group;
  auto gate = std::make_shared<coding::TerminalGate>(state.events);
  std::vector<model::ChatMessage> history;
  history.reserve(state.conversation.size() + 1);
  history.push_back(model::ChatMessage::system(std::move(system_prompt)));
  history.insert(history.end(), state.conversation.begin(), state.conversation.end());

  base::Task turn("zorvi-turn", [agent, gate, group, history = std::move(history), request,
                                 info = std::move(info), tx = inbox_tx]() mutable {
    TurnEnd end;
    try {
      TurnSpan span(info, request);
      // The gate and the governed mark together: a call that somehow misses the gate halts.
      agent::approval::GovernedScope governed(gate);
      auto in_group = group.scope();
      agent::RunInput input;
      input.history = std::move(history);
      auto result = span.run([&] { return agent->run(request, input); });
      span.finish(result);
      if (result) {
        end.text = std::move(result->answer);
      } else {
        end.kind = TurnEnd::Kind::Failed;
        end.text = result.error().message();
      }
    } catch (const base::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      end.kind = TurnEnd::Kind::Crashed;
      end.text = error.what();
    }
    (void)tx.try_send(Wake{TurnWake{std::move(end)}});
  });

  base::Task forward("zorvi-events", [&receiver = state.event_receiver, tx = inbox_tx]() mutable {
    while (true) {
      auto event = receiver.recv();
      if (!event) return;  // closed
      (void)tx.try_send(Wake{EventWake{std::move(*event)}});
    }
  });
  auto watch = [tx = inbox_tx](TurnStop& next) {
    return base::Task("zorvi-stop",
                      [&next, tx]() mutable { (void)tx.try_send(Wake{StopWake{next.wait()}}); });
  };
  base::Task watch_stop = watch(*stop);

  std::deque<RunEvent> queued;
  std::optional<TurnEnd> end;
  base::Task handling;
  bool handling_own = false;  // the event being handled was reported by what this turn started
  // From a handler's start until its HandledWake is taken. The next handler waits for that wake,
  // not for the task to end: a handler that ended with its wake still in the inbox would
  // otherwise let the next one start, and that wake would then join the next one, a question
  // waiting for its answer, with the loop blocked and a stop never taken.
  bool handler_out = false;
  bool stopped = false;
  screen::StopRequest stop_request;
  while (!end && !stopped) {
    if (!handler_out && !queued.empty()) {
      handling_own = of_this_turn(queued.front(), group);
      handling = handle_on_task(std::move(queued.front()), state, checklist, inbox_tx, &withdrawal);
      handler_out = true;
      queued.pop_front();
      continue;
    }
    std::shared_ptr<void> busy;
    if (!handler_out) busy = state.view->show_busy();
    // The four tasks (turn, events, stop, handler) post into this one inbox, and what arrived
    // first is taken first: where several are ready at once, arrival order decides. So an event
    // the turn sent before it ended is shown before its end, and a stop that arrives while events
    // wait in `queued` wins over them (they are dropped, or kept when another run sent them).
    auto wake = inbox.recv();
    busy.reset();
    if (!wake) break;  // cannot happen while the loop holds a sender
    std::visit(
        [&](auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, EventWake>) {
            queued.push_back(std::move(w.event));
          } else if constexpr (std::is_same_v<W, TurnWake>) {
            end = std::move(w.end);
          } else if constexpr (std::is_same_v<W, StopWake>) {
            // A pause or end of another run is not for this turn: watch for the next stop.
            if (w.request.kind != screen::StopRequest::Kind::Stop && w.request.run != run_id) {
              watch_stop.join();
              stop = state.view->turn_stop(entered);
              watch_stop = watch(*stop);
              return;
            }
            stopped = true;
            stop_request = std::move(w.request);
          } else {
            handling.join();
            handler_out = false;
          }
        },
        *wake);
  }

  if (stopped) {
    // A stop takes down whatever question is open, and stops only what this turn started. The
    // turn's gate hears of the stop first, so that every request of this turn ends as withdrawn
    // and its asker unwinds as stopped, never as halted by a session that ended. The question of
    // this turn goes with it: its reply is dropped with the event; the handler is stopped before
    // the asker, so that it cannot read the withdrawn question as a "no" nor its asker's going as
    // a run that stopped by itself. A question of another run (a background sub-agent of an
    // earlier turn) is answered as declined, and that run goes on; its handler ends at once
    // (joined below).
    gate->withdraw();
    if (handling_own) {
      const bool asking = handling.running();
      handling.cancel();
      if (asking) state.view->withdraw_question();
    } else {
      withdrawal.raise();
    }
    turn.cancel();
    group.stop_all();
    forward.cancel();
    watch_stop.cancel();
    while (auto wake = inbox.try_recv()) {
      if (auto* e = std::get_if<EventWake>(&*wake)) queued.push_back(std::move(e->event));
    }
    settle_queued_after_stop(state, queued, &group);
    switch (stop_request.kind) {
      case screen::StopRequest::Kind::Stop:
        // Closed without its finish mark: the bar hears the run was cut short.
        state.view->problem(kStopped);
        break;
      case screen::StopRequest::Kind::Pause:
        state.view->note(kPaused);
        checklist.close();
        break;
      case screen::StopRequest::Kind::End:
        state.view->note(kEndedFromBar);
        checklist.close();
        break;
    }
    handling.join();
    return std::nullopt;
  }

  // The turn ended: what it reported before its end is shown first, in order.
  watch_stop.cancel();
  forward.cancel();
  handling.join();
  while (auto wake = inbox.try_recv()) {
    if (auto* e = std::get_if<EventWake>(&*wake)) queued.push_back(std::move(e->event));
  }
  while (auto event = state.event_receiver.try_recv()) queued.push_back(std::move(*event));
  for (RunEvent& event : queued) {
    base::Task last =
        handle_on_task(std::move(event), state, checklist, base::Sender<Wake>(), nullptr);
    last.join();
  }
  if (!checklist.items().empty()) state.view->show_checklist(checklist.goal(), checklist.items());
  if (end && end->kind == TurnEnd::Kind::Answer) checklist.close();
  return end;
}

// The budget fetched again on a task of its own, its text set in the status line when it comes:
// the status line shows the last figure until then, however long the platform takes. One at a
// time: a refresh started while another is under way replaces it; dropping this stops the last.
class BudgetRefresh {
 public:
  void start(SessionState& state) {
    // The one under way is stopped (cut where it waits) before the next begins, so that the two
    // never set the status line at once and an older figure never comes after a newer one.
    task_ = base::Task();
    if (state.client == nullptr) return;
    task_ = base::Task("zorvi-budget",
                       [&state] { state.view->set_budget(bar::fetch_budget_text(*state.client)); });
  }

 private:
  base::Task task_;
};

// What follows every request that was kept, whether it was answered, failed or was stopped (in its
// turn or on its way there): nothing between its end and the next prompt waits on the platform.
// The agents card is drawn from what the bar already holds; the budget comes in the background.
void refresh_after_request(SessionState& state, const LoopParts& parts, BudgetRefresh& budget) {
  if (parts.bar.refresh_if_any) parts.bar.refresh_if_any();
  budget.start(state);
}

// Steps 4 to 6 of one request that is not a command. False when the request was dropped (the
// turn's agent could not be built); true when it was kept, however it ended.
bool answer_request(SessionState& state, const LoopParts& parts,
                    const screen::EnteredLine& entered) {
  // From the request's Enter until its turn ends, Ctrl-C is this request's stop: however soon
  // after the Enter it came (its mark tells where the Enter stands among the Ctrl-C the screen
  // counted), while media are read and the history is checked, and during the turn. Nothing after
  // the turn waits: a Ctrl-C that comes once it has ended is not this request's. A request from
  // the Terminal page starts where the session took it. On the inline screen Ctrl-C comes as
  // SIGINT all that time; the screen's one interrupt watch keeps it from ending the program
  // whichever stops live, so each stop here only says from where it counts. Around the turn only
  // Ctrl-C is watched; the Terminal page's controls stay with the link, for the turn's stop or for
  // the request wait.
  const std::string_view typed = entered.text;
  std::unique_ptr<TurnStop> interrupt = state.view->interrupt_stop(entered.mark);
  std::string request(typed);
  bool prepared = true;
  if (state.client != nullptr) {
    prepared = unless_interrupted(*interrupt, [&state, &request, typed] {
      std::string read = coding::read_attached_media(
          typed, state.folder, *state.client,
          [&state](const std::string& line) { state.view->problem(line); });
      request = std::move(read);
      if (state.journal) {
        run_journal::apply_portal_deletions(*state.journal, *state.client, *state.view);
      }
    });
  }
  const std::string run_id = choose_turn_run(state, request);
  // The turn's stop: a Ctrl-C since the Enter, a Terminal page's stop from here on (one raised
  // before does not count). A Ctrl-C that came since the work above ended is still this
  // request's.
  std::unique_ptr<TurnStop> stop = state.view->turn_stop(entered.mark);
  if (!prepared || interrupt->requested()) {
    // Stopped before the turn began: the request is kept as a stopped turn's is, and the
    // questions waiting for the turn are declined as at any stop (no turn asked any of them).
    std::deque<RunEvent> queued;
    settle_queued_after_stop(state, queued, nullptr);
    state.view->problem(kStopped);
    record(state, run_id, model::ChatMessage::user(request));
    stop.reset();  // the Terminal page's controls go back to the request wait
    return true;
  }

  std::shared_ptr<model::ModelProvider> provider =
      parts.provider ? parts.provider(state, run_id) : serving_provider(state, run_id);
  const std::string turn_id = base::new_uuid_string();
  if (state.audit_sink) state.audit_sink->set_run_key(turn_id);
  auto agent = build_turn_agent(state, std::move(provider), turn_id, run_id);
  if (!agent) {
    state.view->problem(fmt::format("ZORVI could not start: {}", agent.error().message()));
    return false;
  }

  const bool began_in_plan = state.mode == platform::SessionMode::Plan;
  if (parts.bar.set_running) parts.bar.set_running(true);
  std::optional<bar::RunChecklist> checklist;
  const std::uint32_t turn = std::max<std::uint32_t>(state.own_turns, 1);
  if (parts.bar.start_checklist) {
    checklist.emplace(parts.bar.start_checklist(run_id, turn));
  } else {
    checklist.emplace(run_id, turn, std::nullopt, base::make_channel<bar::PlanUpdate>().first);
  }
  TurnInfo info{"zorvi", turn_id, run_id, state.user_id};
  interrupt.reset();
  const std::optional<TurnEnd> end =
      run_turn(state, entered.mark, stop, std::move(*agent), request,
               system_prompt_for_turn(state, parts), std::move(info), *checklist);
  stop.reset();  // the Terminal page's controls go back to the request wait
  if (end) {
    if (end->kind == TurnEnd::Kind::Crashed) {
      state.view->problem(fmt::format("ZORVI stopped unexpectedly: {}", end->text));
    } else if (end->kind == TurnEnd::Kind::Failed) {
      state.view->problem(fmt::format("ZORVI stopped: {}", end->text));
    }
  }
  if (state.authorship) {
    if (std::optional<std::string> note = state.authorship->notes()->take())
      state.view->note(*note);
  }
  if (parts.bar.set_running) parts.bar.set_running(false);

  // The answer stands above anything the journal has to say about keeping it.
  const bool answered = end && end->kind == TurnEnd::Kind::Answer;
  if (answered) state.view->show_answer(end->text);
  record(state, run_id, model::ChatMessage::user(request));
  if (answered) {
    record(state, run_id, model::ChatMessage::assistant(end->text));
    if (began_in_plan && state.mode == platform::SessionMode::Plan) state.view->note(kPlanReady);
  }
  return true;
}

// The request wait, raced against the idle limit when there is one. Ends the session with none.
std::optional<screen::EnteredLine> wait_for_request(SessionState& state, const LoopParts& parts) {
  std::optional<screen::RunningTask> task;
  if (parts.bar.running_task) task = parts.bar.running_task();
  if (!state.idle_limit) return state.view->next_request(task);
  auto [tx, rx] = base::make_channel<std::optional<screen::EnteredLine>>();
  base::Task waiting("zorvi-request", [&state, &task, tx = std::move(tx)]() mutable {
    (void)tx.try_send(state.view->next_request(task));
  });
  auto got = rx.recv_for(parts.idle_wait.value_or(*state.idle_limit));
  if (got) return std::move(*got);
  waiting.cancel();
  if (auto late = rx.try_recv()) return std::move(*late);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*state.idle_limit).count();
  state.view->note(fmt::format(fmt::runtime(kIdleEnd), minutes));
  return std::nullopt;
}

}  // namespace

agent::AgentResult<std::shared_ptr<agent::Agent>> build_turn_agent(
    const SessionState& state, std::shared_ptr<model::ModelProvider> provider,
    const std::string& turn_id, const std::string& run_id) {
  if (!provider) return std::move(state.coding_config.build(nullptr, false)).build();
  auto traced = std::make_shared<agent::TracedProvider>(std::move(provider), state.model);
  const bool stable_instructions = state.context != nullptr && state.context->placed &&
                                   state.context->placed->stable_instructions;
  agent::AgentBuilder builder = state.coding_config.build(std::move(traced), stable_instructions)
                                    .config(state.agent_settings)
                                    .id(turn_id)
                                    .name("zorvi")
                                    .background(state.background);
  std::shared_ptr<coding::AuthorshipHook> authorship;
  if (state.authorship) {
    authorship = std::make_shared<coding::AuthorshipContext>(
        state.model, run_id, state.authorship->target(), state.authorship->notes());
  }
  for (auto& tool : coding::build_toolbox(state.workspace, state.events, std::move(authorship))) {
    builder = std::move(builder).tool(std::move(tool));
  }
  const std::string server = state.context != nullptr ? state.context->server : std::string();
  const std::string token = state.context != nullptr ? state.context->token : std::string();
  if (state.repeat) {
    builder =
        std::move(builder).tool(std::make_shared<coding::RepeatTool>(state.repeat, state.events));
  }
  builder =
      std::move(builder).tool(std::make_shared<coding::PromoteSubagentTool>(server, token, run_id));
  if (state.workspace && state.workspace->confined) {
    builder = std::move(builder).tool(
        std::make_shared<coding::AccessTool>(server, token, state.folder, state.events));
  }
  return std::move(builder).build();
}

platform::ClientResult<void> run_loop(SessionState& state, const LoopParts& parts) {
  BudgetRefresh budget;
  bool closed_remotely = false;
  while (true) {
    if (state.view->was_closed_remotely(state.run_id)) {
      closed_remotely = true;
      break;
    }
    if (std::optional<platform::SessionMode> mode = state.view->take_mode_request()) {
      state.mode = *mode;
      state.view->switch_mode(*mode);
    }
    std::optional<screen::EnteredLine> entered;
    if (state.pending_request) {
      entered = std::move(state.pending_request);
      state.pending_request.reset();
    } else {
      // Background sub-agents go on reporting while the session waits.
      const IdleEvents idle(state);
      entered = wait_for_request(state, parts);
    }
    if (!entered) break;

    entered->text = std::string(base::text::trim(entered->text));
    const CommandOutcome outcome = run_command(*entered, state, parts);
    if (outcome == CommandOutcome::EndSession) break;
    if (outcome == CommandOutcome::Done) continue;
    if (answer_request(state, parts, *entered)) refresh_after_request(state, parts, budget);
  }
  // However the session ends, a line the person saw as sent and that never ran is said to be
  // stopped, before the session's last word.
  state.view->drop_kept_lines();
  if (closed_remotely) state.view->note(kClosedRemotely);
  return {};
}

}  // namespace zorvi::session
