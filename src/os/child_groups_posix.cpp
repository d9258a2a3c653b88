#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "os/child_groups.h"
#include "os/ending_signals_posix.h"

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

// Ids (pids, thread ids) in lock-free slots.
class Registry {
 public:
  void enter(int id) {
    Block* block = &first_;
    for (;;) {
      for (std::atomic<int>& slot : block->slots) {
        int free = 0;
        if (slot.compare_exchange_strong(free, id)) return;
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

  void take_out(int id) noexcept {
    for (Block* block = &first_; block != nullptr; block = block->next.load()) {
      for (std::atomic<int>& slot : block->slots) {
        int expected = id;
        if (slot.compare_exchange_strong(expected, 0)) return;
      }
    }
  }

  // Async-signal-safe.
  template <typename Each>
  void each(Each each_id) noexcept {
    for (Block* block = &first_; block != nullptr; block = block->next.load()) {
      for (std::atomic<int>& slot : block->slots) {
        const int id = slot.load();
        if (id > 0) each_id(id);
      }
    }
  }

 private:
  Block first_;
};

Registry children;
Registry spawners;
// Set by the first kill: the program is ending, and nothing registered after it may start.
std::atomic<bool> killed{false};
// Kills under way: an entry that leaves the registry waits for them before its child is reaped.
std::atomic<int> killing{0};

// Enters `id`, then looks for the end; the end does the two the other way round (all sequentially
// consistent): an end that this does not see reads the slot.
bool enter(Registry& registry, int id) {
  registry.enter(id);
  return !killed.load();
}

void take_out(Registry& registry, int id) noexcept {
  registry.take_out(id);
  while (killing.load() != 0) std::this_thread::yield();
}

// Kills every child the kernel lists for thread `tid` of this process and answers how many it
// listed; -1 when the list cannot be read. Async-signal-safe.
int kill_listed_children(int tid) noexcept {
  constexpr std::string_view kTasks = "/proc/self/task/";
  constexpr std::string_view kChildren = "/children";
  std::array<char, 64> path{};
  char* end = std::copy(kTasks.begin(), kTasks.end(), path.data());
  end = std::to_chars(end, path.data() + 32, tid).ptr;
  std::copy(kChildren.begin(), kChildren.end(), end);  // the rest stays zero
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // "pid pid … ": numbers, each followed by a space.
  int listed = 0;
  long pid = 0;
  bool in_number = false;
  std::array<char, 128> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
  ::close(fd);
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

bool register_spawner(int tid) { return enter(spawners, tid); }
void forget_spawner(int tid) noexcept { take_out(spawners, tid); }
bool register_child(int pid) { return enter(children, pid); }
void forget_child(int pid) noexcept { take_out(children, pid); }

void kill_children_of_thread(int tid) noexcept { (void)kill_listed_children(tid); }

void kill_children() noexcept {
  killed.store(true);
  killing.fetch_add(1);
  // The children known by pid first: they die at once, whatever the spawns below take.
  children.each(kill_child);
  // Then the spawns under way. A spawner's child is entered before the spawner leaves, so one that
  // is gone when read here has its child among the pids, read after. A spawner with no child yet
  // may be about to make one, after its check for the end: it is read again until it has one.
  const std::int64_t until = monotonic_ms() + posix::ending_signal_hooks.most_spawn_wait.count();
  for (;;) {
    bool before_its_child = false;
    spawners.each([&](int tid) {
      if (kill_listed_children(tid) == 0) before_its_child = true;
    });
    if (posix::ending_signal_hooks.spawners_read != nullptr) {
      posix::ending_signal_hooks.spawners_read();
    }
    if (!before_its_child || monotonic_ms() >= until) break;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  children.each(kill_child);
  killing.fetch_sub(1);
}

}  // namespace zorvi::os
