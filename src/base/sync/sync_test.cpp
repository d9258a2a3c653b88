/*
 * Exercises tasks and the primitives they wait on: cancellation, closing, time-outs, hand-over
 * order and races between threads. A blocking call runs in a Task, or on the test's own thread
 * while a Task acts as the other side. Results written by a task are plain variables in many
 * tests, so they are read only after join() or cancel() has ended that task. The stress tests
 * repeat short races or run many tasks at once, then check totals and order.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/fair_mutex.h"
#include "base/sync/notify.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/sync/task_local.h"
#include "base/sync/watch.h"
#include "testkit/process_groups.h"

namespace zorvi::base {
namespace {

using namespace std::chrono_literals;

// Runs `wait` in a task, stops the task once it is blocked, and reports whether the wait ended in
// Cancelled (the task body records it) within a generous bound.
template <class F>
bool cancelled_while_waiting(F wait) {
  // Set just before the wait begins, so it shows that the body runs, not that it blocks already.
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  {
    Task t("waiter", [&] {
      started = true;
      try {
        wait();
      } catch (const Cancelled&) {
        cancelled = true;
        // Passed on so that the Task ends as a cancelled one does, through its own handler for
        // Cancelled.
        throw;
      }
    });
    while (!started) std::this_thread::yield();
    // Gives the task time to get from setting the flag into the wait itself.
    std::this_thread::sleep_for(5ms);
  }  // dropping the task stops and joins it
  // Read after the block has closed, where the Task's destructor joined the thread, so the catch
  // has already run.
  return cancelled.load();
}

// Each wait here is one that nothing else ends soon: the other end stays alive, nothing is sent,
// and the limits are an hour. Only the stop can finish it quickly.
TEST(Task, DroppingCancelsEveryKindOfWait) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(cancelled_while_waiting([&] { rx.recv(); }));
  EXPECT_TRUE(cancelled_while_waiting([&] { (void)rx.recv_for(1h); }));

  // Room for one item, filled at once, so that the second send has to block.
  auto [btx, brx] = make_channel<int>(1);
  ASSERT_TRUE(btx.send(1));
  EXPECT_TRUE(cancelled_while_waiting([&] { btx.send(2); }));
  EXPECT_EQ(brx.size(), 1u);  // the cancelled send queued nothing

  auto [otx, orx] = make_oneshot<int>();
  EXPECT_TRUE(cancelled_while_waiting([&] { (void)orx.wait(); }));
  EXPECT_TRUE(cancelled_while_waiting([&] { (void)otx.wait_closed_for(1h); }));

  Notify notify;
  EXPECT_TRUE(cancelled_while_waiting([&] { notify.wait(); }));

  Watch<int> watch(0);
  EXPECT_TRUE(cancelled_while_waiting([&] { (void)watch.wait_changed(0); }));

  EXPECT_TRUE(cancelled_while_waiting([] { sleep_for(1h); }));
  EXPECT_TRUE(cancelled_while_waiting([] { this_task::wait_until_stopped(); }));

  FairMutex m;
  std::unique_lock held(m);
  EXPECT_TRUE(cancelled_while_waiting([&] { std::lock_guard l(m); }));
  held.unlock();
  // try_lock() also refuses while a ticket is queued, so success shows both that the lock is free
  // and that the line is empty.
  EXPECT_TRUE(m.try_lock());  // the cancelled waiter left the queue
  m.unlock();
}

// The name has 23 characters. The system's thread name is cut to 15, "worker-with-a-l", but
// this_task::name() must return it whole.
TEST(Task, NameAndTokenInsideBody) {
  std::string name;
  bool stop_seen = false;
  Task t("worker-with-a-long-name", [&] {
    name = std::string(this_task::name());
    while (!this_task::stop_requested()) std::this_thread::yield();
    stop_seen = true;
  });
  // Stops and joins. The body still records its name if the stop comes first, because it does so
  // before it looks at the token.
  t.cancel();
  EXPECT_EQ(name, "worker-with-a-long-name");
  EXPECT_TRUE(stop_seen);
  EXPECT_TRUE(t.finished());
  EXPECT_FALSE(t.crash());
}

TEST(Task, EscapedExceptionIsReportedNotLost) {
  std::vector<std::string> reports;
  std::mutex m;
  // The handler runs on the crashing task's thread, hence the mutex. It refers to locals of this
  // test, so the previous handler has to be put back before they go.
  auto previous = set_crash_handler([&](std::string_view task, std::string_view message) {
    std::lock_guard l(m);
    reports.push_back(std::string(task) + ": " + std::string(message));
  });
  Task t("boom", [] { throw std::runtime_error("bad state"); });
  t.join();
  Task quiet("quiet", [] { throw Cancelled{}; });
  quiet.join();
  set_crash_handler(previous);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "boom: bad state");
  EXPECT_EQ(t.crash(), "bad state");
  EXPECT_FALSE(quiet.crash());
}

// A crash marks the process whatever its handler does; a cancel does not. In a process of its
// own, since the mark stays.
TEST(Task, ACrashMarksTheProcessACancelDoesNot) {
  // This style starts the test binary afresh for the child process instead of carrying on from a
  // plain fork, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)set_crash_handler([](std::string_view, std::string_view) {});
        Task("quiet", [] { throw Cancelled{}; }).join();
        const bool after_cancel = a_task_crashed();
        Task("boom", [] { throw std::runtime_error("bad state"); }).join();
        std::_Exit(!after_cancel && a_task_crashed() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The test's thread has no Scope, so its stop token is an empty one that can never be asked to
// stop, and the sleep runs its full length.
TEST(Task, OutsideATaskWaitsAreNotCancelled) {
  EXPECT_FALSE(this_task::stop_requested());
  auto start = std::chrono::steady_clock::now();
  sleep_for(2ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
}

// The stop is requested before either wait starts, so both must notice it on entry. The sleep
// would otherwise last an hour, and recv() would block because tx is still alive.
TEST(Task, ScopeInstallsAStopTokenForAForeignThread) {
  std::stop_source source;
  this_task::Scope scope("test", source.get_token());
  source.request_stop();
  EXPECT_THROW(sleep_for(1h), Cancelled);
  auto [tx, rx] = make_channel<int>();
  EXPECT_THROW(rx.recv(), Cancelled);
}

// Two senders exist at first, tx and its copy tx2. Both are gone before the first recv(), yet the
// queued 1 and 2 must come out before the channel reports that it is closed.
TEST(Channel, ClosesForReceiverWhenEverySenderIsGoneAfterDraining) {
  auto [tx, rx] = make_channel<int>();
  {
    auto tx2 = tx;
    EXPECT_TRUE(tx2.send(1));
  }
  EXPECT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, ClosesForSendersWhenReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // Starts as true so that only a refused send can turn it false.
  std::atomic<bool> result{true};
  // The task gets its own copy of the sender, which leaves tx here for the checks after the
  // receiver is gone.
  Task blocked("sender", [&, tx = tx]() mutable { result = tx.send(2); });
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error(), SendError::Closed);
}

TEST(Channel, TimeoutsAndTrySend) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
  tx.close();
  EXPECT_EQ(rx.recv_for(1ms).value(), 1);  // queued items survive close
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Closed);
}

// Gives on a task of its own once the thread that made it sleeps in the wait it begins after
// `waiting()`: a value already there when the wait began would let a wait that never waits pass.
class GivenOnceWaiting {
 public:
  // Has to be built on the thread that will wait, because waiter_ takes the id of the constructing
  // thread.
  template <class Give>
  explicit GivenOnceWaiting(Give give)
      : task_("giver", [this, give = std::move(give)]() mutable {
          while (!waiting_.load()) std::this_thread::sleep_for(1ms);
          // Condition variable waits sleep in the futex call on Linux, so this is how the giver
          // tells that the wait has really begun.
          EXPECT_TRUE(testkit::wait_thread_asleep_in(waiter_, SYS_futex));
          give();
        }) {}
  // Called right before the wait: nothing between it and the wait sleeps.
  void waiting() { waiting_ = true; }

 private:
  const int waiter_ = ::gettid();
  std::atomic<bool> waiting_{false};
  // Declared last so that the id and the flag exist before the thread starts to use them, and so
  // that the thread is joined before they are destroyed.
  Task task_;
};

// A limit too large for the clock (minutes or years from a setting) is no limit: the wait takes
// what comes later instead of timing out at once.
TEST(Channel, AWaitTooLongForTheClockWaitsForWhatComes) {
  using Years = std::chrono::duration<std::int64_t, std::ratio<31'622'400>>;
  // Tries one length on a channel, a oneshot and a Notify. The -1 stands for any error, so a wait
  // that timed out at once fails the comparison.
  auto waits_for_what_comes = [](auto wait) {
    auto [tx, rx] = make_channel<int>(1);
    {
      GivenOnceWaiting later([tx = std::move(tx)]() mutable { (void)tx.send(7); });
      later.waiting();
      EXPECT_EQ(rx.recv_for(wait).value_or(-1), 7);
    }
    auto [done, finished] = make_oneshot<int>();
    {
      GivenOnceWaiting answer([done = std::move(done)]() mutable { done.send(9); });
      answer.waiting();
      EXPECT_EQ(finished.wait_for(wait).value_or(-1), 9);
    }
    Notify notify;
    // Declared after notify, so its task is joined before the Notify it signals is destroyed.
    GivenOnceWaiting wake([&notify] { notify.notify_one(); });
    wake.waiting();
    EXPECT_TRUE(notify.wait_for(wait));
  };
  // 154,000,000 minutes are 9.24e18 ns, just above the 9.22e18 that a signed 64-bit nanosecond
  // count can hold.
  waits_for_what_comes(std::chrono::minutes(154'000'000));
  // Fits the clock's duration type, but adding it to the present instant would overflow.
  waits_for_what_comes(std::chrono::steady_clock::duration::max());
  // 1,000 of these 366-day years are about 3.2e19 ns. deadline_after compares in years instead,
  // where the room left is at most 291, and so returns the clock's maximum.
  waits_for_what_comes(Years(1'000));
  waits_for_what_comes(Years::max());
  waits_for_what_comes(std::chrono::hours::max());
}

// Eight senders push 2,000 items each through a queue of 16, so senders often find it full. An
// item's number tells its sender: 6005 is item 5 of sender 3, as 6005 / 2000 is 3.
TEST(Channel, StressManySendersNoItemLostOrDuplicated) {
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  auto [tx, rx] = make_channel<int>(16);
  std::vector<Task> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back("s", [s, tx = tx]() mutable {
      // A failed ASSERT here leaves only the lambda, not the test; the final count then comes up
      // short.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(s * kEach + i));
    });
  }
  { auto drop = std::move(tx); }
  std::set<int> seen;
  // Starts at -1 because the first item of sender 0 is 0 and must count as greater.
  std::vector<int> last(kSenders, -1);
  // Ends when the channel closes, which needs every sender gone: the copies go with their tasks,
  // and the original was dropped above.
  while (auto v = rx.recv()) {
    EXPECT_TRUE(seen.insert(*v).second);
    int s = *v / kEach;
    EXPECT_GT(*v, last[s]);  // each sender's items arrive in order
    last[s] = *v;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSenders * kEach));
}

TEST(OneShot, EachEndSeesTheOtherGo) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    // The sender is destroyed soon after it sends. The receiver looks for a value before it looks
    // at the sender, so "hello" still arrives.
    Task t("send", [tx = std::move(tx)]() mutable { tx.send("hello"); });
    EXPECT_EQ(rx.wait().value(), "hello");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    Task t("drop", [tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.wait().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // The condition already holds, so even a zero time-out reports true.
    EXPECT_TRUE(tx.wait_closed_for(0ms));
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_EQ(rx.wait_for(1ms).error(), RecvError::Timeout);
    EXPECT_EQ(rx.try_take().error(), RecvError::Empty);
    EXPECT_TRUE(tx.send(4));
    // Refused because the first value is still waiting to be taken.
    EXPECT_FALSE(tx.send(5));
    EXPECT_EQ(rx.try_take().value(), 4);
    // Closed although tx is still alive: a oneshot that has given its value can never give
    // another.
    EXPECT_EQ(rx.try_take().error(), RecvError::Closed);
  }
}

// Each round lets the send, the sender's destruction and the wait overlap in a different way; the
// value must win over the closing every time.
TEST(OneShot, StressRacingSendAndWait) {
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = make_oneshot<int>();
    Task t("send", [tx = std::move(tx), i]() mutable { tx.send(i); });
    ASSERT_EQ(rx.wait().value(), i);
  }
}

TEST(Notify, RemembersOneWake) {
  Notify n;
  n.notify_one();
  n.notify_one();
  // A zero limit still succeeds, since the stored permit is checked before any waiting.
  EXPECT_TRUE(n.wait_for(0ms));
  EXPECT_FALSE(n.wait_for(1ms));  // only one permit was stored
  n.notify_waiters();             // nobody waits: nothing stored
  EXPECT_FALSE(n.wait_for(1ms));
}

TEST(Notify, StressNoLostWake) {
  for (int i = 0; i < 2000; ++i) {
    Notify n;
    Task t("notify", [&] { n.notify_one(); });
    // Whichever side comes first, the wait must succeed: an early notify leaves a permit, a late
    // one wakes the waiter. The ten seconds only bound a failure.
    ASSERT_TRUE(n.wait_for(10s));
  }
}

TEST(Watch, WaitersSeeTheLatestValue) {
  Watch<int> w(1);
  auto [value, version] = w.get_versioned();
  EXPECT_EQ(value, 1);
  Task t("setter", [&] {
    for (int i = 2; i <= 100; ++i) w.set(i);
  });
  std::uint64_t seen = version;
  int last = 1;
  // The setter may run ahead, so values in between can be skipped; only reaching the last one,
  // 100, ends the loop.
  while (last != 100) {
    auto v = w.wait_changed(seen);
    ASSERT_TRUE(v);
    seen = *v;
    int now = w.get();
    // Equal is allowed: the setter may store a newer value between wait_changed() and get(), and
    // the next round can then read that same value again.
    EXPECT_GE(now, last);
    last = now;
  }
  w.close();
  EXPECT_EQ(w.wait_changed(seen), std::nullopt);
  EXPECT_EQ(w.wait_changed_until(seen, std::chrono::steady_clock::now()), std::nullopt);
}

TEST(TaskLocal, ScopesNestAndTasksStartEmpty) {
  static TaskLocal<std::string> who;
  EXPECT_EQ(who.get(), nullptr);
  {
    auto outer = who.scope("alice");
    EXPECT_EQ(*who.get(), "alice");
    {
      auto inner = who.scope("bob");
      EXPECT_EQ(*who.get(), "bob");
      // An empty scope hides the outer value instead of falling back to it. Both inner scopes end
      // with the block, which brings "alice" back.
      auto hidden = who.scope(std::nullopt);
      EXPECT_EQ(who.get(), nullptr);
    }
    EXPECT_EQ(*who.get(), "alice");

    // Starts with a value so that finding it empty later proves the task wrote it.
    std::optional<std::string> fresh_value = "unset";
    std::optional<std::string> carried_value;
    auto snapshot = who.snapshot();
    // The snapshot is copied into the task, which has no value of its own until it opens a scope
    // with it.
    Task t("child", [&, snapshot] {
      fresh_value = who.snapshot();
      auto carried = who.scope(snapshot);
      carried_value = who.snapshot();
    });
    t.join();
    EXPECT_EQ(fresh_value, std::nullopt);
    EXPECT_EQ(carried_value, "alice");
  }
  EXPECT_EQ(who.get(), nullptr);
}

TEST(FairMutex, HandsTheLockOverInArrivalOrder) {
  FairMutex m;
  std::vector<int> order;
  std::unique_lock first(m);
  std::vector<Task> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back("w", [&, i] {
      // This lock is all that guards the vector, so the order recorded is the order in which the
      // lock was granted.
      std::lock_guard l(m);
      order.push_back(i);
    });
    // Let waiter i queue up before the next one arrives.
    while (m.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // All five waiters are queued by now, so this release starts the chain from ticket to ticket.
  first.unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FairMutex, TimedWaitGivesUpAndLeavesTheLineInOrder) {
  FairMutex m;
  std::unique_lock first(m);
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  // Called by the very thread that holds the lock; it waits out the millisecond rather than
  // deadlocking, and must take its ticket out of the queue.
  EXPECT_FALSE(m.try_lock_until(soon));
  EXPECT_EQ(m.waiting(), 0u);
  // A waiter that gave up does not block the next one, which gets the lock once it is free.
  bool got = false;
  Task waiter("w", [&] { got = m.try_lock_until(std::chrono::steady_clock::time_point::max()); });
  while (m.waiting() != 1) std::this_thread::yield();
  first.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  // The task ended without unlocking, so the lock is still held. FairMutex records no owner, which
  // lets this thread release it below.
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

TEST(FairMutex, StressMutualExclusion) {
  FairMutex m;
  // A plain long on purpose of the check: two holders at once could lose an increment and leave
  // the sum below 18,000.
  long counter = 0;
  std::vector<Task> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back("inc", [&] {
      for (int i = 0; i < 3000; ++i) {
        std::lock_guard l(m);
        ++counter;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 6 * 3000);
}

}  // namespace
}  // namespace zorvi::base
