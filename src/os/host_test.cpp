#include "os/host.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace zorvi::os {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The threads a room holds are counted together: a stack each, an arena for each that finds none
// free (arenas that ended threads left cost nothing), and while any is made, the room of one made
// at a time, all beside the room left for the rest.
TEST(ThreadsRoomHolds, CountsAllTheThreadsCostOnceAndFreeArenasAsTheirs) {
  struct Case {
    const char* name;
    std::size_t room;  // in MiB
    std::size_t free_arenas;
    unsigned wanted;
    unsigned held;
  };
  // Each thread: an 8 MiB stack and a 64 MiB arena; 4 MiB left beside them.
  const Case cases[] = {
      {"no room beside", 3, 7, 7, 0},
      {"room beside only", 4, 7, 7, 0},
      {"one thread and its arena being made", 4 + 8 + 64 + 64, 0, 7, 1},
      {"a MiB short of that", 4 + 8 + 64 + 64 - 1, 0, 7, 0},
      {"two threads, one arena made at a time", 4 + 2 * (8 + 64) + 64, 0, 7, 2},
      {"seven threads' stacks, every arena free", 4 + 7 * 8, 7, 7, 7},
      {"stacks and arenas free for all but one", 4 + 7 * 8 + 64 + 64, 6, 7, 7},
      {"room for the stacks of those with free arenas only", 4 + 7 * 8, 3, 7, 3},
      {"free arenas beyond the threads wanted", 4 + 2 * 8, 9, 2, 2},
      {"none wanted", 1000, 0, 0, 0},
      {"plenty", 100'000, 0, 7, 7},
  };
  for (const Case& c : cases) {
    const ThreadRoom room{.mappable = c.room * kMiB,
                          .stack = 8 * kMiB,
                          .arena = 64 * kMiB,
                          .free_arenas = c.free_arenas};
    EXPECT_EQ(threads_room_holds(room, c.wanted, 4 * kMiB), c.held) << c.name;
  }
}

}  // namespace
}  // namespace zorvi::os
