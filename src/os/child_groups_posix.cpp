#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "os/child_groups.h"
#include "os/ending_signals_posix.h"

namespace zorvi::os {
namespace {

constexpr std::size_t kSlotsPerBlock = 64;

// A block of slots (0: free). Blocks are only ever added, never freed, so a signal handler can
// walk the list while other threads add to it.
struct Block {
  std::array<std::atomic<std::uint64_t>, kSlotsPerBlock> slots{};
  std::atomic<Block*> next{nullptr};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<Block*>::is_always_lock_free);

// Entries (never 0) in lock-free slots.
class Registry {
 public:
  void enter(std::uint64_t entry) {
    Block* block = &first_;
    for (;;) {
      for (std::atomic<std::uint64_t>& slot : block->slots) {
        std::uint64_t free = 0;
        if (slot.compare_exchange_strong(free, entry)) return;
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

  void take_out(std::uint64_t entry) noexcept {
    for (Block* block = &first_; block != nullptr; block = block->next.load()) {
      for (std::atomic<std::uint64_t>& slot : block->slots) {
        std::uint64_t expected = entry;
        if (slot.compare_exchange_strong(expected, 0)) return;
      }
    }
  }

  // Async-signal-safe.
  template <typename Each>
  void each(Each each_entry) noexcept {
    for (Block* block = &first_; block != nullptr; block = block->next.load()) {
      for (std::atomic<std::uint64_t>& slot : block->slots) {
        const std::uint64_t entry = slot.load();
        if (entry != 0) each_entry(entry);
      }
    }
  }

 private:
  Block first_;
};

// A child's entry is its pid; a spawner's is its thread id with its open list of children.
std::uint64_t child_entry(int pid) { return static_cast<std::uint32_t>(pid); }
std::uint64_t spawner_entry(int tid, int list) {
  return std::uint64_t{static_cast<std::uint32_t>(tid)} << 32 | static_cast<std::uint32_t>(list);
}
int list_of(std::uint64_t spawner) { return static_cast<int>(spawner & 0xFFFF'FFFFu); }

Registry children;
Registry spawners;
// Set by the first kill: the program is ending, and nothing registered after it may start.
std::atomic<bool> killed{false};
// Kills under way: an entry that leaves the registry waits for them before its child is reaped.
std::atomic<int> killing{0};

// Enters `entry`, then looks for the end; the end does the two the other way round (all
// sequentially consistent): an end that this does not see reads the slot.
bool enter(Registry& registry, std::uint64_t entry) {
  registry.enter(entry);
  return !killed.load();
}

// Takes `entry` out, then waits for every kill under way. A kill counts itself in `killing` before
// it reads a slot (sequentially consistent, as the clearing of the slot and the load here): a kill
// this does not wait for began after the slot was cleared and never reads it. So once this
// returns, nothing reads the entry any more: the child may be reaped, the spawner's list of
// children closed, and neither a pid nor a descriptor number is read after it went to another.
void take_out(Registry& registry, std::uint64_t entry) noexcept {
  registry.take_out(entry);
  while (killing.load() != 0) std::this_thread::yield();
}

// Kills every child listed in `list`, an open list of a thread's children, and answers how
// many it listed; -1 when the list cannot be read. Opens nothing. Async-signal-safe.
int kill_listed(int list) noexcept {
  // "pid pid … ": numbers, each followed by a space. Read by offset, so that the list is read
  // afresh each time and readers at once do not move each other's place.
  int listed = 0;
  long pid = 0;
  bool in_number = false;
  std::array<char, 128> buffer{};
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(list, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && listed == 0) return -1;
    if (n <= 0) break;
    offset += n;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (c >= '0' && c <= '9') {
        if (pid < (1L << 30)) pid = pid * 10 + (c - '0');  // pids are far below that
        in_number = true;
      } else {
        if (in_number && pid > 0) {
          kill_child(static_cast<int>(pid));
          ++listed;
        }
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number && pid > 0) {
    kill_child(static_cast<int>(pid));
    ++listed;
  }
  return listed;
}

std::int64_t monotonic_ms() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

void kill_child(int pid) noexcept {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // also when it has moved to another group
}

int open_own_children() { return ::open(kOwnChildrenList, O_RDONLY | O_CLOEXEC); }

bool register_spawner(int tid, int list) { return enter(spawners, spawner_entry(tid, list)); }
void forget_spawner(int tid, int list) noexcept { take_out(spawners, spawner_entry(tid, list)); }
bool register_child(int pid) { return enter(children, child_entry(pid)); }
void forget_child(int pid) noexcept { take_out(children, child_entry(pid)); }

void kill_listed_children(int list) noexcept { (void)kill_listed(list); }

void kill_children() noexcept {
  killed.store(true);
  killing.fetch_add(1);
  const auto kill_entered = [](std::uint64_t pid) { kill_child(static_cast<int>(pid)); };
  // The children known by pid first: they die at once, whatever the spawns below take.
  children.each(kill_entered);
  // Then the spawns under way. A spawner's child is entered before the spawner leaves, so one that
  // is gone when read here has its child among the pids, read after. A spawner with no child yet
  // may be about to make one, after its check for the end: it is read again until it has one. A
  // list that cannot be read is taken for one with no child yet.
  const std::int64_t until = monotonic_ms() + posix::ending_signal_hooks.most_spawn_wait.count();
  for (;;) {
    bool before_its_child = false;
    spawners.each([&](std::uint64_t spawner) {
      if (kill_listed(list_of(spawner)) <= 0) before_its_child = true;
    });
    if (posix::ending_signal_hooks.spawners_read != nullptr) {
      posix::ending_signal_hooks.spawners_read();
    }
    if (!before_its_child || monotonic_ms() >= until) break;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  children.each(kill_entered);
  killing.fetch_sub(1);
}

}  // namespace zorvi::os
