#include "screen/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/sync/notify.h"

namespace zorvi::screen {
namespace {

// A side that never ends by itself, like a wait for the Terminal page.
int never() {
  base::Notify().wait();
  return 0;
}

TEST(Race, TheFirstToEndWinsAndTheOtherIsStopped) {
  auto got = race<int, std::string>(never, [] { return std::string("typed"); });
  ASSERT_TRUE(got);
  ASSERT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got), "typed");
  got = race<int, std::string>([] { return 7; },
                               [] {
                                 base::Notify().wait();
                                 return std::string();
                               });
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<0>(*got), 7);
}

TEST(Race, AFailingSideEndsTheRace) {
  auto got = race<int, int>(never, []() -> int { throw std::runtime_error("broken"); });
  EXPECT_FALSE(got);
}

TEST(Race, NeitherSideIsFavouredWhenBothAreReady) {
  std::atomic<int> firsts{0};
  std::atomic<int> seconds{0};
  // Both sides are ready at once in every round; over many rounds each must win sometimes.
  for (int i = 0; i < 200 && (firsts == 0 || seconds == 0); ++i) {
    auto got = race<int, int>([] { return 0; }, [] { return 1; });
    ASSERT_TRUE(got);
    (got->index() == 0 ? firsts : seconds)++;
  }
  EXPECT_GT(firsts.load(), 0);
  EXPECT_GT(seconds.load(), 0);
}

// A side that ends only as its task is stopped: what it had taken is handed over then, as a
// result can be the moment the other side wins.
int ends_when_stopped() {
  while (!base::this_task::stop_requested())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 2;
}

// Nothing either side ended with is lost: the loser's result comes with the winner's when it
// ended before its task was joined, and a race stopped from outside still hands over what a side
// had ended with (it throws only when neither had).
TEST(Race, KeepingHandsBackWhatEverySideEndedWith) {
  auto got = race_keeping<int, int>([] { return 1; }, ends_when_stopped);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (std::variant<int, int>(std::in_place_index<0>, 1)));
  EXPECT_EQ(got->second, (std::variant<int, int>(std::in_place_index<1>, 2)));

  std::optional<Raced<int, int>> stopped;
  base::Task caller("caller", [&] { stopped = race_keeping<int, int>(ends_when_stopped, never); });
  caller.cancel();
  ASSERT_TRUE(stopped) << "what a side ended with as the race was stopped was lost";
  EXPECT_EQ(stopped->first, (std::variant<int, int>(std::in_place_index<0>, 2)));
  EXPECT_EQ(stopped->second, std::nullopt);

  std::atomic<bool> cancelled{false};
  base::Task nothing("caller", [&] {
    try {
      (void)race_keeping<int, int>(never, never);
    } catch (const base::Cancelled&) {
      cancelled = true;
      throw;
    }
  });
  nothing.cancel();
  EXPECT_TRUE(cancelled.load());
}

}  // namespace
}  // namespace zorvi::screen
