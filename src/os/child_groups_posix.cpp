#include <signal.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>

#include "os/child_groups.h"

namespace zorvi::os {
namespace {

constexpr std::size_t kSlotsPerBlock = 64;

// A block of slots (0: free). Blocks are only ever added, never freed, so a signal handler can
// walk the list while other threads add to it.
struct Block {
  std::array<std::atomic<int>, kSlotsPerBlock> slots{};
  std::atomic<Block*> next{nullptr};
};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<Block*>::is_always_lock_free);

Block first_block;
// Set by the first kill: the program is ending, and no child registered after it may start.
std::atomic<bool> killed{false};
// Kills under way: a group that leaves the registry waits for them before its child is reaped.
std::atomic<int> killing{0};

}  // namespace

bool register_child_group(int group) {
  Block* block = &first_block;
  for (;;) {
    for (std::atomic<int>& slot : block->slots) {
      int free = 0;
      // The slot filled, then the kill looked for; the kill does the two the other way round (all
      // sequentially consistent): a kill that this does not see reads the slot.
      if (slot.compare_exchange_strong(free, group)) return !killed.load();
    }
    Block* next = block->next.load();
    if (next == nullptr) {
      auto* fresh = new Block();
      if (block->next.compare_exchange_strong(next, fresh)) {
        next = fresh;
      } else {
        delete fresh;  // another thread added one first: `next` is that one
      }
    }
    block = next;
  }
}

void forget_child_group(int group) noexcept {
  bool found = false;
  for (Block* block = &first_block; block != nullptr && !found; block = block->next.load()) {
    for (std::atomic<int>& slot : block->slots) {
      int expected = group;
      if (slot.compare_exchange_strong(expected, 0)) {
        found = true;
        break;
      }
    }
  }
  while (killing.load() != 0) std::this_thread::yield();
}

void kill_child_groups() noexcept {
  killed.store(true);
  killing.fetch_add(1);
  for (Block* block = &first_block; block != nullptr; block = block->next.load()) {
    for (std::atomic<int>& slot : block->slots) {
      const int group = slot.load();
      if (group > 0) ::kill(-group, SIGKILL);
    }
  }
  killing.fetch_sub(1);
}

}  // namespace zorvi::os
