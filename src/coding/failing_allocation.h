// A test's way to make one allocation fail: the n-th `operator new` from now, by any thread, throws
// std::bad_alloc, once. The test binary replaces `operator new` for this
// (failing_allocation_test.cpp); every other allocation goes on to the one it replaces, so the
// address sanitizer still sees them.
#pragma once

#include <cstdint>

namespace zorvi::coding::testing {

// Arms the failure at the `n`-th allocation from now (from 1); 0 disarms it.
void fail_allocation(std::uint64_t n);

// Whether the failure armed last was thrown (disarming keeps the answer).
bool allocation_failed();

}  // namespace zorvi::coding::testing
