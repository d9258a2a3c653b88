#include "screen/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace zorvi::screen
