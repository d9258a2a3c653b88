// Whether a process group still has running members, for tests that check that nothing a program
// started outlives it. Members that have ended but were not reaped yet (zombies) count as gone:
// whoever adopted them may reap them at any time. Also the threads of this process, for tests that
// check that no thread is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace zorvi::testkit {

// True while some process of group `group` has not ended.
bool group_running(int group);

// Waits until no process of `group` runs (true) or `limit` passes (false).
bool wait_group_gone(int group, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits until `file` holds a number and a line feed (a child writes its pid there: `echo $$ >`)
// and answers the group of that process (the number itself when it no longer runs); 0 when it did
// not come within `limit`.
int wait_group_file(const std::filesystem::path& file,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// The threads this process runs now, the calling one included (reading it takes one descriptor).
std::size_t threads_of_this_process();

// Waits until thread `tid` of this process sleeps in the system call `number` (SYS_futex: a wait
// on a lock or a condition), a conclusive sign that it is inside a blocking call ("running" while
// it runs): true then, false when `limit` passes first.
bool wait_thread_asleep_in(int tid, long number,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zorvi::testkit
