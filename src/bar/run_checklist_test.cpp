/*
 * Checks the checklist from two sides. The first tests hold the receiving end of the queue and
 * read the updates straight from it; the later ones run `post_plans` against a fake server and
 * compare the request bodies. The checklist owns the sending end, so the point where it is
 * destroyed matters throughout: it triggers the last report of a run that was not closed, and it
 * closes the queue, without which joining the poster would never return. That is why checklists
 * sit in inner scopes or are reset by hand.
 */
#include "bar/run_checklist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bar/agent_bar_client.h"
#include "bar/bar_test_util.h"
#include "base/json/writer.h"
#include "base/sync/notify.h"
#include "testkit/dropping_server.h"
#include "testkit/fake_platform.h"
#include "testkit/fake_server.h"

namespace zorvi::bar {
namespace {

using namespace std::chrono_literals;
using agent::PlanItem;
using agent::PlanStatus;
using records::StepStatus;

constexpr std::string_view kPlanPath = "/api/v1/me/agents/bar/plan";
const std::string kBar = R"({"revision":1,"agents":[]})";

// The text must be a well-formed UUID, as the parse result is dereferenced unchecked.
base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text); }
// These go in through `uuid()` and are expected back as run keys, so they must be spelled the way
// `base::Uuid` prints them. `kSubA` also has to sort before `kSubB`, which the test of a run cut
// short relies on after its sort.
const std::string kSubA = "11111111-2222-4333-8444-555555555555";
const std::string kSubB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kParent = "99999999-8888-4777-8666-555555555555";

// A checklist whose queue the test reads itself.
struct Queued {
  explicit Queued(std::uint32_t turn = 1, std::optional<std::string> terminal = std::nullopt) {
    // The only sender moves into the checklist, so the fixture keeps none that would hold the
    // queue open.
    auto [sender, receiver] = base::make_channel<PlanUpdate>();
    updates = std::move(receiver);
    // Built in place because the checklist's move assignment is deleted. The optional lets a test
    // pick the moment of destruction with `reset()`.
    checklist.emplace("run-1", turn, std::move(terminal), std::move(sender));
  }
  // Empties the queue without waiting. The checklist queues inside each call on this same thread,
  // so nothing can still be on its way; a second call returns only what was queued since the
  // first.
  std::vector<PlanUpdate> take() {
    std::vector<PlanUpdate> out;
    while (auto u = updates.try_recv()) out.push_back(std::move(*u));
    return out;
  }
  // Declared before the checklist and so destroyed after it: a checklist left open at the end of a
  // test still has a receiver for its last report.
  base::Receiver<PlanUpdate> updates;
  std::optional<RunChecklist> checklist;
};

// Labels follow from the ids: {"1", Active} becomes the item "1" with the label "step 1". `steps`
// builds the same labels, so the two can be compared.
std::vector<PlanItem> items(std::initializer_list<std::pair<std::string, PlanStatus>> list) {
  std::vector<PlanItem> out;
  for (const auto& [id, status] : list) out.push_back({id, "step " + id, status});
  return out;
}

// The expected form of `items` once the turn is put before each id. The label uses what follows
// the first dot, so "5.1" gives "step 1"; a key without a dot gives its whole text, since `npos +
// 1` wraps to 0.
std::vector<records::PlanStep> steps(
    std::initializer_list<std::pair<std::string, StepStatus>> list) {
  std::vector<records::PlanStep> out;
  for (const auto& [key, status] : list) {
    out.push_back({key, "step " + key.substr(key.find('.') + 1), status});
  }
  return out;
}

TEST(RunChecklistSetPlan, QueuesTheWholePlanEveryTimeWithTurnKeysAndReturnsTheItemsBefore) {
  Queued q(5, "term-1");
  const auto first = items({{"1", PlanStatus::Active}, {"2", PlanStatus::Pending}});
  // Each call returns the items it replaces: none at first, then `first` twice, as the second call
  // put the same items back.
  EXPECT_TRUE(q.checklist->set_plan("Fix it", first).empty());
  EXPECT_EQ(q.checklist->set_plan("Fix it", first), first);
  // Empty items clear the request's own plan here, whereas `apply` takes them as "keep what is
  // held".
  EXPECT_EQ(q.checklist->set_plan("Nothing left", {}), first);
  const auto queued = q.take();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0],
            (PlanUpdate{.run_key = "run-1",
                        .goal = "Fix it",
                        .steps = steps({{"5.1", StepStatus::Active}, {"5.2", StepStatus::Pending}}),
                        .terminal = "term-1"}));
  EXPECT_EQ(queued[1], queued[0]) << "a call that changes nothing still queues";
  // Compared as JSON to pin what is sent: an empty plan still writes `steps` as an empty array,
  // while the unset parent and finished value leave no key at all.
  EXPECT_EQ(base::json::write_compact(queued[2]).value(),
            R"({"run_key":"run-1","goal":"Nothing left","steps":[],"terminal":"term-1"})");
}

TEST(RunChecklistApply, KeepsTheFirstParentAndFinishedAndWhatAnEmptyReportLeavesOut) {
  Queued q(3);
  auto& c = *q.checklist;
  const auto plan = items({{"1", PlanStatus::Done}, {"2", PlanStatus::Active}});
  // No parent in the report means the request's own run, so the update names "run-1" as the
  // parent.
  EXPECT_TRUE(c.apply({uuid(kSubA), std::nullopt, std::nullopt}, "Look", plan).empty());
  // Changes only the finished value, from unset to true. The new parent is ignored, and the empty
  // goal and items leave "Look" and the plan in place, so the returned items are the plan.
  EXPECT_EQ(c.apply({uuid(kSubA), uuid(kParent), true}, "", {}), plan);
  EXPECT_EQ(c.apply({uuid(kSubA), uuid(kParent), false}, "", {}), plan);
  // The first report of this sub-agent, so its parent does count here. There are no held items to
  // fall back on, hence the empty steps in its update.
  EXPECT_TRUE(c.apply({uuid(kSubB), uuid(kParent), std::nullopt}, "Other", {}).empty());

  const auto queued = q.take();
  ASSERT_EQ(queued.size(), 4u);
  const PlanUpdate a{.run_key = kSubA,
                     .goal = "Look",
                     .steps = steps({{"3.1", StepStatus::Done}, {"3.2", StepStatus::Active}}),
                     .terminal = std::nullopt,
                     .parent = "run-1",
                     .finished = std::nullopt};
  EXPECT_EQ(queued[0], a);
  PlanUpdate finished = a;
  finished.finished = true;
  EXPECT_EQ(queued[1], finished) << "the parent of the first report stays";
  EXPECT_EQ(queued[2], finished) << "finished, once set, stays";
  EXPECT_EQ(queued[3], (PlanUpdate{.run_key = kSubB,
                                   .goal = "Other",
                                   .steps = {},
                                   .terminal = std::nullopt,
                                   .parent = kParent,
                                   .finished = std::nullopt}));
  ASSERT_NE(c.sub_run(kSubA), nullptr);
  EXPECT_EQ(c.sub_run(kSubA)->items, plan);
  EXPECT_EQ(c.sub_run(kSubA)->finished, true);
  EXPECT_EQ(c.sub_run("unknown"), nullptr);
  q.checklist->close();
}

TEST(RunChecklistDrop, AClosedChecklistReportsNothing) {
  Queued q(1, "term");
  // A pending step and a running sub-agent: both would be reported at destruction if the checklist
  // were not closed.
  q.checklist->set_plan("g", items({{"1", PlanStatus::Pending}}));
  q.checklist->apply({uuid(kSubA), std::nullopt, std::nullopt}, "s", {});
  // Throws away the updates of the two calls above, so that the final check sees only what the
  // destructor queues.
  q.take();
  q.checklist->close();
  q.checklist.reset();
  EXPECT_TRUE(q.take().empty());
}

TEST(RunChecklistDrop, ARunCutShortReportsUnfinishedStepsFailedAndRunningSubAgentsStopped) {
  Queued q(4, "term");
  // One step in each status: done and failed must stay as they are, active and pending must both
  // turn into failed.
  q.checklist->set_plan("g", items({{"1", PlanStatus::Done},
                                    {"2", PlanStatus::Failed},
                                    {"3", PlanStatus::Active},
                                    {"4", PlanStatus::Pending}}));
  q.checklist->apply({uuid(kSubA), std::nullopt, std::nullopt}, "a",
                     items({{"1", PlanStatus::Active}, {"2", PlanStatus::Done}}));
  // Has no steps to fail, but is still running, which alone is enough for a report with `finished`
  // false.
  q.checklist->apply({uuid(kSubB), uuid(kParent), std::nullopt}, "b", {});
  const std::string done_sub = "00000000-0000-4000-8000-000000000001";
  // Finished with a step still pending: the finished value decides, so this one must not show up
  // after the drop.
  q.checklist->apply({uuid(done_sub), std::nullopt, true}, "c",
                     items({{"1", PlanStatus::Pending}}));
  q.take();
  q.checklist.reset();

  auto queued = q.take();
  // The request's own run and the two running sub-agents. The run comes first, and only the part
  // after it is sorted below.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0], (PlanUpdate{.run_key = "run-1",
                                   .goal = "g",
                                   .steps = steps({{"4.1", StepStatus::Done},
                                                   {"4.2", StepStatus::Failed},
                                                   {"4.3", StepStatus::Failed},
                                                   {"4.4", StepStatus::Failed}}),
                                   .terminal = "term"}));
  // The sub-agents in no particular order; the finished one is not reported again.
  std::sort(queued.begin() + 1, queued.end(),
            [](const auto& x, const auto& y) { return x.run_key < y.run_key; });
  EXPECT_EQ(queued[1],
            (PlanUpdate{.run_key = kSubA,
                        .goal = "a",
                        .steps = steps({{"4.1", StepStatus::Failed}, {"4.2", StepStatus::Done}}),
                        .terminal = "term",
                        .parent = "run-1",
                        .finished = false}));
  EXPECT_EQ(queued[2], (PlanUpdate{.run_key = kSubB,
                                   .goal = "b",
                                   .steps = {},
                                   .terminal = "term",
                                   .parent = kParent,
                                   .finished = false}));
}

TEST(RunChecklistDrop, AFinishedRunOrAnEmptyOneReportsOnlyRunningSubAgents) {
  {
    // Neither a plan nor a sub-agent, so there is nothing unfinished to report.
    Queued q;
    q.checklist.reset();
    EXPECT_TRUE(q.take().empty());
  }
  {
    Queued q;
    // A failed step counts as settled just like a done one, so the request's own run stays silent
    // and only the sub-agent is reported.
    q.checklist->set_plan("g", items({{"1", PlanStatus::Done}, {"2", PlanStatus::Failed}}));
    q.checklist->apply({uuid(kSubA), std::nullopt, std::nullopt}, "a", {});
    q.take();
    q.checklist.reset();
    const auto queued = q.take();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].run_key, kSubA);
    EXPECT_EQ(queued[0].finished, false);
  }
  {
    // The poster has gone: the report is dropped quietly.
    Queued q;
    q.checklist->set_plan("g", items({{"1", PlanStatus::Active}}));
    // Lets go of the receiving end while the checklist still has an active step to report. The
    // reset that follows must neither throw nor hang.
    q.updates = {};
    q.checklist.reset();
  }
  {
    // A moved checklist reports once, from where it went.
    Queued q;
    q.checklist->set_plan("g", items({{"1", PlanStatus::Active}}));
    q.take();
    // The old optional still holds the moved-from checklist, so the reset below really runs its
    // destructor, which must queue nothing.
    std::optional<RunChecklist> moved(std::move(*q.checklist));
    q.checklist.reset();
    EXPECT_TRUE(q.take().empty());
    moved.reset();
    EXPECT_EQ(q.take().size(), 1u);
  }
}

// The poster against the fake platform, on a task of the test's own.
class PlanPosterTest : public ::testing::Test {
 protected:
  // Starts the poster; `hold_first` keeps the first post in flight until release_.
  RunChecklist start(bool hold_first, std::optional<std::string> terminal = std::nullopt) {
    platform_.server().on("POST", std::string(kPlanPath),
                          [this, hold_first](const testkit::RecordedRequest&) {
                            // The counter moves only when `hold_first` is set. The first post then
                            // sees 0 and waits before it is answered; later ones see 1 or more and
                            // are answered at once.
                            if (hold_first && posts_++ == 0) release_.wait();
                            return testkit::reply_json(200, kBar);
                          });
    auto [sender, receiver] = base::make_channel<PlanUpdate>();
    // The lambda owns the receiver and is mutable so that it can move it on into `post_plans`.
    poster_ = base::Task("poster", [this, queue = std::move(receiver)]() mutable {
      post_plans(client_, std::move(queue));
    });
    // The sender goes into the returned checklist and nowhere else, so the poster ends once the
    // test destroys that checklist and the queue is drained.
    return RunChecklist("run-1", 2, std::move(terminal), std::move(sender));
  }
  // The bodies of the posts so far, with path and content type checked on the way. Call it after
  // joining the poster, when no further post can arrive.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : platform_.requests()) {
      EXPECT_EQ(r.path, kPlanPath);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      out.push_back(r.body);
    }
    return out;
  }

  testkit::FakePlatform platform_;
  // Needs `platform_` declared above it, since its address is read while this member is
  // initialised.
  platform::HttpClient client_{platform_.url(), "tok"};
  std::atomic<int> posts_{0};
  base::Notify release_;
  // Declared last so that it is destroyed first: its task uses `client_` and, through the server's
  // handler, `posts_` and `release_`.
  base::Task poster_;
};

TEST_F(PlanPosterTest, ABurstWhileAPostIsInFlightCollapsesToTheNewestStatePerRunInOrder) {
  {
    auto checklist = start(true);
    checklist.set_plan("first", items({{"1", PlanStatus::Pending}}));
    // The first post must be in flight before the burst starts. Otherwise the poster could take
    // "first" together with later plans and collapse it away.
    ASSERT_TRUE(platform_.server().wait_for_requests(1));
    for (int i = 0; i < 1000; ++i) {
      checklist.set_plan(fmt::format("goal {}", i), items({{"1", PlanStatus::Active}}));
      // Queued in the middle of the burst but posted after the run: "goal 0" put the run's key
      // first, and later plans replace its content without moving it. The 1002 updates queued in
      // all thus end as three posts.
      if (i == 500) checklist.apply({uuid(kSubA), std::nullopt, true}, "sub", {});
    }
    // Without this the active step would be reported as failed at the end of the scope, and that
    // report would replace "goal 999".
    checklist.close();
  }
  // Comes after the scope, so the whole burst is waiting and the queue is closed when the poster
  // goes back for more. An earlier release could split the burst over several batches.
  release_.notify_one();
  poster_.join();  // ends once the queue is closed and empty
  EXPECT_EQ(
      bodies(),
      (std::vector<std::string>{
          R"({"run_key":"run-1","goal":"first","steps":[{"key":"2.1","label":"step 1","status":"pending"}]})",
          R"({"run_key":"run-1","goal":"goal 999","steps":[{"key":"2.1","label":"step 1","status":"active"}]})",
          R"({"run_key":")" + kSubA +
              R"(","goal":"sub","steps":[],"parent":"run-1","finished":true})",
      }));
}

TEST_F(PlanPosterTest, ARunDroppedMidWayPostsFailedStepsAndStoppedSubAgents) {
  {
    // Left open on purpose: the end of the scope is the cut. Two updates per run are queued in
    // all, so two to four posts go out, depending on how many the poster finds waiting together.
    auto checklist = start(false, "term-9");
    checklist.set_plan("g", items({{"1", PlanStatus::Done}, {"2", PlanStatus::Active}}));
    checklist.apply({uuid(kSubA), std::nullopt, std::nullopt}, "sub",
                    items({{"1", PlanStatus::Pending}}));
  }
  poster_.join();
  // Whatever was taken before the drop, each run's last post is its report.
  std::map<std::string, std::string> last;
  for (const auto& body : bodies()) {
    // The key is the start of the body up to the goal, which differs only by run. A later body
    // overwrites an earlier one, leaving each run's last post.
    last[body.substr(0, body.find(R"(","goal")"))] = body;
  }
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(
      last.at(R"({"run_key":"run-1)"),
      R"({"run_key":"run-1","goal":"g","steps":[{"key":"2.1","label":"step 1","status":"done"},)"
      R"({"key":"2.2","label":"step 2","status":"failed"}],"terminal":"term-9"})");
  EXPECT_EQ(last.at(R"({"run_key":")" + kSubA),
            R"({"run_key":")" + kSubA +
                R"(","goal":"sub","steps":[{"key":"2.1","label":"step 1","status":"failed"}],)"
                R"("terminal":"term-9","parent":"run-1","finished":false})");
}

TEST_F(PlanPosterTest, AFailedPostIsDroppedAndTheNextOneGoesOut) {
  // Two kinds of failure, an error status and a success whose body cannot be read, followed by a
  // good answer.
  platform_.server().on_sequence(
      "POST", std::string(kPlanPath),
      {testkit::reply(500, "down"), testkit::reply_json(200, "not a bar"),
       testkit::reply_json(200, kBar)});
  // Wired by hand because `start` would register its own answer for the same path.
  auto [sender, receiver] = base::make_channel<PlanUpdate>();
  poster_ = base::Task("poster", [this, queue = std::move(receiver)]() mutable {
    post_plans(client_, std::move(queue));
  });
  {
    RunChecklist checklist("run-1", 1, std::nullopt, std::move(sender));
    for (int i = 1; i <= 3; ++i) {
      checklist.set_plan(fmt::format("goal {}", i), {});
      // Waits for each post before queueing the next plan; otherwise "goal 2" and "goal 3" could
      // collapse into one post and the count would fall short of three.
      ASSERT_TRUE(platform_.server().wait_for_requests(static_cast<std::size_t>(i)));
    }
    checklist.close();
  }
  poster_.join();
  // Exactly one post per plan: neither failure is sent again.
  EXPECT_EQ(platform_.server().request_count(), 3u);
}

// Behind a server that ends kept-alive connections in each way, every plan of a batch (a run's and
// its sub-agents') is answered once: a post that went on a reused connection which closed before
// any answer goes again at once, since it carries its run's whole checklist.
TEST(PlanPoster, EveryPlanOutlivesDroppedKeptAliveConnections) {
  // One server mode; its failures end only its own run.
  auto run = [](testkit::KeptAliveEnd end) {
    SCOPED_TRACE(static_cast<int>(end));
    // Guards `answered`, which the server's handler fills while the posts go out.
    std::mutex mutex;
    std::vector<std::string> answered;
    testkit::DroppingServer server(end, [&](const testkit::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      answered.push_back(request.body);
      return testkit::reply_json(200, kBar);
    });
    const platform::HttpClient client(server.url(), "tok");
    auto [sender, receiver] = base::make_channel<PlanUpdate>();
    {
      // All three updates are queued before posting starts. Their run keys differ, so nothing
      // collapses and they go out in the order of the calls.
      RunChecklist checklist("run-1", 1, std::nullopt, std::move(sender));
      checklist.apply({uuid(kSubA), std::nullopt, true}, "a", {});
      checklist.apply({uuid(kSubB), std::nullopt, true}, "b", {});
      checklist.set_plan("g", items({{"1", PlanStatus::Done}, {"2", PlanStatus::Done}}));
      checklist.close();
    }
    post_plans(client, std::move(receiver));  // the queue is closed: ends once all went out
    std::lock_guard lock(mutex);
    // Comparing the whole list catches a lost plan, one answered twice and a changed order alike.
    EXPECT_EQ(
        answered,
        (std::vector<std::string>{
            R"({"run_key":")" + kSubA +
                R"(","goal":"a","steps":[],"parent":"run-1","finished":true})",
            R"({"run_key":")" + kSubB +
                R"(","goal":"b","steps":[],"parent":"run-1","finished":true})",
            R"({"run_key":"run-1","goal":"g","steps":[{"key":"1.1","label":"step 1","status":"done"},)"
            R"({"key":"1.2","label":"step 2","status":"done"}]})",
        }));
  };
  for (testkit::KeptAliveEnd end :
       {testkit::KeptAliveEnd::ReadThenClose, testkit::KeptAliveEnd::ReadThenReset,
        testkit::KeptAliveEnd::CloseAfterAnswer}) {
    run(end);
  }
}

TEST(RunChecklistStart, PostsThroughAPosterThatTheBarClientKeeps) {
  testkit::FakePlatform platform;
  platform.server().on("GET", "/api/v1/me/agents/bar", testkit::reply_json(200, kBar));
  platform.server().on("GET", "/api/v1/me/agents/bar/stream", testkit::stall());
  platform.server().on("POST", std::string(kPlanPath), testkit::reply_json(200, kBar));
  testing::FakeBarScreen screen(BarScreen::Kind::None);
  auto [sender, receiver] = base::make_channel<coding::RunEvent>();
  auto bar = AgentBarClient::connect(platform.url(), "zorvi_pat_x", std::move(sender), screen);
  {
    auto checklist = RunChecklist::start(bar, "run-7", 1, std::nullopt);
    checklist.set_plan("g", {});
    checklist.close();
  }
  // The client's two GETs, for the bar and its stream, count as well as the plan post. The post is
  // then looked up by its path, so their order does not matter.
  ASSERT_TRUE(platform.server().wait_for_requests(3));
  std::optional<testkit::RecordedRequest> plan;
  for (auto& r : platform.requests()) {
    if (r.path == kPlanPath) plan = r;
  }
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->body, R"({"run_key":"run-7","goal":"g","steps":[]})");
  // The token was given only to `connect`, so finding it here shows that `start` took it from the
  // bar client.
  EXPECT_EQ(plan->header("Authorization"), "ApiKey zorvi_pat_x");
}

}  // namespace
}  // namespace zorvi::bar
