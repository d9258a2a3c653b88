// A test's way to make allocations fail: the n-th `operator new` from now, by any thread, throws
// std::bad_alloc, once; or every one from the n-th on, by the threads other than the test's. The
// test binary replaces `operator new` for this (failing_allocation_test.cpp), and counts them;
// every other allocation goes on to the one it replaces, so the address sanitizer still sees them.
#pragma once

#include <cstdint>

namespace zorvi::coding::testing {

// Arms the failure at the `n`-th allocation from now (from 1); 0 disarms it.
void fail_allocation(std::uint64_t n);

// Arms a failure for every thread but this one: from the `n`-th allocation they make from now
// (counted together, from 1), each allocation of theirs throws std::bad_alloc, as for threads that
// can have no memory at all; 0 disarms it. This thread's allocations go on.
void fail_allocations_elsewhere(std::uint64_t n);

// Whether the failure armed last, of either kind, was thrown (disarming keeps the answer).
bool allocation_failed();

// The allocations made so far by every thread.
std::uint64_t allocations_made();

}  // namespace zorvi::coding::testing
