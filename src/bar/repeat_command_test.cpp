/*
 * Runs repeat_command against a fake platform, a fake screen and a fake remote link, and compares
 * the screen's log with the expected lines. The fixture prepares an agent and a next run time, and
 * its run() clears the log, runs one command and returns what was said. Answers are prepared
 * beforehand: a pick on the screen, or a decision queued in FakeLink. Request counts then show
 * what reached the platform, and the link's log shows what the page was told.
 */
#include "bar/repeat_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bar/bar_test_util.h"
#include "base/sync/channel.h"
#include "base/sync/task.h"
#include "base/text/percent.h"
#include "testkit/fake_platform.h"
#include "testkit/scoped_env.h"

namespace zorvi::bar {
namespace {

using testing::FakeBarScreen;
using testkit::FakePlatform;
using testkit::RecordedRequest;
using testkit::reply;
using testkit::reply_json;
using Kind = BarScreen::Kind;

// The Terminal page's side of the link: questions asked, decisions given by the test (none
// until then), answers reported.
class FakeLink : public screen::RemoteLinkPort {
 public:
  void send(screen::RemoteEntry, std::optional<std::string>) override {}
  void set_remote_on(bool) override {}
  void set_model_name(std::string) override {}
  bool take_closed_terminal(std::string_view) override { return false; }
  std::optional<std::string> take_pending_run(std::string_view) override { return std::nullopt; }
  std::optional<platform::SessionMode> take_mode_request() override { return std::nullopt; }
  // An empty id stands for remote control being off; decide() then does not count on the page for
  // an answer.
  std::optional<std::string> remote_id() override {
    if (!remote_on) return std::nullopt;
    return "t-1";
  }
  std::optional<screen::PageMessage> try_message() override { return std::nullopt; }
  std::optional<screen::PageMessage> next_message() override { return std::nullopt; }
  screen::StopRequest wait_stopped() override { return {}; }

  // The id is the same for every question, so tests tell questions apart by their order in the
  // log.
  std::string ask(std::string question, std::string label, std::string arg) override {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("ask call-1: {} / {} / {}", question, label, arg));
    return "call-1";
  }
  // Takes decisions from a channel, so one sent before the question is asked is kept and answers
  // it at once. With none sent, this blocks until the task is stopped.
  bool wait_decision(std::string_view call) override {
    EXPECT_EQ(call, "call-1");
    auto allow = decisions_.second.recv();  // throws base::Cancelled when stopped
    if (!allow) throw std::runtime_error("no decision");
    return *allow;
  }
  void answered(std::string_view call, bool allow) override {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("answered {}: {}", call, allow));
  }

  std::atomic<bool> remote_on{true};

  // The page decides the open question.
  void decide(bool allow) { decisions_.first.send(allow); }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::pair<base::Sender<bool>, base::Receiver<bool>> decisions_ = base::make_channel<bool>();
  // The command may run on a task of its own while the test reads the log, so both sides lock. It
  // is mutable because log() is const.
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

// The portal's answer with a single agent. Its terminal `t-1` is the one the fixture's context
// names, and its id `a-1` is the `from_agent` of one_workflow(). Without work the key is still
// there, holding null.
std::string bar_answer(std::optional<std::string> work = "tidy the logs") {
  nlohmann::ordered_json agent = {{"id", "a-1"},     {"title", "Tidy"},   {"status", "idle"},
                                  {"group", 0},      {"terminal", "t-1"}, {"ended", false},
                                  {"steps_done", 0}, {"steps_total", 0}};
  agent["work"] = work ? nlohmann::ordered_json(*work) : nlohmann::ordered_json();
  return nlohmann::ordered_json{{"revision", 1}, {"agents", {agent}}}.dump();
}

// The card's two lines as the fake screen logs them, joined by " | ". The page gets the same lines
// joined by a middle dot, so its text is spelled out separately.
constexpr std::string_view kCard =
    "Repeat this agent's work as a workflow on a compute computer | every weekday at 09:00 "
    "Europe/Berlin \u2014 next: Sun 09:00";

class RepeatCommandTest : public ::testing::Test {
 protected:
  // Pins the process to UTC before tzset() reads TZ, so a time printed in local time is the same
  // on any machine. The context has a zone of its own, Europe/Berlin, which shows up in the saved
  // schedule.
  RepeatCommandTest() : tz_("TZ", "UTC0"), context_(platform.url(), "tok", "Europe/Berlin", "t-1") {
    tzset();
    platform.server().on("GET", "/api/v1/me/agents/bar", reply_json(200, bar_answer()));
    platform.set_check_next({FakePlatform::kWorkflowNextAt});
  }
  ~RepeatCommandTest() override { tzset(); }

  std::vector<std::string> run(std::string_view text, const FakeBarScreen& screen,
                               const coding::RepeatContext* context = nullptr) {
    // Leaves only this command's lines in the returned log. A pick set earlier survives the
    // clearing, so one set_pick() can serve several runs.
    screen.clear();
    repeat_command(context ? *context : context_, text, screen);
    return screen.log();
  }
  std::vector<std::string> run(std::string_view text) { return run(text, screen_); }
  // Counts exact matches since the fixture was made, not since the last command, so later
  // expectations in a test include the earlier requests.
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : platform.requests()) n += r.method == method && r.path == path;
    return n;
  }
  // Replaces the platform's list with one workflow of agent `a-1`. The quotes in the title show
  // that titles are printed as they are. Without a schedule or a next time the key is left out
  // rather than set to null.
  void one_workflow(bool paused, bool scheduled = true, bool next = true) {
    nlohmann::ordered_json w = {{"id", "wf-1"},
                                {"title", "Tidy \"logs\""},
                                {"from_agent", "a-1"},
                                {"steps", nlohmann::ordered_json::array()},
                                {"paused", paused}};
    if (scheduled) w["schedule"] = {{"rule", "30 8 * * 1"}, {"zone", "Asia/Tokyo"}};
    if (next) w["next_at"] = FakePlatform::kWorkflowNextAt;
    platform.set_workflows(nlohmann::ordered_json::array({w}).dump());
  }

  testkit::ScopedEnv tz_;
  // Must come before `context_`, which is built from its url(): members are initialised in the
  // order of their declaration.
  FakePlatform platform;
  coding::RepeatContext context_;
  FakeBarScreen screen_{Kind::Full};
};

using Log = std::vector<std::string>;

TEST_F(RepeatCommandTest, HelpLinesLineUpAndOnlyLowerCaseHelpIsHelp) {
  EXPECT_EQ(
      run("  help "),
      (Log{"note: /repeat                          show this agent's workflow and when it "
           "runs next",
           "note: /repeat <when>                   repeat this agent's work: every weekday "
           "at 9:00, \u2026",
           "note: /repeat run                      run it now",
           "note: /repeat pause | resume           stop it running on its schedule for "
           "now, or carry on",
           "note: /repeat off                      delete it (its runs stay on the portal)"}));
  // With a capital the word is a schedule phrase, and the refusal quotes it in lower case. One
  // line means that no question was asked.
  const Log refused = run("Help");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("problem: \"help\" is not a time ZORVI can repeat on."));
  // Neither the help nor the refusal of a bad phrase needs the platform.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(RepeatCommandTest, ShowsTheWorkflowAsStored) {
  EXPECT_EQ(run(""), (Log{"note: This agent's work does not repeat. /repeat <when> makes it a "
                          "workflow: every hour, every day at 9:00, every weekday at 9:00, every "
                          "monday at 18:30, or a 5-field cron such as 0 9 * * 1-5."}));
  one_workflow(false);
  EXPECT_EQ(run(""), (Log{"note: \"Tidy \"logs\"\" runs on cron 30 8 * * 1 (Asia/Tokyo); next "
                          "Sun 09:00."}));
  one_workflow(true);
  EXPECT_EQ(run(""), (Log{"note: \"Tidy \"logs\"\" is paused: it runs on cron 30 8 * * 1 "
                          "(Asia/Tokyo). /repeat resume carries on."}));
  // With neither a schedule nor a next time, both fallback texts appear in one sentence.
  one_workflow(false, false, false);
  EXPECT_EQ(run(""), (Log{"note: \"Tidy \"logs\"\" runs only when run; next not scheduled."}));

  // Without a terminal there is no way to tell which agent is meant, so the lookup fails before
  // any workflow is shown. The blank text also shows that spaces alone count as no text.
  const coding::RepeatContext no_page(platform.url(), "tok", "UTC", std::nullopt);
  EXPECT_EQ(run(" ", screen_, &no_page),
            (Log{"problem: " + std::string(coding::kRepeatNeedsTerminal)}));
}

TEST_F(RepeatCommandTest, RunPauseResumeAndOff) {
  // The list is still empty here, so the verbs stop at require_workflow with the same problem.
  for (std::string_view word : {"run", "pause", "resume", "off", "stop"}) {
    EXPECT_EQ(run(word), (Log{"problem: " + std::string(coding::kRepeatNoWorkflow)})) << word;
  }
  one_workflow(false);
  EXPECT_EQ(run("run"), (Log{"note: \"Tidy \"logs\"\" is running: its run shows on the Terminal "
                             "page under \u21ba."}));
  EXPECT_EQ(count("POST", "/api/v1/me/workflows/wf-1/run"), 1u);
  EXPECT_EQ(run("pause"), (Log{"note: Paused. /repeat resume carries on."}));
  EXPECT_EQ(run("resume"), (Log{"note: Resumed; next Sun 09:00."}));

  // The answer decides the sentence, not the word typed.
  platform.server().on("POST", "/api/v1/me/workflows/wf-1/pause",
                       reply_json(200, R"({"id":"wf-1","title":"t","steps":[],"paused":false})"));
  // `pause` was typed, but the canned answer has `paused` false and no next time, so the resumed
  // sentence is printed with its fallback.
  EXPECT_EQ(run("pause"), (Log{"note: Resumed; next not scheduled."}));

  // From here the run route answers with canned replies. A 404 gets a sentence of its own from
  // agent_bar_error_text.
  platform.server().on("POST", "/api/v1/me/workflows/wf-1/run", reply(404));
  EXPECT_EQ(run("run"), (Log{"problem: the portal does not know that agent"}));
  // A successful status is not enough: `{}` lacks what a workflow needs, so decoding fails and the
  // run is reported as a problem.
  platform.server().on("POST", "/api/v1/me/workflows/wf-1/run", reply_json(200, "{}"));
  EXPECT_EQ(run("run"), (Log{"problem: HTTP error: error decoding response body"}));

  EXPECT_EQ(run("stop"), (Log{"note: This agent's work no longer repeats."}));
  EXPECT_EQ(platform.workflows(), "[]");
  // `stop` has emptied the list, so the workflow is put back for `off` to delete. That makes two
  // DELETE requests in all.
  one_workflow(false);
  EXPECT_EQ(run("off"), (Log{"note: This agent's work no longer repeats."}));
  EXPECT_EQ(count("DELETE", "/api/v1/me/workflows/wf-1"), 2u);
}

// The workflow's id comes from the portal's answer and goes into each verb's path: empty or a dot
// segment, the request would reach a shorter path (curl removes dot segments), so it is not sent.
TEST_F(RepeatCommandTest, AWorkflowIdThatIsNoPathSegmentIsNeverSent) {
  for (const std::string id : {"", ".", ".."}) {
    nlohmann::ordered_json w = {{"id", id},
                                {"title", "Tidy"},
                                {"from_agent", "a-1"},
                                {"steps", nlohmann::ordered_json::array()},
                                {"paused", false}};
    platform.set_workflows(nlohmann::ordered_json::array({w}).dump());
    // The expected text is taken from the encoder, so the test follows its wording and proves that
    // the refusal comes from there.
    const std::string refused = "problem: " + base::text::encode_path_segment(id).error();
    for (std::string_view word : {"run", "pause", "resume", "off"}) {
      EXPECT_EQ(run(word), (Log{refused})) << word << " '" << id << "'";
    }
  }
  // The twelve commands, three ids by four verbs, could still look the workflow up, but nothing
  // that changes it was sent.
  for (const RecordedRequest& r : platform.requests()) {
    EXPECT_EQ(r.method, "GET") << r.method << " " << r.target;
  }
}

TEST_F(RepeatCommandTest, SavesAfterYesOnTheScreen) {
  // Pick 0 is the first choice, the yes.
  screen_.set_pick(0);
  EXPECT_EQ(run("every weekday at 9:00"),
            (Log{fmt::format("ask: Save this repeat? / {} / Yes, save it | No", kCard),
                 "note: Saved: \"Tidy\" runs every weekday at 09:00 (Europe/Berlin) as a workflow "
                 "on a compute computer; next Sun 09:00."}));
  EXPECT_EQ(count("POST", "/api/v1/me/workflows"), 1u);
}

TEST_F(RepeatCommandTest, NoOrAClosedPromptSavesNothing) {
  // Index 1 is the no; the empty pick is a prompt closed without a choice. Both must end the same
  // way.
  for (std::optional<std::size_t> pick :
       {std::optional<std::size_t>(1), std::optional<std::size_t>()}) {
    screen_.set_pick(pick);
    EXPECT_EQ(run("every weekday at 9:00"),
              (Log{fmt::format("ask: Save this repeat? / {} / Yes, save it | No", kCard),
                   "note: Not saved."}));
  }
  EXPECT_EQ(count("POST", "/api/v1/me/workflows"), 0u);
  // The agent is not even looked up before a yes, because save_repeat does that.
  EXPECT_EQ(count("GET", "/api/v1/me/agents/bar"), 0u);

  // A phrase that is not a time asks nothing.
  const Log refused = run("every 2 hours");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("problem: \"every 2 hours\" is not a time")) << refused[0];
}

// Whether the session has a terminal and the agent has work is found out while saving. The
// question therefore comes first in the log and the problem after it.
TEST_F(RepeatCommandTest, PreconditionsShowOnlyAfterYes) {
  screen_.set_pick(0);
  const coding::RepeatContext no_page(platform.url(), "tok", "UTC", std::nullopt);
  const Log log = run("daily at noon", screen_, &no_page);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("ask: Save this repeat?"));
  EXPECT_EQ(log[1], "problem: " + std::string(coding::kRepeatNeedsTerminal));

  // Now the agent is found but its work is null. Only the last line is compared, since the
  // question precedes it again.
  platform.server().on("GET", "/api/v1/me/agents/bar", reply_json(200, bar_answer(std::nullopt)));
  EXPECT_EQ(run("daily at noon").back(), "problem: " + std::string(coding::kRepeatNoWork));
}

TEST_F(RepeatCommandTest, TheTerminalPageCanDecideFirst) {
  auto link = std::make_shared<FakeLink>();
  // No pick is set, so the fake prompt stays open until the race takes it down; "withdrawn" in the
  // log is the proof.
  screen_.set_remote(link);
  // The person does not answer; the page allows: the prompt is taken down and the save goes on.
  link->decide(true);
  EXPECT_EQ(run("every weekday at 9:00"),
            (Log{fmt::format("ask: Save this repeat? / {} / Yes, save it | No", kCard), "withdrawn",
                 "note: Saved: \"Tidy\" runs every weekday at 09:00 (Europe/Berlin) as a workflow "
                 "on a compute computer; next Sun 09:00."}));
  EXPECT_EQ(link->log(),
            (Log{fmt::format("ask call-1: Save this repeat? / Repeat / "
                             "Repeat this agent's work as a workflow on a compute computer \u00b7 "
                             "every weekday at 09:00 Europe/Berlin \u2014 next: Sun 09:00"),
                 "answered call-1: true"}));

  // The person says no first: the page is told.
  auto second = std::make_shared<FakeLink>();
  // A fresh link with no decision queued: its side of the race blocks, so the screen's no is the
  // only possible answer.
  screen_.set_remote(second);
  screen_.set_pick(1);
  EXPECT_EQ(run("hourly").back(), "note: Not saved.");
  EXPECT_EQ(second->log().back(), "answered call-1: false");
  // Still one save, the one from the first half of the test.
  EXPECT_EQ(count("POST", "/api/v1/me/workflows"), 1u);
}

TEST_F(RepeatCommandTest, StoppedWhileAskingTakesTheQuestionDownEverywhere) {
  auto link = std::make_shared<FakeLink>();
  screen_.set_remote(link);
  screen_.clear();
  // The command blocks while the question is open, so it needs a task of its own that this thread
  // can stop.
  base::Task command("repeat", [&] { repeat_command(context_, "hourly", screen_); });
  // Wait for the question to be on the screen, then stop the command.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline keeps a question that never appears from hanging the test; the assertion after
  // the loop then fails instead.
  while (screen_.log().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(screen_.log().size(), 1u);
  // Assigning an empty task stops the running command. The checks below read the logs straight
  // away, so they rely on its cleanup being over by then.
  command = base::Task();
  EXPECT_EQ(screen_.log().back(), "withdrawn");
  EXPECT_EQ(link->log().back(), "answered call-1: false");
  EXPECT_EQ(count("POST", "/api/v1/me/workflows"), 0u);
}

TEST_F(RepeatCommandTest, WithoutAScreenOnlyThePageCanAnswer) {
  // This screen cannot show a prompt and has no link yet, so decide() returns before starting the
  // race.
  FakeBarScreen placed(Kind::None);
  // Nobody to ask at all: refused at once instead of waiting forever.
  EXPECT_EQ(run("hourly", placed), (Log{"note: Not saved."}));

  auto link = std::make_shared<FakeLink>();
  placed.set_remote(link);
  // With a link the page's decision alone settles it: a no first, then a yes, queued just before
  // the command that uses it.
  link->decide(false);
  EXPECT_EQ(run("hourly", placed), (Log{"note: Not saved."}));
  EXPECT_EQ(link->log().back(), "answered call-1: false");
  link->decide(true);
  EXPECT_TRUE(run("hourly", placed).back().starts_with("note: Saved: \"Tidy\" runs every hour"));
  EXPECT_EQ(count("POST", "/api/v1/me/workflows"), 1u);

  // Remote control off: the page never sees the question either.
  link->remote_on = false;
  // No decision is queued, so waiting for one would hang here. The question was still opened on
  // the link, so it must still be closed with a no.
  EXPECT_EQ(run("hourly", placed), (Log{"note: Not saved."}));
  EXPECT_EQ(link->log().back(), "answered call-1: false");
}

}  // namespace
}  // namespace zorvi::bar
