#include "coding/failing_allocation.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

std::atomic<std::uint64_t> countdown{0};  // allocations to go, the failing one included; 0: none
// The same for the other threads, whose allocations all fail once it is down to 1.
std::atomic<std::uint64_t> elsewhere_countdown{0};
thread_local bool spared = false;  // the thread that armed the failure elsewhere
std::atomic<bool> failed{false};
std::atomic<std::uint64_t> made{0};

using NewFunction = void* (*)(std::size_t);

// The `operator new` (or `new[]`) that this one replaces: the sanitizer's or the library's.
NewFunction next_new(const char* symbol) {
  auto* next = reinterpret_cast<NewFunction>(::dlsym(RTLD_NEXT, symbol));
  if (next == nullptr) std::abort();
  return next;
}

// Counts the allocation down, and throws at the armed one. A thread that reads a count about to
// run out takes one from it only when it is still above 0, so exactly one allocation throws.
void count_down() {
  std::uint64_t left = countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) {
        failed.store(true, std::memory_order_relaxed);
        throw std::bad_alloc();
      }
      return;
    }
  }
}

// Counts an allocation of a thread other than the spared one down, and throws from the armed one
// on.
void count_down_elsewhere() {
  if (spared) return;
  std::uint64_t left = elsewhere_countdown.load(std::memory_order_relaxed);
  while (left > 1) {
    if (elsewhere_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return;
    }
  }
  if (left == 1) {
    failed.store(true, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
}

void count_down_all() {
  made.fetch_add(1, std::memory_order_relaxed);
  count_down();
  count_down_elsewhere();
}

}  // namespace

namespace zorvi::coding::testing {

void fail_allocation(std::uint64_t n) {
  if (n > 0) failed.store(false, std::memory_order_relaxed);
  countdown.store(n, std::memory_order_seq_cst);
}

void fail_allocations_elsewhere(std::uint64_t n) {
  spared = true;
  if (n > 0) failed.store(false, std::memory_order_relaxed);
  elsewhere_countdown.store(n, std::memory_order_seq_cst);
}

bool allocation_failed() { return failed.load(std::memory_order_seq_cst); }

std::uint64_t allocations_made() { return made.load(std::memory_order_relaxed); }

}  // namespace zorvi::coding::testing

void* operator new(std::size_t size) {
  static const NewFunction next = next_new("_Znwm");
  count_down_all();
  return next(size);
}

void* operator new[](std::size_t size) {
  static const NewFunction next = next_new("_Znam");
  count_down_all();
  return next(size);
}
