#include "session/session_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/audit/audit_sink.h"
#include "agent/tools/task_tool.h"
#include "agent/trace/trace_text.h"
#include "base/log/capture.h"
#include "base/sync/notify.h"
#include "base/text/white_space.h"
#include "base/uuid.h"
#include "session/agent_settings.h"
#include "session/test_view.h"
#include "session/turn_span.h"
#include "testkit/fake_platform.h"
#include "testkit/held_answer.h"
#include "testkit/recording_audit_sink.h"
#include "testkit/scripted_provider.h"
#include "testkit/temp_home.h"

namespace zorvi::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedView;

// The direct-answer probe that comes before the tool loop.
bool is_probe(const model::ModelRequest& request) {
  return !request.messages.empty() &&
         request.messages.front().content.find("reply with the single word") != std::string::npos;
}

bool saw_observation(const model::ModelRequest& request) {
  for (const auto& message : request.messages) {
    if (message.role == model::ChatRole::System) continue;
    if (message.content.find("Observation") != std::string::npos) return true;
  }
  return false;
}

// A session over a temporary project folder whose turns ask a scripted model: it calls `action`
// (a ReAct action text) until it has seen an observation, then answers `answer`.
struct LoopFixture {
  testkit::TempHome home;
  fs::path project;
  fs::path runs;
  ScriptedView::Shown shown;
  ScriptedView* view = nullptr;
  SessionState state;
  LoopParts parts;
  std::string action;
  std::string answer = "All done.";
  std::vector<std::shared_ptr<testkit::ScriptedProvider>> providers;

  LoopFixture() {
    project = fs::temp_directory_path() / ("zorvi-loop-" + base::new_uuid_string());
    runs = project.string() + "-runs";
    fs::create_directories(project);
    std::ofstream(project / "notes.txt") << "hello\n";
    auto scripted = std::make_unique<ScriptedView>(shown);
    view = scripted.get();
    state.view = std::move(scripted);
    state.folder = project;
    state.model = "coder";
    state.coding_config = agent::CodingAgentConfig{};
    state.coding_config.goal_checklist = false;
    state.agent_settings = session_agent_settings(state.coding_config, 0);
    state.system_prompt = "You help.";
    state.workspace = std::make_shared<const coding::ToolboxContext>(
        coding::ToolboxContext{project, /*confined=*/false});
    auto [sender, receiver] = base::make_channel<coding::RunEvent>();
    state.events = std::move(sender);
    state.event_receiver = std::move(receiver);
    state.journal = std::make_shared<RunJournal>(runs);
    state.background = std::make_shared<agent::BackgroundRegistry>();
    state.run_id = "run-1";
    state.conversation_runs.push_back(state.run_id);
    parts.provider = [this](const SessionState&, const std::string&) {
      auto provider = std::make_shared<testkit::ScriptedProvider>();
      for (int i = 0; i < 8; ++i) {
        provider->respond([this](const model::ModelRequest& request)
                              -> model::ProviderResult<model::ModelResponse> {
          if (is_probe(request))
            return model::ModelResponse::text(action.empty() ? answer : "WORK");
          if (action.empty() || saw_observation(request)) {
            return model::ModelResponse::text("Final Answer: " + answer);
          }
          return model::ModelResponse::text(action);
        });
      }
      providers.push_back(provider);
      return provider;
    };
  }
  ~LoopFixture() {
    std::error_code ignored;
    fs::remove_all(project, ignored);
    fs::remove_all(runs, ignored);
  }

  // From now on a turn's model thinks until the turn is stopped, and a Ctrl-C comes as it begins.
  void stop_while_the_model_thinks() {
    parts.provider = [this](const SessionState&, const std::string&) {
      auto provider = std::make_shared<testkit::ScriptedProvider>();
      provider->respond(
          [this](const model::ModelRequest&) -> model::ProviderResult<model::ModelResponse> {
            view->stop();
            base::sleep_for(24h);  // until the turn is stopped
            return model::ModelResponse::text("Final Answer: too late");
          });
      return provider;
    };
  }
  // From now on every model call of a turn fails, as for a model the platform does not have.
  void fail_every_model_call() {
    parts.provider = [](const SessionState&, const std::string&) {
      auto provider = std::make_shared<testkit::ScriptedProvider>();
      for (int i = 0; i < 4; ++i)
        provider->fail(model::ProviderError{model::ProviderError::Request{"no such model"}});
      return provider;
    };
  }
  void run(std::vector<std::string> requests) {
    for (auto& request : requests) view->requests.push_back(std::move(request));
    ASSERT_TRUE(run_loop(state, parts));
  }
  std::string journal() { return testkit::read_file(runs / "run-1.jsonl"); }
};

constexpr std::string_view kEditNotes =
    "Thought: fix the greeting.\nAction: edit_file\nAction Input: "
    "{\"path\": \"notes.txt\", \"old_text\": \"hello\", \"new_text\": \"goodbye\"}";
constexpr std::string_view kWriteNew =
    "Action: write_file\nAction Input: {\"path\": \"new.txt\", \"content\": \"made\"}";

TEST(SessionLoop, ManualEditAnsweredYesChangesTheFileAndKeepsTheTurn) {
  LoopFixture f;
  f.action = kEditNotes;
  f.view->choices = {0};  // Yes
  f.run({"change the greeting"});

  EXPECT_EQ(testkit::read_file(f.project / "notes.txt"), "goodbye\n");
  ASSERT_EQ(f.shown.questions, std::vector<std::string>{"Allow this edit?"});
  EXPECT_EQ(f.shown.answers, std::vector<std::string>{"All done."});
  ASSERT_EQ(f.state.conversation.size(), 2u);
  EXPECT_EQ(f.state.conversation[0].content, "change the greeting");
  EXPECT_EQ(f.state.conversation[1].content, "All done.");
  const std::string journal = f.journal();
  EXPECT_NE(journal.find("change the greeting"), std::string::npos);
  EXPECT_NE(journal.find("All done."), std::string::npos);
  EXPECT_TRUE(f.shown.problems.empty());
}

TEST(SessionLoop, ManualEditAnsweredNoLeavesTheFile) {
  LoopFixture f;
  f.action = kEditNotes;
  f.view->choices = {1};  // No
  f.run({"change the greeting"});

  EXPECT_EQ(testkit::read_file(f.project / "notes.txt"), "hello\n");
  EXPECT_EQ(f.shown.questions.size(), 1u);
  EXPECT_EQ(f.shown.answers.size(), 1u);
}

TEST(SessionLoop, PlanModeRefusesAWriteAndEndsWithThePlanNote) {
  LoopFixture f;
  f.action = kWriteNew;
  f.state.mode = platform::SessionMode::Plan;
  f.run({"make a file"});

  EXPECT_FALSE(fs::exists(f.project / "new.txt"));
  EXPECT_TRUE(f.shown.questions.empty());
  ASSERT_FALSE(f.shown.notes.empty());
  EXPECT_EQ(f.shown.notes.back(),
            "The plan is ready. /run carries it out in Auto; or keep talking to change it.");
  // The model was told why.
  const auto calls = f.providers.at(0)->calls();
  bool told = false;
  for (const auto& call : calls) {
    for (const auto& message : call.request.messages) {
      told = told || message.content.find("Plan mode") != std::string::npos;
    }
  }
  EXPECT_TRUE(told);
}

TEST(SessionLoop, RunSwitchesToAutoAndCarriesOutThePlanWithoutAsking) {
  LoopFixture f;
  f.action = kWriteNew;
  f.state.mode = platform::SessionMode::Plan;
  f.run({"/run"});

  EXPECT_EQ(f.state.mode, platform::SessionMode::Auto);
  EXPECT_EQ(f.shown.switched_modes, std::vector<int>{2});
  EXPECT_EQ(testkit::read_file(f.project / "new.txt"), "made");
  EXPECT_TRUE(f.shown.questions.empty());
  ASSERT_EQ(f.state.conversation.size(), 2u);
  EXPECT_EQ(f.state.conversation[0].content, std::string(kRunRequest));
  // Auto from the start: no plan note.
  for (const auto& note : f.shown.notes)
    EXPECT_EQ(note.find("The plan is ready"), std::string::npos);
}

TEST(SessionLoop, AStopWhileAQuestionIsOpenWithdrawsItAndStopsTheTurn) {
  LoopFixture f;
  f.action = kEditNotes;
  f.view->stop_at_question = true;
  f.run({"change the greeting", "/exit"});

  EXPECT_EQ(f.shown.withdrawn, 1);
  EXPECT_EQ(f.shown.problems,
            std::vector<std::string>{"Stopped. Anything ZORVI already changed stays changed."});
  EXPECT_EQ(testkit::read_file(f.project / "notes.txt"), "hello\n");
  EXPECT_TRUE(f.shown.answers.empty());
  // The request stays, without an answer.
  ASSERT_EQ(f.state.conversation.size(), 1u);
  EXPECT_EQ(f.state.conversation[0].content, "change the greeting");
  EXPECT_NE(f.journal().find("change the greeting"), std::string::npos);
}

// A stop while the turn's own question is open ends the turn as stopped, however it came (Ctrl-C,
// the Terminal page's stop, a pause or end of the turn's run): the turn's span says cancelled,
// and no policy halt is logged or audited, as if the session had ended under the question.
TEST(SessionLoop, AStopAtTheOpenQuestionTracesTheTurnAsCancelledNeverAsHalted) {
  using Kind = screen::StopRequest::Kind;
  struct Case {
    screen::StopRequest stop;
    bool capture;
  };
  const Case cases[] = {
      {{Kind::Stop, ""}, true},
      {{Kind::Stop, ""}, false},
      {{Kind::Pause, "run-1"}, true},
      {{Kind::End, "run-1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stop {} capture {}", static_cast<int>(c.stop.kind), c.capture));
    base::log::Capture capture;
    agent::trace_text::ScopedCaptureForTesting text(c.capture);
    testkit::ScopedAuditSink audit;
    LoopFixture f;
    f.action = kEditNotes;
    f.view->stop_at_question = true;
    f.view->question_stop = c.stop;
    f.run({"change the greeting", "/exit"});

    EXPECT_EQ(f.shown.withdrawn, 1);
    EXPECT_EQ(testkit::read_file(f.project / "notes.txt"), "hello\n");
    const auto span = capture.span("invoke_agent");
    ASSERT_TRUE(span);
    EXPECT_TRUE(span->closed);
    EXPECT_EQ(span->field("error.type").to_string(), "cancelled");
    EXPECT_EQ(span->field("otel.status_code").to_string(), "error");
    EXPECT_EQ(span->field("otel.status_description").to_string(),
              c.capture ? std::string(kTurnCancelled) : std::string());
    EXPECT_TRUE(capture.events_with_message("tool call denied by policy; halting the run").empty());
    for (const auto& approval : audit->events_of<agent::AuditEvent::Approval>()) {
      EXPECT_NE(approval.code, agent::AuditEvent::kRunHalted) << approval.reason;
    }
    for (const auto& outcome : audit->events_of<agent::AuditEvent::AgentOutcome>()) {
      EXPECT_NE(outcome.code, agent::copy_audit::kOutcomeHalted);
    }
  }
}

// A background sub-agent of an earlier turn asks through the same channel as the turn, and its
// question waits behind the turn's own. A stop declines it with the turn's: the sub-agent hears it
// declined and goes on, and the next turn never puts it to the person.
TEST(SessionLoop, AStopDeclinesTheQuestionOfAnotherRunWaitingBehindTheOpenOne) {
  LoopFixture f;
  f.action = kEditNotes;
  f.view->stop_at_question = true;
  auto [reply, asker] = base::make_oneshot<agent::ApprovalDecision>();
  std::optional<base::OneShotSender<agent::ApprovalDecision>> pending(std::move(reply));
  // While the turn's own question is open, the earlier sub-agent asks; it waits behind it.
  f.view->on_question = [&f, &pending] {
    if (!pending) return;
    (void)f.state.events.try_send(
        coding::RunEvent{coding::RunEvent::Approval{"0b0c0d0e-0000-4000-8000-00000000002a",
                                                    "run",
                                                    {{"command", "make"}},
                                                    std::move(*pending)}});
    pending.reset();
  };
  f.view->on_request = [&f](const std::string& request) {
    if (request != "go on") return;
    f.view->stop_at_question = false;
    f.view->choices = {0, 0};
  };
  f.run({"change the greeting", "go on", "/exit"});

  EXPECT_EQ(f.shown.withdrawn, 1);
  EXPECT_EQ(f.shown.problems,
            std::vector<std::string>{"Stopped. Anything ZORVI already changed stays changed."});
  auto decision = asker.try_take();
  ASSERT_TRUE(decision.has_value()) << "the earlier sub-agent's question was left unanswered";
  const auto* deny = std::get_if<agent::ApprovalDecision::Deny>(&decision->value);
  ASSERT_NE(deny, nullptr) << "a key pressed later answered it";
  EXPECT_NE(deny->reason.find("declined"), std::string::npos) << deny->reason;
  // The turn's own, then the next turn's own: never the sub-agent's.
  EXPECT_EQ(f.shown.questions, (std::vector<std::string>{"Allow this edit?", "Allow this edit?"}));
  EXPECT_EQ(f.view->choices.size(), 1u) << "one question was answered after the stop";
}

// A question of another run that is open when the stop comes goes with the stop, but its run is
// not stopped: it hears the step declined and goes on, and the session does not wait for it.
TEST(SessionLoop, AStopTakesDownTheOpenQuestionOfAnotherRunAsDeclined) {
  LoopFixture f;
  f.view->stop_at_question = true;
  auto [reply, asker] = base::make_oneshot<agent::ApprovalDecision>();
  std::optional<base::OneShotSender<agent::ApprovalDecision>> pending(std::move(reply));
  f.parts.provider = [&f, &pending](const SessionState&, const std::string&) {
    auto provider = std::make_shared<testkit::ScriptedProvider>();
    provider->respond(
        [&f, &pending](const model::ModelRequest&) -> model::ProviderResult<model::ModelResponse> {
          // An earlier turn's background sub-agent asks while this turn's model thinks; its
          // question raises the stop.
          (void)f.state.events.try_send(
              coding::RunEvent{coding::RunEvent::Approval{"0b0c0d0e-0000-4000-8000-00000000002a",
                                                          "run",
                                                          {{"command", "make"}},
                                                          std::move(*pending)}});
          base::sleep_for(24h);  // until the turn is stopped
          return model::ModelResponse::text("Final Answer: too late");
        });
    return provider;
  };
  f.run({"think long", "/exit"});

  EXPECT_EQ(f.shown.questions.size(), 1u);
  EXPECT_EQ(f.shown.withdrawn, 0) << "the stopped turn had no question of its own";
  EXPECT_EQ(f.shown.problems, std::vector<std::string>{std::string(kStopped)});
  auto decision = asker.try_take();
  ASSERT_TRUE(decision.has_value()) << "the sub-agent's question was left unanswered";
  EXPECT_TRUE(std::holds_alternative<agent::ApprovalDecision::Deny>(decision->value));
  ASSERT_EQ(f.state.conversation.size(), 1u);
  EXPECT_EQ(f.state.conversation[0].content, "think long");
}

TEST(SessionLoop, AStopWhileTheModelThinksStopsTheTurn) {
  LoopFixture f;
  f.stop_while_the_model_thinks();
  f.run({"think long"});
  EXPECT_EQ(f.shown.problems,
            std::vector<std::string>{"Stopped. Anything ZORVI already changed stays changed."});
  EXPECT_EQ(f.state.conversation.size(), 1u);
}

// A pause or end names a run: one of another run leaves the turn alone; one of this turn's run
// stops it with its own note and closes the checklist as finished (nothing reported cut short).
TEST(SessionLoop, PauseAndEndStopOnlyTheirOwnRun) {
  using Kind = screen::StopRequest::Kind;
  struct Case {
    screen::StopRequest request;
    std::vector<std::string> notes;
    std::vector<std::string> problems;
    bool answered;
    bool reported_cut_short;
  };
  const std::vector<Case> cases = {
      {{Kind::Stop, ""}, {}, {std::string(kStopped)}, false, true},
      {{Kind::Pause, "run-1"}, {std::string(kPaused)}, {}, false, false},
      {{Kind::End, "run-1"}, {std::string(kEndedFromBar)}, {}, false, false},
      {{Kind::Pause, "run-9"}, {}, {}, true, false},
      {{Kind::End, "run-9"}, {}, {}, true, false},
  };
  for (const Case& c : cases) {
    LoopFixture f;
    auto [updates_tx, updates] = base::make_channel<bar::PlanUpdate>();
    f.parts.bar.start_checklist = [tx = updates_tx](std::string run_key, std::uint32_t turn) {
      bar::RunChecklist checklist(std::move(run_key), turn, std::nullopt, tx);
      (void)checklist.set_plan("Greet", {agent::PlanItem{"s1", "say hello"}});
      return checklist;
    };
    const bool for_this_turn = c.request.kind == Kind::Stop || c.request.run == "run-1";
    f.parts.provider = [&f, &c, for_this_turn](const SessionState&, const std::string&) {
      auto provider = std::make_shared<testkit::ScriptedProvider>();
      provider->respond([&f, &c, for_this_turn](const model::ModelRequest&)
                            -> model::ProviderResult<model::ModelResponse> {
        f.view->stop(c.request);
        if (for_this_turn) base::sleep_for(24h);  // until the turn is stopped
        return model::ModelResponse::text("Final Answer: went on");
      });
      return provider;
    };
    f.run({"work"});
    EXPECT_EQ(f.shown.notes, c.notes) << c.request.run;
    EXPECT_EQ(f.shown.problems, c.problems) << c.request.run;
    EXPECT_EQ(!f.shown.answers.empty(), c.answered) << c.request.run;
    // The plan itself was reported once; a run cut short reports its open step once more.
    std::size_t reports = 0;
    while (updates.try_recv()) ++reports;
    EXPECT_EQ(reports, c.reported_cut_short ? 2u : 1u) << c.request.run;
  }
}

TEST(SessionLoop, AStopRaisedWhileNoTurnRanIsDiscarded) {
  LoopFixture f;
  f.view->stop();
  f.run({"hello"});
  EXPECT_TRUE(f.shown.problems.empty());
  EXPECT_EQ(f.shown.answers, std::vector<std::string>{"All done."});
}

// Ctrl-C can come the moment the request's Enter is taken, before the session has begun on it:
// the stop is that request's. It is kept as a stopped turn's is, never sent, and the next request
// runs as usual.
TEST(SessionLoop, AStopSinceTheRequestsEnterStopsItBeforeItsTurn) {
  LoopFixture f;
  f.view->on_request = [&f](const std::string& request) {
    if (request == "hello") f.view->stop();
  };
  f.run({"hello", "again"});
  EXPECT_EQ(f.shown.problems, std::vector<std::string>{std::string(kStopped)});
  EXPECT_EQ(f.shown.answers, std::vector<std::string>{"All done."});
  EXPECT_EQ(f.providers.size(), 1u) << "the stopped request reached the model";
  const std::string journal = f.journal();
  EXPECT_NE(journal.find("hello"), std::string::npos) << journal;
}

// A Ctrl-C that comes the moment a command's Enter is taken, before the command has begun to
// wait, is that command's: its wait (on the platform, or on the agent bar) is cut, nothing of it
// is shown, and the next request runs as usual. A wait that is not cut gives up after a while, so
// that a lost Ctrl-C fails the test instead of hanging it.
TEST(SessionLoop, AStopSinceACommandsEnterCutsItsWait) {
  constexpr auto kGiveUp = 10s;
  testkit::FakePlatform platform;
  auto held = std::make_shared<testkit::HeldAnswer>();
  platform.server().on("GET", "/api/v1/me/models", [held](const testkit::RecordedRequest&) {
    held->hold();
    return testkit::reply_json(200, testkit::FakePlatform::kModels);
  });
  const platform::HttpClient client(platform.url(), std::string("tok"));
  for (const std::string command : {"/model", "/agents list", "/repeat help"}) {
    SCOPED_TRACE(command);
    LoopFixture f;
    f.state.client = &client;
    std::atomic<int> waited_out = 0;
    const auto bar_wait = [&waited_out, kGiveUp](std::string_view) {
      base::sleep_for(kGiveUp);
      ++waited_out;
    };
    f.parts.bar.agents = bar_wait;
    f.parts.bar.repeat = bar_wait;
    base::Notify done;
    base::Task give_up("give-up", [held, &done, kGiveUp] {
      if (!done.wait_for(kGiveUp)) held->release();
    });
    f.view->on_request = [&f, &command](const std::string& request) {
      if (request == command) f.view->stop();
    };
    f.run({command, "hello"});
    done.notify_one();
    EXPECT_EQ(waited_out.load(), 0);
    EXPECT_TRUE(f.shown.model_pickers.empty());
    EXPECT_TRUE(f.shown.model_names.empty()) << "the command ran to its end";
    EXPECT_TRUE(f.shown.problems.empty());
    EXPECT_EQ(f.shown.answers, std::vector<std::string>{"All done."});
  }
  held->release();
}

// A Ctrl-C that comes as a turn ends, after its last event, is not the turn's any more: the turn
// has its end, and nothing after it waits for a Ctrl-C to go on. The card is drawn again and the
// next request runs as usual.
TEST(SessionLoop, AStopAsTheTurnEndsStopsNothing) {
  LoopFixture f;
  f.parts.bar.start_checklist = [](std::string run_key, std::uint32_t turn) {
    bar::RunChecklist checklist(std::move(run_key), turn, std::nullopt,
                                base::make_channel<bar::PlanUpdate>().first);
    (void)checklist.set_plan("Greet", {agent::PlanItem{"s1", "say hello"}});
    return checklist;
  };
  // The checklist is shown once more as the turn ends: a Ctrl-C comes then, once.
  f.view->on_checklist = [&f, once = true]() mutable {
    if (std::exchange(once, false)) f.view->stop();
  };
  int cards = 0;
  f.parts.bar.refresh_if_any = [&cards] { ++cards; };
  f.run({"hello", "again"});
  EXPECT_TRUE(f.shown.problems.empty());
  EXPECT_EQ(f.shown.answers, (std::vector<std::string>{"All done.", "All done."}));
  EXPECT_EQ(cards, 2);
}

// The platform's budget route, its answers held while `holding` is set, and a client of it.
struct HeldBudget {
  testkit::FakePlatform platform;
  std::shared_ptr<testkit::HeldCalls> held = std::make_shared<testkit::HeldCalls>();
  std::shared_ptr<std::atomic<bool>> holding = std::make_shared<std::atomic<bool>>(true);
  platform::HttpClient client{platform.url(), std::string("tok")};

  HeldBudget() {
    platform.server().on("GET", "/api/v1/me/budget/overview",
                         [held = held, holding = holding](const testkit::RecordedRequest&) {
                           if (holding->load()) held->hold();
                           return testkit::reply_json(200, testkit::FakePlatform::kBudgetOverview);
                         });
  }
  // The answers held so far go, and the later ones are answered at once.
  void let_go() const {
    holding->store(false);
    (void)held->release_all();
  }
};

// Nothing between a request's end and the next request waits on the platform, however the request
// ended: with the budget's answer held, the session goes on after an answer, a failure, a stop
// before the turn and a stop while the model thinks. After each the card is drawn again and the
// budget is fetched again in the background: set when its held answer comes, replaced by a later
// refresh while it waits (one figure for two stops), stopped with the loop when the session ends
// first. A loop that waits for the budget is let go after a while, so that such a wait fails the
// test instead of hanging it.
TEST(SessionLoop, NoRequestsEndWaitsForTheBudget) {
  constexpr auto kGiveUp = 10s;
  const std::string kFigure = "$12.40 of $100.00";
  struct Case {
    std::string_view name;
    std::function<void(LoopFixture&)> set_up;
    std::vector<std::string> requests;  // "stopped at once" is stopped as its Enter is taken
    std::vector<std::string> problems;  // how each begins
    int cards = 0;
    std::vector<std::optional<std::string>> budgets;  // once the held answers go
  };
  const std::vector<Case> cases = {
      {"answered", [](LoopFixture&) {}, {"hello", "/help"}, {}, 1, {kFigure}},
      {"failed",
       [](LoopFixture& f) { f.fail_every_model_call(); },
       {"hello", "/help"},
       {"ZORVI stopped: "},
       1,
       {kFigure}},
      {"stopped before and in the turn",
       [](LoopFixture& f) { f.stop_while_the_model_thinks(); },
       {"stopped at once", "think long", "/help"},
       {std::string(kStopped), std::string(kStopped)},
       2,
       {kFigure}},
      {"the session ends first", [](LoopFixture&) {}, {"hello"}, {}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBudget budget;
    LoopFixture f;
    f.state.client = &budget.client;
    c.set_up(f);
    int cards = 0;
    f.parts.bar.refresh_if_any = [&cards] { ++cards; };
    std::atomic<bool> gave_up = false;
    base::Notify done;
    base::Task give_up("give-up", [&gave_up, &done, &budget, kGiveUp] {
      if (done.wait_for(kGiveUp)) return;
      gave_up = true;
      budget.let_go();
    });
    bool budget_came = false;
    f.view->on_request = [&f, &budget, &budget_came, kGiveUp](const std::string& request) {
      if (request == "stopped at once") f.view->stop();
      if (request == "/help") {
        budget.let_go();
        budget_came = f.view->wait_budgets(1, kGiveUp);
      }
    };
    f.run(c.requests);
    done.notify_one();
    give_up.join();
    EXPECT_FALSE(gave_up.load()) << "the session waited for the budget";
    ASSERT_EQ(f.shown.problems.size(), c.problems.size());
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      EXPECT_TRUE(f.shown.problems[i].starts_with(c.problems[i])) << f.shown.problems[i];
    }
    EXPECT_EQ(cards, c.cards);
    EXPECT_EQ(budget_came, !c.budgets.empty()) << "the budget fetched again was never set";
    budget.let_go();  // a refresh the loop's end stopped sets nothing later
    EXPECT_EQ(f.shown.budgets, c.budgets);
  }
}

// Each event's handler starts once the one before has sent its wake. A handler whose failure
// path throws as well (the problem line cannot be shown) still sends it, so the events after it
// are handled: the turn's later question is put and answered, and the turn ends.
TEST(SessionLoop, AHandlerThatFailsOnItsFailurePathHoldsNoLaterEventBack) {
  LoopFixture f;
  f.parts.provider = [](const SessionState&, const std::string&) {
    auto provider = std::make_shared<testkit::ScriptedProvider>();
    provider->reply("WORK");
    provider->reply(std::string(kWriteNew));
    provider->reply(std::string(kEditNotes));
    provider->reply("Final Answer: All done.");
    return provider;
  };
  f.view->choices = {0, 0};
  // The first event that asks nothing (the write's result) fails, after the write was allowed.
  f.view->on_event = [once = true](const coding::RunEvent& event) mutable {
    if (std::holds_alternative<coding::RunEvent::Approval>(event.value)) return;
    if (std::exchange(once, false)) throw std::runtime_error("the screen failed");
  };
  f.view->on_problem = [](std::string_view text) {
    if (text == "the screen failed") throw std::runtime_error("the screen failed again");
  };
  // A handler held back forever would leave the turn waiting for its answer: a stop ends it.
  base::Notify done;
  base::Task give_up("give-up", [&f, &done] {
    if (!done.wait_for(10s)) f.view->stop();
  });
  f.run({"write and edit"});
  done.notify_one();
  EXPECT_EQ(f.shown.answers, std::vector<std::string>{"All done."});
  EXPECT_EQ(testkit::read_file(f.project / "new.txt"), "made");
  EXPECT_EQ(testkit::read_file(f.project / "notes.txt"), "goodbye\n");
  EXPECT_EQ(f.shown.questions, (std::vector<std::string>{"Allow this edit?", "Allow this edit?"}));
  EXPECT_EQ(f.shown.problems, std::vector<std::string>{"the screen failed"});
}

// Questions that wait for the next turn (held while the session waited for the request) are
// declined by a stop that comes before that turn begins, whoever asked: a proposal and an
// approval that names no sub-agent as much as a sub-agent's approval. None is left unanswered.
TEST(SessionLoop, AStopBeforeTheTurnDeclinesEveryQueuedQuestion) {
  LoopFixture f;
  auto [helper_reply, helper_asker] = base::make_oneshot<agent::ApprovalDecision>();
  auto [own_reply, own_asker] = base::make_oneshot<agent::ApprovalDecision>();
  auto [proposal_reply, proposal_asker] = base::make_oneshot<bool>();
  std::vector<coding::RunEvent> questions;
  questions.push_back(
      coding::RunEvent{coding::RunEvent::Approval{"0b0c0d0e-0000-4000-8000-00000000002a",
                                                  "run",
                                                  {{"command", "make"}},
                                                  std::move(helper_reply)}});
  questions.push_back(coding::RunEvent{coding::RunEvent::Approval{
      std::nullopt, "run", {{"command", "make"}}, std::move(own_reply)}});
  questions.push_back(coding::RunEvent{
      coding::RunEvent::Proposal{"Save this repeat?", "Repeat", {}, std::move(proposal_reply)}});
  f.view->on_request = [&f, &questions](const std::string& request) {
    if (request != "hello") return;
    for (coding::RunEvent& question : questions) {
      ASSERT_TRUE(f.state.events.try_send(std::move(question)));
    }
    f.view->stop();
  };
  f.run({"hello", "/exit"});

  EXPECT_EQ(f.shown.problems, std::vector<std::string>{std::string(kStopped)});
  EXPECT_TRUE(f.shown.questions.empty()) << "a declined question was shown";
  for (auto* asker : {&helper_asker, &own_asker}) {
    auto decision = asker->try_take();
    ASSERT_TRUE(decision.has_value()) << "an approval was left unanswered";
    const auto* deny = std::get_if<agent::ApprovalDecision::Deny>(&decision->value);
    ASSERT_NE(deny, nullptr);
    EXPECT_NE(deny->reason.find("declined"), std::string::npos) << deny->reason;
  }
  auto answer = proposal_asker.try_take();
  ASSERT_TRUE(answer.has_value()) << "the proposal was left unanswered";
  EXPECT_FALSE(*answer);
}

TEST(SessionLoop, FailuresKeepTheRequestOrDropIt) {
  {
    LoopFixture f;  // the agent cannot be built: the request is dropped
    f.parts.provider = [](const SessionState&, const std::string&) { return nullptr; };
    f.run({"hello"});
    ASSERT_EQ(f.shown.problems.size(), 1u);
    EXPECT_EQ(f.shown.problems[0].rfind("ZORVI could not start: ", 0), 0u) << f.shown.problems[0];
    EXPECT_TRUE(f.state.conversation.empty());
  }
  {
    LoopFixture f;  // the model fails: the request stays, without an answer
    f.fail_every_model_call();
    f.run({"hello"});
    ASSERT_EQ(f.shown.problems.size(), 1u);
    EXPECT_EQ(f.shown.problems[0].rfind("ZORVI stopped: ", 0), 0u) << f.shown.problems[0];
    EXPECT_NE(f.shown.problems[0].find("no such model"), std::string::npos);
    ASSERT_EQ(f.state.conversation.size(), 1u);
  }
}

// Each refresh comes in the background: every one is waited for before the next request, so
// that none replaces another and the loop does not end before the last has come.
TEST(SessionLoop, EveryTurnRefreshesTheBudgetAndAFailedRefreshClearsIt) {
  constexpr auto kLimit = 10s;
  testkit::FakePlatform platform;
  std::atomic<int> overviews = 0;  // the second refresh fails
  platform.server().on("GET", "/api/v1/me/budget/overview",
                       [&overviews](const testkit::RecordedRequest&) {
                         if (++overviews == 2) return testkit::reply(500, "oops");
                         return testkit::reply_json(200, testkit::FakePlatform::kBudgetOverview);
                       });
  const platform::HttpClient client(platform.url(), std::string("tok"));
  LoopFixture f;
  f.state.client = &client;
  std::size_t turns = 0;
  bool came = true;
  f.view->on_request = [&f, &turns, &came, kLimit](const std::string&) {
    if (turns > 0) came = came && f.view->wait_budgets(turns, kLimit);
    ++turns;
  };
  f.run({"one", "two", "three", "/help"});
  EXPECT_TRUE(came);
  EXPECT_EQ(f.shown.budgets, (std::vector<std::optional<std::string>>{
                                 "$12.40 of $100.00", std::nullopt, "$12.40 of $100.00"}));
}

TEST(SessionLoop, TheAnswerStandsAboveWhatTheJournalSaysAboutKeepingIt) {
  LoopFixture f;
  // A file stands where the journal's folder would be made: the first append fails.
  std::ofstream(f.runs) << "not a folder";
  f.state.journal = std::make_shared<RunJournal>(f.runs / "runs");
  f.run({"hello"});
  ASSERT_EQ(f.shown.in_order.size(), 2u);
  EXPECT_EQ(f.shown.in_order[0], "answer: All done.");
  EXPECT_TRUE(f.shown.in_order[1].starts_with(
      "note: (this conversation is not kept on this computer, so a resume after zorvi stops "
      "starts afresh: "))
      << f.shown.in_order[1];
  // The conversation in memory keeps both messages.
  EXPECT_EQ(f.state.conversation.size(), 2u);
}

TEST(SessionLoop, TheIdleLimitEndsAWaitingSession) {
  LoopFixture f;
  f.state.idle_limit = std::chrono::seconds(60);
  f.parts.idle_wait = 20ms;
  f.view->wait_when_out = true;
  f.run({});
  EXPECT_EQ(f.shown.notes, std::vector<std::string>{
                               "Ended after 1 minutes without a request. The folder and its files "
                               "stay."});
}

// A placed session's idle limit may be far longer than the clock can count (up to 2^64-1 minutes,
// which the start caps at a thousand years): such a limit never ends the session.
TEST(SessionLoop, AnIdleLimitBeyondTheClocksReachIsNoLimit) {
  LoopFixture f;
  f.state.idle_limit = std::chrono::minutes(1'000LL * 366 * 24 * 60);
  f.run({"hello"});
  EXPECT_TRUE(f.shown.notes.empty()) << f.shown.notes.front();
  ASSERT_FALSE(f.shown.in_order.empty());
  EXPECT_EQ(f.shown.in_order[0], "answer: All done.");
}

// However the session ends (the Terminal page closes it between requests, a command ends it, the
// person leaves), a line kept for a later request is said to be stopped before the session's last
// word: it never goes without one.
TEST(SessionLoop, EveryEndDropsTheKeptLinesBeforeItsLastWord) {
  {
    SCOPED_TRACE("closed from the Terminal page");
    LoopFixture f;
    f.view->closed_remotely = true;
    f.run({"never taken"});
    EXPECT_EQ(f.shown.in_order, std::vector<std::string>{"note: " + std::string(kClosedRemotely)});
    EXPECT_EQ(f.shown.kept_dropped_at, 0u);
  }
  for (const std::vector<std::string>& requests :
       {std::vector<std::string>{"/exit"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(requests.empty() ? "the person leaves" : "a command ends it");
    LoopFixture f;
    f.run(requests);
    EXPECT_EQ(f.shown.kept_dropped_at, f.shown.in_order.size());
  }
}

TEST(SlashCommands, WordsMatchOnlyWholeAndInTheirOwnCase) {
  struct Case {
    std::string text;
    CommandOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"  /help  ", CommandOutcome::Done},     {"/HELP", CommandOutcome::NotACommand},
      {"/tasks", CommandOutcome::NotACommand}, {"/helpme", CommandOutcome::NotACommand},
      {"", CommandOutcome::NotACommand},       {"/exit now please", CommandOutcome::EndSession},
      {"/quit", CommandOutcome::EndSession},   {"/exit.", CommandOutcome::NotACommand},
      {"/mode\tauto", CommandOutcome::Done},
  };
  for (const Case& c : cases) {
    LoopFixture f;
    EXPECT_EQ(run_command({std::string(base::text::trim(c.text))}, f.state, f.parts), c.outcome)
        << c.text;
  }
}

TEST(SlashCommands, ModeVerboseRemoteAndTheirUsageNotes) {
  LoopFixture f;
  auto run = [&f](std::string_view text) {
    (void)run_command({std::string(text)}, f.state, f.parts);
  };
  run("/mode  AUTO");
  EXPECT_EQ(f.state.mode, platform::SessionMode::Auto);
  run("/mode");
  run("/mode fast");
  EXPECT_EQ(f.state.mode, platform::SessionMode::Auto);
  run("/verbose");
  run("/verbose");
  run("/verbose ON");
  run("/verbose off");
  run("/remote");
  run("/remote on");
  EXPECT_EQ(f.shown.switched_modes, std::vector<int>{2});
  EXPECT_EQ(f.shown.verbose, (std::vector<int>{2, 2, 0}));
  EXPECT_EQ(f.shown.remote, std::vector<int>{1});
  EXPECT_EQ(f.shown.notes, (std::vector<std::string>{
                               "/mode plan, /mode manual or /mode auto",
                               "/mode plan, /mode manual or /mode auto",
                               "/verbose, /verbose on or /verbose off",
                               "/remote on or /remote off",
                           }));

  f.state.idle_limit = std::chrono::seconds(60);  // a placed session
  run("/remote off");
  EXPECT_EQ(f.shown.notes.back(),
            "This session runs on a compute node and is driven from the Terminal page; it stays "
            "there.");
  EXPECT_EQ(f.shown.remote, std::vector<int>{1});
}

TEST(SlashCommands, HelpModelClearAndSpeak) {
  LoopFixture f;
  auto run = [&f](std::string_view text) {
    (void)run_command({std::string(text)}, f.state, f.parts);
  };
  run("/help");
  ASSERT_EQ(f.shown.help_rows.size(), 10u);
  EXPECT_EQ(f.shown.help_rows.front(), "/agents");
  EXPECT_EQ(f.shown.help_rows.back(), "/exit");
  // The screen hears where each /help came from: the page's is answered there.
  (void)run_command({.text = "/help", .from = screen::EnteredFrom::Page}, f.state, f.parts);
  EXPECT_EQ(f.shown.help_asked,
            (std::vector{screen::EnteredFrom::Terminal, screen::EnteredFrom::Page}));

  run("/model other-model extra");
  EXPECT_EQ(f.state.model, "other-model");
  EXPECT_EQ(f.shown.model_names, std::vector<std::string>{"other-model"});

  run("/speak");
  EXPECT_EQ(f.shown.notes.back(), "There is no answer to say yet.");

  f.state.conversation.push_back(model::ChatMessage::user("hi"));
  run_journal::append(*f.state.journal, "run-1", f.state.conversation[0], *f.view);
  ASSERT_TRUE(fs::exists(f.runs / "run-1.jsonl"));
  run("/clear");
  EXPECT_TRUE(f.state.conversation.empty());
  EXPECT_FALSE(fs::exists(f.runs / "run-1.jsonl"));
  EXPECT_EQ(f.shown.notes.back(), "Started over: ZORVI has forgotten this conversation.");
}

TEST(SlashCommands, SpeakSavesTheLastAnswerOrShowsTheWriteErrorsOwnText) {
  testkit::FakePlatform platform;
  platform.server().on("POST", "/api/v1/me/media/speak", testkit::reply(200, "RIFF-speech"));
  const platform::HttpClient client(platform.url(), std::string("tok"));
  LoopFixture f;
  f.state.client = &client;
  f.state.conversation = {model::ChatMessage::user("hi"),
                          model::ChatMessage::assistant("Hello there.")};
  const fs::path speech = f.project / "speech";
  f.parts.speech_folder = [&speech] { return speech; };

  (void)run_command({"/speak"}, f.state, f.parts);
  ASSERT_TRUE(f.shown.problems.empty()) << f.shown.problems[0];
  const std::string said = "Said aloud: ";
  ASSERT_TRUE(f.shown.notes.back().starts_with(said + speech.string() + "/"))
      << f.shown.notes.back();
  const fs::path file = f.shown.notes.back().substr(said.size());
  EXPECT_EQ(file.extension(), ".wav");
  EXPECT_EQ(testkit::read_file(file), "RIFF-speech");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Folders stand where the file of this second (and of the next minutes) would go.
  const fs::path blocked = f.project / "blocked";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (auto second = now - 2; second < now + 600; ++second) {
    fs::create_directories(blocked / (std::to_string(second) + ".wav"));
  }
  f.parts.speech_folder = [&blocked] { return blocked; };
  (void)run_command({"/speak"}, f.state, f.parts);
  EXPECT_EQ(f.shown.problems, std::vector<std::string>{"Is a directory"});
}

TEST(SlashCommands, AgentsAndRepeatGetTheTextAfterTheirWord) {
  LoopFixture f;
  // Without a bar the words are still commands, and no text of their own is shown.
  EXPECT_EQ(run_command({"/agents"}, f.state, f.parts), CommandOutcome::Done);
  EXPECT_EQ(run_command({"/repeat help"}, f.state, f.parts), CommandOutcome::Done);
  EXPECT_TRUE(f.shown.notes.empty());
  EXPECT_TRUE(f.shown.problems.empty());

  std::vector<std::string> agents;
  std::vector<std::string> repeats;
  f.parts.bar.agents = [&](std::string_view rest) { agents.emplace_back(rest); };
  f.parts.bar.repeat = [&](std::string_view rest) { repeats.emplace_back(rest); };
  (void)run_command({"/agents  move 1 2"}, f.state, f.parts);
  (void)run_command({"/agents"}, f.state, f.parts);
  (void)run_command({"/repeat help"}, f.state, f.parts);
  EXPECT_EQ(agents, (std::vector<std::string>{"  move 1 2", ""}));
  EXPECT_EQ(repeats, std::vector<std::string>{" help"});
}

}  // namespace
}  // namespace zorvi::session
