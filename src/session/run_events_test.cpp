/*
 * Runs `on_run_event` and `decline_unshown` against scripted front ends and checks what reaches
 * the asker, the screen and the Terminal page. `FullScreen` plays the full screen on its own
 * thread, `InlineSession` wraps an inline screen over a test console, and `FakeLink` stands in for
 * the Terminal page, turning what it is sent into plain strings. A test writes its script first,
 * then calls the handler, which blocks until the question is settled, by the script or by another
 * thread. With `FullScreen`, `finish()` has to come before the recorded fields are read, because
 * the screen thread fills them without a lock. Replies travel over one-shots, so a test can see an
 * answer, a closed channel, or drop its receiver to play an asker that went away.
 */
#include "session/run_events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync/notify.h"
#include "base/sync/oneshot.h"
#include "coding/mode_guard.h"
#include "coding/test_project.h"
#include "coding/toolbox.h"
#include "screen/inline_test_console.h"

namespace zorvi::session {
namespace {

using agent::ApprovalDecision;
using platform::SessionMode;
using screen::RemoteEntry;
using screen::ScreenUpdate;
using Rows = std::vector<std::string>;

// The Terminal page as the run-event handler sees it: records what it is told, decides when the
// test says so.
class FakeLink final : public screen::RemoteLinkPort {
 public:
  // Flattens an entry to one string so that tests can compare whole lists. A failed result "bad
  // pattern" from subagent "sub" becomes "result bad pattern failed @sub". The text is built
  // before the lock is taken; an entry type without a branch is recorded as "other", so an
  // unexpected one still shows up in a comparison.
  void send(RemoteEntry entry, std::optional<std::string> subagent) override {
    std::string text = std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, RemoteEntry::Note>) return "note " + e.text;
          if constexpr (std::is_same_v<E, RemoteEntry::Step>)
            return "step " + e.label + "|" + e.arg;
          if constexpr (std::is_same_v<E, RemoteEntry::Result>)
            return "result " + e.text + (e.failed ? " failed" : "");
          if constexpr (std::is_same_v<E, RemoteEntry::Diff>) {
            std::string t = "diff " + std::to_string(e.start);
            for (const auto& l : e.removed) t += " -" + l;
            for (const auto& l : e.added) t += " +" + l;
            return t;
          }
          if constexpr (std::is_same_v<E, RemoteEntry::Checklist>) {
            std::string t = "checklist " + e.goal;
            for (const auto& i : e.items) t += " " + i.text + "=" + i.status;
            return t;
          }
          if constexpr (std::is_same_v<E, RemoteEntry::Answer>) return "answer " + e.text;
          if constexpr (std::is_same_v<E, RemoteEntry::Mode>)
            return "mode " + std::string(e.mode.word());
          return "other";
        },
        entry.value);
    if (subagent) text += " @" + *subagent;
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
  }
  void set_remote_on(bool) override {}
  void set_model_name(std::string) override {}
  bool take_closed_terminal(std::string_view) override { return false; }
  std::optional<std::string> take_pending_run(std::string_view) override { return std::nullopt; }
  // Hands a request out once: the exchange leaves none behind, so a later call sees no request
  // until the test asks for a mode again.
  std::optional<SessionMode> take_mode_request() override {
    std::lock_guard lock(mutex_);
    return std::exchange(mode_request_, std::nullopt);
  }
  std::optional<std::string> remote_id() override { return std::nullopt; }
  std::optional<screen::PageMessage> try_message() override { return std::nullopt; }
  // The predicate is never true, so this call ends only by the `Cancelled` thrown when the calling
  // task is stopped. The return merely satisfies the signature.
  std::optional<screen::PageMessage> next_message() override {
    wait_until([] { return false; });
    return std::nullopt;
  }
  // Call ids count up from "call-1" in the order of asking. Tests rely on this to script a
  // decision for a question by name, even before it has been asked.
  std::string ask(std::string question, std::string label, std::string arg) override {
    std::lock_guard lock(mutex_);
    asks_.push_back(question + "|" + label + "|" + arg);
    return "call-" + std::to_string(asks_.size());
  }
  // A decision made before this call counts as well, since the map keeps it and the predicate is
  // checked before sleeping. `wait_until` has released the mutex when it returns, so it is taken
  // again for the read; entries are never erased, so `at` finds the one waited for.
  bool wait_decision(std::string_view call) override {
    wait_until([&] { return decisions_.contains(std::string(call)); });
    std::lock_guard lock(mutex_);
    return decisions_.at(std::string(call));
  }
  void answered(std::string_view call, bool allow) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::string(call) + (allow ? " allow" : " refuse"));
  }
  // The stop is a latch: once `stop()` has been called, this and later calls return at once.
  screen::StopRequest wait_stopped() override {
    wait_until([&] { return stopped_; });
    return {};
  }

  // --- script ---
  void decide(std::string call, bool allow) {
    std::lock_guard lock(mutex_);
    decisions_[std::move(call)] = allow;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Nobody is woken here, unlike in `decide` and `stop`, because `take_mode_request` polls and
  // does not wait.
  void ask_for_mode(SessionMode mode) {
    std::lock_guard lock(mutex_);
    mode_request_ = mode;
  }
  Rows sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The notes sent, without the mode entries and the rest.
  Rows notes() {
    Rows out;
    // `sent()` returns a copy made under the lock, so the loop runs without holding it. The
    // subagent suffix stays on each note.
    for (const auto& s : sent())
      if (s.starts_with("note ")) out.push_back(s);
    return out;
  }
  Rows asks() {
    std::lock_guard lock(mutex_);
    return asks_;
  }
  Rows answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  // Waits as the calling task, so stopping that task ends the wait. The condition variable's wait
  // returns the predicate's last value: false means a stop came while the condition did not hold,
  // and that becomes `Cancelled`. If the condition already holds, the call returns normally even
  // when a stop was requested. `ready` runs with the mutex held and must not lock it again.
  template <class F>
  void wait_until(F ready) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait(lock, base::this_task::stop_token(), ready)) throw base::Cancelled{};
  }

  std::mutex mutex_;
  // The `_any` variant is needed because the wait that takes a stop token exists only there, not
  // on `std::condition_variable`.
  std::condition_variable_any cv_;
  Rows sent_;
  Rows asks_;
  Rows answers_;
  std::map<std::string, bool> decisions_;
  std::optional<SessionMode> mode_request_;
  bool stopped_ = false;
};

// What the test's full screen does with the next choice put to it.
struct Act {
  // Choose answers with `index`, Close answers with no option, and Hold leaves the reply open.
  // Close is the default, so a question the script did not foresee is closed at once and shows up
  // as a failed expectation, not as a hang.
  enum Kind { Choose, Close, Hold };
  Kind kind = Close;
  std::size_t index = 0;
  // Hold: runs on the screen's thread once the choice is up; the choice stays open until the
  // handler takes it down.
  std::function<void()> meanwhile;
};

// A copy of one choice as the screen received it, taken before it is answered. `title_style` is
// the style of the title's first span, or 0 for an empty title; `detail_styles` runs through the
// spans of all detail rows in order, so one row can add several entries.
struct Asked {
  std::string title;
  Rows details;
  Rows options;
  std::size_t highlighted = 0;
  screen::Style style = 0;
  std::vector<screen::Style> detail_styles;
  screen::Style title_style = 0;
  bool of_turn = false;
};

// A full session screen whose screen thread is the test's: it answers the choices from a script,
// answers typed questions, and records everything it was sent.
class FullScreen {
 public:
  // The screen handle gets an empty task, and the receiving end goes to `serve` on `thread_`
  // instead, which is how the test takes the screen thread's place. The link is attached before
  // that thread starts. The other fields are set by their initializers before this body runs, so
  // the thread finds them ready.
  explicit FullScreen(bool linked = true) {
    auto [tx, rx] = base::make_channel<ScreenUpdate>();
    screen_.emplace(screen::SessionScreen::with_full(std::move(tx), stop_watch, base::Task()));
    if (linked) screen_->attach_remote(link);
    thread_ = base::Task("test-screen", [this, rx = std::move(rx)]() mutable { serve(rx); });
  }
  ~FullScreen() { finish(); }

  const screen::SessionScreen& screen() const { return *screen_; }
  // Ends the screen and waits until the thread has seen everything sent before.
  void finish() {
    // An empty `screen_` marks the screen as finished, so the destructor can call this again after
    // a test has done so. `screen()` must not be used from then on.
    if (!screen_) return;
    screen_.reset();  // sends Shutdown
    // Updates are served in order and Shutdown comes last, so after the join everything sent
    // earlier has been recorded and the fields can be read without a lock.
    thread_.join();
  }

  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  // What the screen bumps on Ctrl-C while the agent works.
  std::shared_ptr<screen::StopWatch> stop_watch = std::make_shared<screen::StopWatch>(0);
  // One act is taken from the front for each choice shown. Fill this before calling the handler:
  // the screen thread pops from it without a lock.
  std::deque<Act> acts;
  std::deque<std::optional<std::string>> typed;  // answers to typed questions; none closes one
  // When set, a typed question is held open (until taken down) and this runs instead.
  std::function<void()> hold_typed;
  // Recorded (read after finish()).
  std::vector<Asked> asked;
  Rows questions;     // labels of typed questions
  int withdrawn = 0;  // Withdraw updates
  Rows lines;         // texts of transcript lines

 private:
  // The screen thread's loop. It ends on Shutdown or when the channel closes, and it is the only
  // writer of the recorded fields while it runs. At most one choice and one typed question are
  // held open at a time, each by keeping its reply sender in a local.
  void serve(screen::ScreenReceiver& rx) {
    std::optional<base::OneShotSender<std::optional<std::size_t>>> held;
    std::optional<base::OneShotSender<std::string>> held_typed;
    while (auto update = rx.recv()) {
      if (std::holds_alternative<ScreenUpdate::Shutdown>(update->value)) return;
      if (std::holds_alternative<ScreenUpdate::Withdraw>(update->value)) {
        ++withdrawn;
        // Dropping the held senders closes their one-shots, as a screen does when a question is
        // taken down. Only one of the two is normally set; resetting an empty one does nothing.
        held.reset();
        held_typed.reset();
      } else if (auto* line = std::get_if<ScreenUpdate::Line>(&update->value)) {
        std::visit(
            [&](const auto& item) {
              // Only transcript items that have a `line` member are recorded; the check is made at
              // compile time for each alternative, and the others pass silently.
              if constexpr (requires { item.line; }) lines.push_back(item.line.text());
            },
            line->item.value);
      } else if (auto* ask = std::get_if<ScreenUpdate::Ask>(&update->value)) {
        if (auto* choice = std::get_if<screen::ScreenPrompt::Choice>(&ask->prompt.value)) {
          Asked a{choice->title.text(),
                  {},
                  choice->options,
                  choice->picker.index,
                  choice->style,
                  {},
                  choice->title.spans().empty() ? screen::Style(0) : choice->title.spans()[0].style,
                  choice->of_turn};
          for (const auto& d : choice->details) {
            a.details.push_back(d.text());
            for (const auto& span : d.spans()) a.detail_styles.push_back(span.style);
          }
          asked.push_back(std::move(a));
          // With the script used up, a default `Act` closes the question. The act is moved out
          // before the pop, so its callback outlives the queue entry.
          Act act = acts.empty() ? Act{} : std::move(acts.front());
          if (!acts.empty()) acts.pop_front();
          if (act.kind == Act::Choose) choice->reply.send(act.index);
          if (act.kind == Act::Close) choice->reply.send(std::nullopt);
          if (act.kind == Act::Hold) {
            // The sender is stored before `meanwhile` runs, so the question is truly open when the
            // callback decides, stops or drops the asker. Without the move, the sender would die
            // with this update and the question would close by itself.
            held = std::move(choice->reply);
            if (act.meanwhile) act.meanwhile();
          }
        } else if (auto* q = std::get_if<screen::ScreenPrompt::Question>(&ask->prompt.value)) {
          questions.push_back(q->label.text());
          // Holding comes before the script: `continue` skips the `typed` answers, and the
          // question stays open until a Withdraw or the end of the loop drops its sender.
          if (hold_typed) {
            held_typed = std::move(q->reply);
            hold_typed();
            continue;
          }
          // Both an empty script and a scripted `nullopt` send nothing. The sender then goes away
          // with the update, which the handler sees as a typed question closed without an answer.
          // A blank text is different: it is sent as typed.
          std::optional<std::string> answer = typed.empty() ? std::nullopt : typed.front();
          if (!typed.empty()) typed.pop_front();
          if (answer) q->reply.send(*answer);
        }
      }
    }
  }

  std::optional<screen::SessionScreen> screen_;
  base::Task thread_;
};

// The session's side of one handler call: mode, workspace and checklist.
struct Session {
  // `make_queue` runs while `checklist` is being initialized and assigns to `plans`, so `plans`
  // must be declared before `checklist`. `project` likewise has to exist before the workspace is
  // made from its context.
  Session() : checklist("run-1", 1, std::nullopt, make_queue()) {
    workspace = std::make_shared<coding::ToolboxContext>(project.context());
  }
  ~Session() { checklist.close(); }
  base::Sender<bar::PlanUpdate> make_queue() {
    auto [tx, rx] = base::make_channel<bar::PlanUpdate>();
    plans = std::move(rx);
    return std::move(tx);
  }

  coding::testing::TestProject project;
  coding::SharedToolboxContext workspace;
  // Kept so that the queue's receiving end lives as long as the checklist that sends into it.
  // Moving this below `checklist` would let `make_queue` assign to a member that is not yet
  // constructed.
  base::Receiver<bar::PlanUpdate> plans;
  bar::RunChecklist checklist;
  SessionMode mode = SessionMode::Manual;
};

// A question together with the asker's end of its one-shot. `answer` is optional so that a test
// can reset it, which closes the receiver just as an asker that goes away would.
struct Approval {
  coding::RunEvent event;
  std::optional<base::OneShotReceiver<ApprovalDecision>> answer;
};

Approval approval(std::string tool, nlohmann::json arguments,
                  std::optional<std::string> subagent = std::nullopt) {
  auto [tx, rx] = base::make_oneshot<ApprovalDecision>();
  return {coding::RunEvent{coding::RunEvent::Approval{std::move(subagent), std::move(tool),
                                                      std::move(arguments), std::move(tx)}},
          std::move(rx)};
}

// The reply as the asker sees it: none when nothing was sent.
std::optional<ApprovalDecision> reply_of(Approval& a) {
  if (!a.answer) return std::nullopt;
  auto got = a.answer->try_take();
  if (!got) return std::nullopt;
  return *got;
}

ApprovalDecision allow() { return {ApprovalDecision::Allow{}}; }
ApprovalDecision deny(std::string text) { return {ApprovalDecision::Deny{std::move(text)}}; }

// A well-formed UUID, because the checklist test parses it with `base::Uuid::parse` and takes the
// value unchecked.
const std::string kSubRunId = "0b0c0d0e-0000-4000-8000-00000000002a";
// Start of the reply when the asker is told something: the typed text follows it exactly as typed,
// blanks around it included. `kBlank` is the whole reply when the person declined and gave no
// usable text.
const std::string kSaid = "The person declined this step and said: ";
const std::string kBlank = "The person declined this step. Stop and ask what they want instead.";

std::string mode_note(SessionMode mode) {
  return "note Mode: " + std::string(screen::mode_description(mode));
}

// --- Approvals on the full screen -------------------------------------------------------------

TEST(RunEventApproval, EveryOutcomeOfAQuestionOnTheFullScreen) {
  // What happens away from the scripted answer while a question is open. `StopAtFollowUp` waits
  // for the typed question; the others, apart from `Nothing`, act while the choice is up.
  enum class Elsewhere { Nothing, Allow, Refuse, AskerGone, TurnStop, CtrlC, StopAtFollowUp };
  struct Case {
    std::string name;
    // Hold is the default, which suits rows settled from elsewhere. A row that sets neither `act`
    // nor `elsewhere` would leave the handler waiting for an answer nobody gives.
    Act::Kind act = Act::Hold;
    std::size_t index = 0;
    Elsewhere elsewhere = Elsewhere::Nothing;
    std::deque<std::optional<std::string>> typed = {};
    std::optional<std::string> subagent = std::nullopt;
    // Expected:
    std::optional<ApprovalDecision> reply = std::nullopt;
    Rows notes = {};
    Rows answers = {};
    SessionMode mode = SessionMode::Manual;
    // Counts Withdraw updates: 0 when the screen's own answers settled everything, 1 when the
    // Terminal page, the asker or a stop ended a question that was still showing.
    int withdrawn = 0;
    Rows questions = {};
  };
  const std::string follow = "What should ZORVI do instead?";
  const std::string withdrawn_run = "note Withdrawn: the run that asked stopped.";
  const std::string withdrawn_sub = "note Withdrawn: the subagent that asked was stopped.";
  // A row without `reply` expects that nothing reached the asker. The typed "  use yarn " comes
  // back untrimmed, while " \t " counts as nothing said. Notes about a decision in the browser or
  // a withdrawal carry no subagent suffix, whereas "declined" does. The page also gets exactly one
  // answer in each row, a refusal when the asker is gone.
  const std::vector<Case> cases = {
      {.name = "yes",
       .act = Act::Choose,
       .index = 0,
       .reply = allow(),
       .answers = {"call-1 allow"}},
      {.name = "yes and switch to auto",
       .act = Act::Choose,
       .index = 1,
       .reply = allow(),
       .notes = {mode_note(SessionMode::Auto)},
       .answers = {"call-1 allow"},
       .mode = SessionMode::Auto},
      {.name = "no, then typed",
       .act = Act::Choose,
       .index = 2,
       .typed = {"  use yarn "},
       .subagent = kSubRunId,
       .reply = deny(kSaid + "  use yarn "),
       .notes = {"note declined @" + kSubRunId},
       .answers = {"call-1 refuse"},
       .questions = {follow}},
      {.name = "no, then blanks",
       .act = Act::Choose,
       .index = 2,
       .typed = {" \t "},
       .reply = deny(kBlank),
       .notes = {"note declined"},
       .answers = {"call-1 refuse"},
       .questions = {follow}},
      {.name = "no, then the typed question closed",
       .act = Act::Choose,
       .index = 2,
       .typed = {std::nullopt},
       .reply = deny(kBlank),
       .notes = {"note declined"},
       .answers = {"call-1 refuse"},
       .questions = {follow}},
      {.name = "closed without an option",
       .act = Act::Close,
       .reply = deny(kSaid + "the person stopped this step"),
       .notes = {"note declined"},
       .answers = {"call-1 refuse"}},
      {.name = "allowed on the Terminal page",
       .elsewhere = Elsewhere::Allow,
       .subagent = kSubRunId,
       .reply = allow(),
       .notes = {"note allowed in the browser"},
       .answers = {"call-1 allow"},
       .withdrawn = 1},
      {.name = "refused on the Terminal page",
       .elsewhere = Elsewhere::Refuse,
       .subagent = kSubRunId,
       .reply = deny(kBlank),
       .notes = {"note refused in the browser", "note declined @" + kSubRunId},
       .answers = {"call-1 refuse"},
       .withdrawn = 1},
      {.name = "the run that asked went away",
       .elsewhere = Elsewhere::AskerGone,
       .notes = {withdrawn_run},
       .answers = {"call-1 refuse"},
       .withdrawn = 1},
      {.name = "the subagent that asked went away",
       .elsewhere = Elsewhere::AskerGone,
       .subagent = kSubRunId,
       .notes = {withdrawn_sub},
       .answers = {"call-1 refuse"},
       .withdrawn = 1},
      // A stop takes the question down: closed without an option, so a run that goes on hears
      // it declined.
      {.name = "a stop from the Terminal page takes the question down",
       .elsewhere = Elsewhere::TurnStop,
       .reply = deny(kSaid + "the person stopped this step"),
       .notes = {"note declined"},
       .answers = {"call-1 refuse"},
       .withdrawn = 1},
      {.name = "Ctrl-C on the screen takes the subagent's question down",
       .elsewhere = Elsewhere::CtrlC,
       .subagent = kSubRunId,
       .reply = deny(kSaid + "the person stopped this step"),
       .notes = {"note declined @" + kSubRunId},
       .answers = {"call-1 refuse"},
       .withdrawn = 1},
      {.name = "no, then a stop takes the typed question down",
       .act = Act::Choose,
       .index = 2,
       .elsewhere = Elsewhere::StopAtFollowUp,
       .subagent = kSubRunId,
       .reply = deny(kBlank),
       .notes = {"note declined @" + kSubRunId},
       .answers = {"call-1 refuse"},
       .withdrawn = 1,
       .questions = {follow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    FullScreen full;
    Approval a = approval("run", {{"command", "npm test"}}, c.subagent);
    // Taken before the handler runs, because the stop is raised from the screen thread while the
    // handler is already waiting. The same signal is passed as `withdraw` in each case, so the
    // rows without a stop also show that an unraised signal changes nothing.
    screen::StopSignal turn_stop = full.screen().turn_stop(screen::CtrlCMark{});
    Act act{c.act, c.index, {}};
    switch (c.elsewhere) {
      case Elsewhere::Nothing:
        break;
      case Elsewhere::Allow:
      case Elsewhere::Refuse:
        // Runs on the screen thread once the choice is held. `ok` is captured by value when the
        // lambda is made; `full` is captured by reference and lives until after the join in
        // `finish()`.
        act.meanwhile = [&, ok = c.elsewhere == Elsewhere::Allow] {
          full.link->decide("call-1", ok);
        };
        break;
      case Elsewhere::AskerGone:
        // Drops only the receiver. The sender has gone into the handler with the event by then,
        // and the handler learns from the closed receiver that nobody waits for the reply.
        act.meanwhile = [&] { a.answer.reset(); };
        break;
      case Elsewhere::TurnStop:
        act.meanwhile = [&] { full.link->stop(); };
        break;
      case Elsewhere::CtrlC:
        // Bumping the counter is how the screen reports Ctrl-C, so this raises the turn's stop
        // without going through the link.
        act.meanwhile = [&] { full.stop_watch->modify([](std::uint64_t& n) { ++n; }); };
        break;
      case Elsewhere::StopAtFollowUp:
        // The choice itself is answered with option 2, "No", and the stop arrives only at the
        // typed question. The reply is therefore `kBlank`, a refusal without words, and not the
        // "stopped this step" text of a choice that was taken down.
        full.hold_typed = [&] { full.link->stop(); };
        break;
    }
    full.acts.push_back(std::move(act));
    full.typed = c.typed;

    on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
                 std::move(a.event), &turn_stop);
    full.finish();

    EXPECT_EQ(reply_of(a), c.reply);
    EXPECT_EQ(full.link->notes(), c.notes);
    // The question goes to the Terminal page once, whichever side settles it. The follow-up
    // question is not announced there.
    EXPECT_EQ(full.link->asks(), Rows{"Run this command?|Run|npm test"});
    EXPECT_EQ(full.link->answers(), c.answers);
    EXPECT_EQ(session.mode, c.mode);
    EXPECT_EQ(full.withdrawn, c.withdrawn);
    EXPECT_EQ(full.questions, c.questions);
    ASSERT_EQ(full.asked.size(), 1u);
    const Asked& q = full.asked[0];
    EXPECT_EQ(q.title, "Run this command?");
    EXPECT_EQ(q.title_style, screen::kWorking);
    // The label is padded to eight columns: "Run" takes three and five spaces follow; "Edit" in
    // the edit test gets four. The label is strong and the argument plain, hence two styles for
    // one row.
    EXPECT_EQ(q.details, Rows{"Run     npm test"});
    EXPECT_EQ(q.detail_styles, (std::vector<screen::Style>{screen::kStrong, screen::kPlain}));
    EXPECT_EQ(q.options, (Rows{"Yes", "Yes, and stop asking about commands: switch to Auto",
                               "No, tell ZORVI what to do instead"}));
    EXPECT_EQ(q.highlighted, 0u);
    EXPECT_EQ(q.style, 5);
    EXPECT_TRUE(q.of_turn) << "Ctrl-C on the question stops the turn";
  }
}

// "two" is the second line of the file, so the diff sent is "diff 2 -two +2". It goes to the page
// before the question is settled, and a plain yes adds no note after it. No stop signal is passed
// here, so `withdraw` stays null.
TEST(RunEventApproval, EditQuestionShowsTheDiffAndAsksAboutEdits) {
  Session session;
  session.project.write("a.txt", "one\ntwo\nthree\n");
  FullScreen full;
  full.acts.push_back({Act::Choose, 0, {}});
  Approval a = approval("edit_file", {{"path", "a.txt"}, {"old_text", "two"}, {"new_text", "2"}});
  on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
               std::move(a.event));
  full.finish();
  EXPECT_EQ(reply_of(a), allow());
  ASSERT_EQ(full.asked.size(), 1u);
  EXPECT_EQ(full.asked[0].title, "Allow this edit?");
  EXPECT_EQ(full.asked[0].details, Rows{"Edit    a.txt"});
  EXPECT_EQ(full.asked[0].options[1], "Yes, and stop asking about edits: switch to Auto");
  EXPECT_EQ(full.link->sent(), Rows{"diff 2 -two +2"});
}

// The command's lines end in CR LF. The screen shows "make" without the carriage return, while the
// page's question carries both lines unchanged, so the person there sees the whole command.
TEST(RunEventApproval, ALongCommandShowsItsFirstLineAndSendsItWhole) {
  Session session;
  FullScreen full;
  full.acts.push_back({Act::Choose, 0, {}});
  Approval a = approval("run", {{"command", "make\r\nmake test"}});
  on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
               std::move(a.event));
  full.finish();
  ASSERT_EQ(full.asked.size(), 1u);
  EXPECT_EQ(full.asked[0].details, Rows{"Run     make"});
  EXPECT_EQ(full.link->asks(), Rows{"Run this command?|Run|make\r\nmake test"});
}

// Covers calls the mode guard settles alone: neither the screen nor the page may be asked, yet the
// asker always gets a reply. A mode requested on the Terminal page is taken first, so its note and
// mode entry precede the refusal it causes.
TEST(RunEventApproval, TheGuardDecidesBeforeAnythingIsAsked) {
  struct Case {
    std::string name;
    SessionMode mode;
    std::optional<SessionMode> asked_on_terminal_page;
    std::string tool;
    std::optional<ApprovalDecision> reply;
    Rows sent;
    SessionMode mode_after;
    nlohmann::json arguments = nullptr;  // null: the tool's usual ones
  };
  const nlohmann::json edit = {{"path", "a.txt"}, {"old_text", "two"}, {"new_text", "2"}};
  // In the last row the string gets an explicit length so that it keeps its NUL: 11 characters for
  // "rm -f a.txt", one NUL and 10 for " --version" make 22. The reply is allow because the run
  // tool itself refuses such a command without starting it, so a question would be pointless.
  const std::vector<Case> cases = {
      {"plan refuses an edit after showing its diff",
       SessionMode::Plan,
       {},
       "edit_file",
       deny(std::string(coding::kPlanRefusal)),
       {"diff 2 -two +2 @" + kSubRunId, "note proposed, not done (Plan mode) @" + kSubRunId},
       SessionMode::Plan},
      {"plan refuses a command",
       SessionMode::Plan,
       {},
       "run",
       deny(std::string(coding::kPlanRefusal)),
       {"note proposed, not done (Plan mode) @" + kSubRunId},
       SessionMode::Plan},
      {"a read is never asked about",
       SessionMode::Manual,
       {},
       "read_file",
       allow(),
       {},
       SessionMode::Manual},
      {"auto lets an edit through",
       SessionMode::Auto,
       {},
       "edit_file",
       allow(),
       {"diff 2 -two +2 @" + kSubRunId},
       SessionMode::Auto},
      {"a mode set on the Terminal page applies to this call",
       SessionMode::Manual,
       SessionMode::Plan,
       "write_file",
       deny(std::string(coding::kPlanRefusal)),
       {mode_note(SessionMode::Plan), "mode plan",
        "note proposed, not done (Plan mode) @" + kSubRunId},
       SessionMode::Plan},
      {"a command the run tool refuses unstarted is not asked about",
       SessionMode::Manual,
       {},
       "run",
       allow(),
       {},
       SessionMode::Manual,
       {{"command", std::string("rm -f a.txt\0 --version", 22)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.project.write("a.txt", "one\ntwo\nthree\n");
    session.mode = c.mode;
    FullScreen full;
    if (c.asked_on_terminal_page) full.link->ask_for_mode(*c.asked_on_terminal_page);
    // All tools other than `run` share the edit's arguments; what matters to these rows is the
    // tool's name, the mode and the path.
    const nlohmann::json usual = c.tool == "run" ? nlohmann::json{{"command", "make"}} : edit;
    Approval a = approval(c.tool, c.arguments.is_null() ? usual : c.arguments, kSubRunId);
    on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
                 std::move(a.event));
    full.finish();
    EXPECT_EQ(reply_of(a), c.reply);
    EXPECT_EQ(full.link->sent(), c.sent);
    EXPECT_TRUE(full.asked.empty());
    EXPECT_TRUE(full.link->asks().empty());
    EXPECT_EQ(session.mode, c.mode_after);
  }
}

// Opening a FIFO for reading blocks until somebody writes, and reading /dev/zero never reaches an
// end. A handler that tried to read the old text for a diff would hang here, so each mode must
// settle the call without one. Manual mode still asks, just without showing a change.
TEST(RunEventApproval, AnEditOfWhatIsNotARegularFileIsSettledWithoutADiffInEveryMode) {
  struct Case {
    SessionMode mode;
    ApprovalDecision reply;
    std::size_t asked;
  };
  const Case cases[] = {
      {SessionMode::Plan, deny(std::string(coding::kPlanRefusal)), 0},
      {SessionMode::Manual, allow(), 1},
      {SessionMode::Auto, allow(), 0},
  };
  for (const Case& c : cases) {
    // A FIFO nobody writes, and a device that never ends.
    for (std::string path : {"fifo", "zero"}) {
      SCOPED_TRACE(path);
      Session session;
      ASSERT_EQ(::mkfifo((session.project.project() / "fifo").c_str(), 0600), 0);
      // The link sits inside the project and only its target is the device, so the path itself
      // looks like any other project file.
      std::filesystem::create_symlink("/dev/zero", session.project.project() / "zero");
      session.mode = c.mode;
      FullScreen full;
      // Used only in Manual mode; in Plan and Auto the act stays in the queue, because nothing is
      // asked.
      full.acts.push_back({Act::Choose, 0, {}});
      Approval a = approval("edit_file", {{"path", path}, {"old_text", "x"}, {"new_text", "y"}});
      on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
                   std::move(a.event));
      full.finish();
      EXPECT_EQ(reply_of(a), c.reply);
      EXPECT_EQ(full.asked.size(), c.asked);
      for (const std::string& row : full.link->sent()) EXPECT_FALSE(row.starts_with("diff")) << row;
    }
  }
}

// The first answer is option 1, which changes `session.mode` in place, and the second call reads
// the changed mode. Only one act is scripted: had the second write been asked about, the default
// act would have closed it and its reply would be a refusal.
TEST(RunEventApproval, SwitchingToAutoLetsTheNextChangeThrough) {
  Session session;
  FullScreen full;
  full.acts.push_back({Act::Choose, 1, {}});
  Approval first = approval("write_file", {{"path", "a.txt"}, {"content", "x"}});
  Approval second = approval("write_file", {{"path", "b.txt"}, {"content", "y"}});
  on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
               std::move(first.event));
  on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
               std::move(second.event));
  full.finish();
  EXPECT_EQ(reply_of(first), allow());
  EXPECT_EQ(reply_of(second), allow());
  EXPECT_EQ(full.asked.size(), 1u);
  EXPECT_EQ(session.mode, SessionMode::Auto);
}

// Without a link there are no page notes to read, so the withdrawal is checked in the screen's
// transcript, where it must be the only line.
TEST(RunEventApproval, WithoutALinkOnlyTheScreenOrTheAskerSettlesIt) {
  Session session;
  FullScreen full(/*linked=*/false);
  Approval a = approval("run", {{"command", "make"}});
  full.acts.push_back({Act::Hold, 0, [&] { a.answer.reset(); }});
  on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
               std::move(a.event));
  full.finish();
  EXPECT_EQ(full.withdrawn, 1);
  EXPECT_EQ(full.lines.size(), 1u);
  EXPECT_NE(full.lines.at(0).find("Withdrawn: the run that asked stopped."), std::string::npos);
}

TEST(RunEventApproval, AStoppedSessionTakesTheQuestionDownAndAnswersNothing) {
  // The session itself stops (its task is cancelled) while a question is open: the prompt goes,
  // and the asker's one-shot closes without an answer, once for the choice and once for the
  // typed follow-up.
  for (const bool follow_up : {false, true}) {
    SCOPED_TRACE(follow_up);
    Session session;
    FullScreen full(/*linked=*/false);
    base::Notify up;
    if (follow_up) {
      full.acts.push_back({Act::Choose, 2, {}});
      full.hold_typed = [&] { up.notify_one(); };
    } else {
      full.acts.push_back({Act::Hold, 0, [&] { up.notify_one(); }});
    }
    Approval a = approval("run", {{"command", "make"}});
    std::optional<base::Task> handler;
    // The handler needs a task of its own, since it watches the stop token of the task that calls
    // it. The event is moved into the task, so the reply's sender goes away with the handler and
    // the receiver then reports Closed.
    handler.emplace("handler", [&, event = std::move(a.event)]() mutable {
      on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
                   std::move(event));
    });
    // Wakes once the question is being held on the screen thread, so the stop meets an open
    // question and not a handler that has yet to ask.
    up.wait();
    handler.reset();  // stops and joins
    full.finish();
    EXPECT_EQ(full.withdrawn, 1);
    ASSERT_TRUE(a.answer);
    EXPECT_EQ(a.answer->try_take().error(), base::RecvError::Closed);
  }
}

// A stop that takes a question down also ends it on the Terminal page, which would otherwise
// keep showing it open: the call is announced as not allowed.
TEST(RunEventApproval, AStopTellsTheTerminalPageTheQuestionIsOver) {
  enum class Open { Choice, FollowUp, Proposal };
  for (const Open open : {Open::Choice, Open::FollowUp, Open::Proposal}) {
    SCOPED_TRACE(static_cast<int>(open));
    Session session;
    FullScreen full;
    base::Notify up;
    if (open == Open::FollowUp) {
      full.acts.push_back({Act::Choose, 2, {}});
      full.hold_typed = [&] { up.notify_one(); };
    } else {
      full.acts.push_back({Act::Hold, 0, [&] { up.notify_one(); }});
    }
    // Held outside the task so that the proposal's receiver stays open. If it were dropped, the
    // handler would see the asker gone and end the question by itself, before the stop this test
    // is about.
    std::optional<base::OneShotReceiver<bool>> proposal_answer;
    Approval a = approval("run", {{"command", "make"}});
    coding::RunEvent event = [&]() -> coding::RunEvent {
      if (open != Open::Proposal) return std::move(a.event);
      auto [tx, rx] = base::make_oneshot<bool>();
      proposal_answer.emplace(std::move(rx));
      return {coding::RunEvent::Proposal{"Save this repeat?", "Repeat", {}, std::move(tx)}};
    }();
    std::optional<base::Task> handler;
    handler.emplace("handler", [&, event = std::move(event)]() mutable {
      on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
                   std::move(event));
    });
    up.wait();
    handler.reset();  // the turn's stop cancels the handler
    full.finish();
    // The page hears a refusal although the asker's one-shot closes unanswered: cancelling the
    // handler must still end the question where it would otherwise stay visible.
    EXPECT_EQ(full.link->answers(), Rows{"call-1 refuse"});
  }
}

TEST(RunEventApproval, AScreenThatWentAwayDeclines) {
  Session session;
  // A handle whose screen thread has ended: its channel is closed, every Ask is dropped.
  auto [tx, rx] = base::make_channel<ScreenUpdate>();
  { auto gone = std::move(rx); }
  screen::SessionScreen screen = screen::SessionScreen::with_full(
      std::move(tx), std::make_shared<screen::StopWatch>(0), base::Task());
  Approval a = approval("run", {{"command", "make"}});
  on_run_event(screen, session.mode, session.workspace, session.checklist, std::move(a.event));
  // An Ask dropped by a dead channel counts like a choice closed without an option, so the asker
  // gets the same words and does not wait for ever.
  EXPECT_EQ(reply_of(a), deny(kSaid + "the person stopped this step"));
}

// --- Approvals on the inline screen and without a screen ----------------------------------------

struct InlineSession {
  // An inline screen over a scripted console, with a link attached. `console` is declared before
  // `screen` because the screen is built from it; both share the one script, so `interactive` set
  // here reaches the screen as well.
  explicit InlineSession(bool interactive) {
    console->interactive = interactive;
    screen.attach_remote(link);
  }
  std::shared_ptr<screen::testing::ConsoleScript> console =
      std::make_shared<screen::testing::ConsoleScript>(60, 30);
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  screen::SessionScreen screen =
      screen::SessionScreen::with_inline(screen::testing::make_inline(console));
};

// Options are typed as numbers from 1. With no line at all the choice counts as closed without an
// option, whereas "3" with nothing after it has already said no and yields `kBlank`. Only a typed
// "3" may bring up the follow-up question.
TEST(RunEventApproval, InlineScreenAnswers) {
  struct Case {
    Rows typed;  // lines typed to the chooser and the follow-up question
    std::optional<ApprovalDecision> reply;
    SessionMode mode;
  };
  const std::vector<Case> cases = {
      {{"1"}, allow(), SessionMode::Manual},
      {{"2"}, allow(), SessionMode::Auto},
      {{"3", "use yarn"}, deny(kSaid + "use yarn"), SessionMode::Manual},
      {{"3", "  "}, deny(kBlank), SessionMode::Manual},
      {{"3"}, deny(kBlank), SessionMode::Manual},
      {{}, deny(kSaid + "the person stopped this step"), SessionMode::Manual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    Session session;
    InlineSession in(/*interactive=*/false);
    for (const auto& line : c.typed) in.console->add_line(line);
    Approval a = approval("run", {{"command", "npm test"}});
    on_run_event(in.screen, session.mode, session.workspace, session.checklist, std::move(a.event));
    EXPECT_EQ(reply_of(a), c.reply);
    EXPECT_EQ(session.mode, c.mode);
    const std::string out = in.console->terminal.output();
    EXPECT_NE(out.find("Run this command?"), std::string::npos);
    EXPECT_NE(out.find("Run     npm test"), std::string::npos);
    EXPECT_EQ(out.find("What should ZORVI do instead?") != std::string::npos,
              !c.typed.empty() && c.typed[0] == "3");
  }
}

// The page decides from a second thread while the chooser reads keys. After the handler returns,
// `raw_open` must be back at 0: a chooser still holding the terminal in raw mode would compete
// with whatever reads keys next.
TEST(RunEventApproval, TerminalPageDecidesWhileTheInlineChooserIsOpen) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    Session session;
    InlineSession in(/*interactive=*/true);
    Approval a = approval("run", {{"command", "npm test"}});
    std::thread page([&] {
      in.console->terminal.wait_polls(2);  // the chooser is up and reading keys
      in.link->decide("call-1", allowed);
    });
    on_run_event(in.screen, session.mode, session.workspace, session.checklist, std::move(a.event));
    page.join();
    EXPECT_EQ(reply_of(a), allowed ? allow() : deny(kBlank));
    EXPECT_EQ(in.console->raw_open.load(), 0);  // the chooser had ended before the handler went on
    const Rows notes = allowed ? Rows{"note allowed in the browser"}
                               : Rows{"note refused in the browser", "note declined"};
    EXPECT_EQ(in.link->notes(), notes);
    EXPECT_EQ(in.link->answers(), Rows{allowed ? "call-1 allow" : "call-1 refuse"});
  }
}

// On the inline screen, Ctrl-C at a turn's question (the choice or the typed follow-up) stops
// the turn like on the full screen: the question is not read as a "no", and it goes with the stop.
TEST(RunEventApproval, CtrlCAtAnInlineQuestionStopsTheTurn) {
  for (const bool follow_up : {false, true}) {
    SCOPED_TRACE(follow_up ? "at the follow-up" : "at the choice");
    Session session;
    InlineSession in(/*interactive=*/true);
    Approval a = approval("run", {{"command", "npm test"}});
    // Only the test waits on this signal; the handler is not given it. This checks that Ctrl-C
    // raises the turn's stop, and the test then cancels the handler as the session loop would.
    screen::StopSignal turn_stop = in.screen.turn_stop(screen::CtrlCMark{});
    std::optional<base::Task> handler;
    handler.emplace("handler", [&, event = std::move(a.event)]() mutable {
      // As the session loop does for a question of the turn itself: the stop cancels the
      // handler, which does not watch the stop itself.
      on_run_event(in.screen, session.mode, session.workspace, session.checklist, std::move(event));
    });
    testkit::FakeTerminal& terminal = in.console->terminal;
    terminal.wait_polls(2);  // the chooser is up and reading keys
    if (follow_up) {
      terminal.type("3");
      // The follow-up drops what was typed before it showed: Ctrl-C comes once it is drawn.
      for (int i = 0; i < 10000; ++i) {
        if (terminal.output().find("What should ZORVI do instead?") != std::string::npos) break;
        terminal.wait_polls(terminal.polls() + 1);
      }
    }
    // In raw mode Ctrl-C arrives as the byte 3 and raises no signal, so the question's own key
    // handling has to turn it into a stop.
    terminal.type("\x03");
    EXPECT_TRUE(turn_stop.wait_for(std::chrono::seconds(30))) << "Ctrl-C did not stop the turn";
    handler.reset();  // the stop cancels the handler
    ASSERT_TRUE(a.answer);
    EXPECT_EQ(a.answer->try_take().error(), base::RecvError::Closed) << "the step was answered";
    // No "declined" note may appear: Ctrl-C stops the turn and is not an answer to the step. The
    // page still gets its refusal, which closes the question there.
    EXPECT_EQ(in.link->notes(), Rows{});
    EXPECT_EQ(in.link->answers(), Rows{"call-1 refuse"});
    EXPECT_EQ(in.console->raw_open.load(), 0);
  }
}

TEST(RunEventApproval, WithoutAScreenTheTerminalPageOrTheAskerSettlesIt) {
  Session session;
  {
    screen::SessionScreen none = screen::SessionScreen::without_screen();
    auto link = std::make_shared<FakeLink>();
    none.attach_remote(link);
    // Decided before the question exists. The link keeps the decision under "call-1", the id the
    // first question will get, so no second thread is needed.
    link->decide("call-1", true);
    Approval a = approval("edit_file", {{"path", "a.txt"}}, kSubRunId);
    on_run_event(none, session.mode, session.workspace, session.checklist, std::move(a.event));
    EXPECT_EQ(reply_of(a), allow());
    EXPECT_EQ(link->notes(), Rows{"note allowed in the browser"});
    EXPECT_EQ(link->answers(), Rows{"call-1 allow"});
  }
  {
    // Neither screen nor link: only the asker's going away ends the wait.
    screen::SessionScreen none = screen::SessionScreen::without_screen();
    Approval a = approval("run", {{"command", "make"}});
    // The receiver may go away before the handler starts waiting or while it waits; both must end
    // it. There is nothing to compare afterwards: the test passes by the handler returning.
    std::thread asker([&] { a.answer.reset(); });
    on_run_event(none, session.mode, session.workspace, session.checklist, std::move(a.event));
    asker.join();
  }
}

// --- Proposals --------------------------------------------------------------------------------

TEST(RunEventProposal, EveryOutcome) {
  enum class Elsewhere { Nothing, Allow, Refuse, AskerGone };
  struct Case {
    std::string name;
    Act::Kind act;
    std::size_t index;
    Elsewhere elsewhere;
    std::optional<bool> reply;
    Rows answers;
    int withdrawn;
  };
  const std::vector<Case> cases = {
      {"yes", Act::Choose, 0, Elsewhere::Nothing, true, {"call-1 allow"}, 0},
      {"no", Act::Choose, 1, Elsewhere::Nothing, false, {"call-1 refuse"}, 0},
      {"closed", Act::Close, 0, Elsewhere::Nothing, false, {"call-1 refuse"}, 0},
      {"allowed on the Terminal page", Act::Hold, 0, Elsewhere::Allow, true, {"call-1 allow"}, 1},
      {"refused on the Terminal page",
       Act::Hold,
       0,
       Elsewhere::Refuse,
       false,
       {"call-1 refuse"},
       1},
      {"the asker went away",
       Act::Hold,
       0,
       Elsewhere::AskerGone,
       std::nullopt,
       {"call-1 refuse"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    FullScreen full;
    auto [tx, rx] = base::make_oneshot<bool>();
    std::optional<base::OneShotReceiver<bool>> answer(std::move(rx));
    Act act{c.act, c.index, {}};
    if (c.elsewhere == Elsewhere::Allow || c.elsewhere == Elsewhere::Refuse) {
      act.meanwhile = [&, ok = c.elsewhere == Elsewhere::Allow] {
        full.link->decide("call-1", ok);
      };
    } else if (c.elsewhere == Elsewhere::AskerGone) {
      act.meanwhile = [&] { answer.reset(); };
    }
    full.acts.push_back(std::move(act));
    coding::RunEvent event{coding::RunEvent::Proposal{
        "Ask for this access?",
        "Sandbox",
        {"read the home folder (for example: ~/notes.txt)", "use the network (for example: curl)"},
        std::move(tx)}};
    on_run_event(full.screen(), session.mode, session.workspace, session.checklist,
                 std::move(event));
    full.finish();

    // Stays empty both when the receiver was dropped and when no answer was sent, which is what
    // the row for the vanished asker expects.
    std::optional<bool> got;
    if (answer) {
      if (auto v = answer->try_take()) got = *v;
    }
    EXPECT_EQ(got, c.reply);
    // Unlike an approval, a proposal leaves no trace in the transcript or in the page's notes,
    // even when it was settled in the browser or withdrawn.
    EXPECT_EQ(full.link->notes(), Rows{});
    EXPECT_EQ(full.lines, Rows{});
    // The page takes a single argument string, so the two detail rows arrive joined by " · ",
    // while the screen keeps them as separate rows.
    EXPECT_EQ(full.link->asks(),
              Rows{"Ask for this access?|Sandbox|read the home folder (for example: ~/notes.txt) "
                   "· use the network (for example: curl)"});
    EXPECT_EQ(full.link->answers(), c.answers);
    EXPECT_EQ(full.withdrawn, c.withdrawn);
    ASSERT_EQ(full.asked.size(), 1u);
    const Asked& q = full.asked[0];
    EXPECT_EQ(q.title, "Ask for this access?");
    EXPECT_EQ(q.title_style, screen::kStrong);
    EXPECT_EQ(q.details, (Rows{"read the home folder (for example: ~/notes.txt)",
                               "use the network (for example: curl)"}));
    EXPECT_EQ(q.detail_styles, (std::vector<screen::Style>{screen::kPlain, screen::kPlain}));
    EXPECT_EQ(q.options, (Rows{"Yes, save it", "No"}));
    EXPECT_EQ(q.highlighted, 1u);  // Enter alone refuses
    EXPECT_EQ(q.style, 3);
    EXPECT_TRUE(q.of_turn);
  }
}

// A question that a stop took down while it waited behind another is settled without being shown:
// an approval's asker hears it declined and may go on, a proposal's hears no.
TEST(RunEventQuestion, OneTakenDownBeforeItShowedIsDeclinedUnseen) {
  auto [approval_tx, approval] = base::make_oneshot<ApprovalDecision>();
  decline_unshown(
      coding::RunEvent{coding::RunEvent::Approval{"0b0c0d0e-0000-4000-8000-00000000002a",
                                                  "edit_file",
                                                  {{"path", "README.md"}},
                                                  std::move(approval_tx)}});
  auto decision = approval.try_take();
  ASSERT_TRUE(decision.has_value());
  const auto* deny = std::get_if<ApprovalDecision::Deny>(&decision->value);
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(deny->reason, "The person declined this step and said: the person stopped this step");

  auto [proposal_tx, proposal] = base::make_oneshot<bool>();
  decline_unshown(coding::RunEvent{
      coding::RunEvent::Proposal{"Save this repeat?", "Repeat", {}, std::move(proposal_tx)}});
  auto answer = proposal.try_take();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
}

// --- Displays ---------------------------------------------------------------------------------

TEST(RunEventDisplay, StepResults) {
  struct Case {
    std::string tool;
    std::string output;
    bool failed;
    Rows quiet;    // sent with verbose off
    Rows verbose;  // sent with verbose on (after the verbose note)
  };
  const std::vector<Case> cases = {
      {"read_file", "a\nb\nc", false, {"note ✓ 3 lines @sub"}, {"note ✓ 3 lines @sub"}},
      {"read_file", "a\r\n\r\nb\n", false, {"note ✓ 3 lines @sub"}, {"note ✓ 3 lines @sub"}},
      {"list_files", "", false, {"note ✓ 0 found @sub"}, {"note ✓ 0 found @sub"}},
      {"search", "x:1\ny:2\n", false, {"note ✓ 2 found @sub"}, {"note ✓ 2 found @sub"}},
      {"write_file", "", false, {"note ✓ done @sub"}, {"note ✓ done @sub"}},
      {"edit_file",
       "Edited a.txt\r\nmore",
       false,
       {"note ✓ Edited a.txt @sub"},
       {"note ✓ Edited a.txt @sub"}},
      {"search", "bad pattern", true, {}, {"result bad pattern failed @sub"}},
      {"run", "ok\n", false, {}, {"result ok @sub"}},
  };
  for (const Case& c : cases) {
    for (const bool verbose : {false, true}) {
      SCOPED_TRACE(c.tool + " " + c.output + (verbose ? " verbose" : ""));
      Session session;
      InlineSession in(/*interactive=*/false);
      if (verbose) in.screen.set_verbose(1);
      // Turning verbose on may itself send entries, so the list is measured here and that many are
      // cut from its front before comparing.
      const std::size_t before = in.link->sent().size();
      on_run_event(
          in.screen, session.mode, session.workspace, session.checklist,
          coding::RunEvent{coding::RunEvent::StepResult{c.failed, "sub", c.tool, c.output, false}});
      Rows sent = in.link->sent();
      sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(sent, verbose ? c.verbose : c.quiet);
    }
  }
}

// Uses the real tools instead of made-up output, so a change in the wording of their "nothing
// found" lines that breaks the count is noticed here.
TEST(RunEventDisplay, ASearchOrListingThatFindsNothingIsNotedAsNoneFound) {
  // The tools' own "nothing found" lines are no matches, whatever lines the searched text spans.
  coding::testing::TestProject p;
  p.write("a.txt", "hello\n");
  auto [events, inbox] = base::make_channel<coding::RunEvent>();
  const auto tools =
      coding::build_toolbox(std::make_shared<coding::ToolboxContext>(p.context()), events, nullptr);
  // Looks a tool up by name and dereferences the result directly, so `name` must be one that
  // `build_toolbox` creates.
  auto tool = [&](std::string_view name) {
    const auto found =
        std::ranges::find_if(tools, [&](const auto& t) { return t->name() == name; });
    return *found;
  };
  struct Case {
    std::string tool;
    nlohmann::json arguments;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"search", {{"text", "Absent"}}, "note ✓ 0 found"},
      {"search", {{"text", "hel\nlo\n"}}, "note ✓ 0 found"},
      {"list_files", {{"path", "missing"}}, "note ✓ 0 found"},
      {"search", {{"text", "hello"}}, "note ✓ 1 found"},
      {"list_files", {{"path", "."}}, "note ✓ 1 found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    ASSERT_TRUE(tool(c.tool)->execute(c.arguments));
    // The tool puts its event into the channel before `execute` returns, so a receive that does
    // not wait is enough. The event is then passed to the handler just as the tool made it.
    auto event = inbox.try_recv();
    ASSERT_TRUE(event);
    Session session;
    InlineSession in(/*interactive=*/false);
    const std::size_t before = in.link->sent().size();
    on_run_event(in.screen, session.mode, session.workspace, session.checklist, std::move(*event));
    Rows sent = in.link->sent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent, Rows{c.note});
  }
}

TEST(RunEventDisplay, ChecklistsAnswersAndBarChanges) {
  Session session;
  InlineSession in(/*interactive=*/false);
  in.screen.set_verbose(1);
  const std::vector<agent::PlanItem> plan = {{"s1", "read", agent::PlanStatus::Done},
                                             {"s2", "edit", agent::PlanStatus::Active}};
  // Sends each value through the same screen and session, so the checklist and the link's list
  // build up over the test and are compared in order at the end.
  auto show = [&](coding::RunEvent::Value value) {
    on_run_event(in.screen, session.mode, session.workspace, session.checklist,
                 coding::RunEvent{std::move(value)});
  };
  const std::size_t before = in.link->sent().size();

  show(coding::RunEvent::Checklist{std::nullopt, "Fix the build", plan});
  EXPECT_EQ(session.checklist.goal(), "Fix the build");
  EXPECT_EQ(session.checklist.items(), plan);

  const agent::DelegationContext sub{"look around", base::Uuid::parse(kSubRunId).value(),
                                     std::nullopt, 7};
  // With a delegation context the plan goes into the entry for that subagent, found by its run id.
  // The entry keeps the goal "sub goal", while the page's checklist is headed by the delegated
  // task, "look around".
  show(coding::RunEvent::Checklist{sub, "sub goal", plan});
  const bar::SubRunChecklist* entry = session.checklist.sub_run(kSubRunId);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->items, plan);
  EXPECT_EQ(entry->goal, "sub goal");

  show(coding::RunEvent::Answer{kSubRunId, "found it"});
  // A bar change is drawn on the inline screen only: "Nightly report" must appear in the
  // terminal's output, and the list of sent entries below has no row for it.
  coding::BarChange change{coding::BarChange::Kind::Added, coding::CardRow{}};
  change.row.id = "agent-1";
  change.row.text = "Nightly report";
  show(coding::RunEvent::BarChange{change});

  Rows sent = in.link->sent();
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(sent, (Rows{"checklist Fix the build read=done edit=active",
                        "checklist look around read=done edit=active @" + kSubRunId,
                        "answer found it @" + kSubRunId}));
  EXPECT_NE(in.console->terminal.output().find("Nightly report"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::session
