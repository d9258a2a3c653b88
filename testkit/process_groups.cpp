/*
 * Answers questions about processes and threads by reading /proc, so it works on Linux only. The
 * three waits share one pattern: they poll with a short sleep against a steady-clock deadline and
 * report a timeout through their return value. No state is kept between calls, so each answer is a
 * snapshot that may be out of date once it is returned.
 */
#include "testkit/process_groups.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zorvi::testkit {

bool group_running(int group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended between the listing and the read (ESRCH): not running
    }
    // "pid (comm) state ppid pgrp …": comm may hold spaces and parentheses, so read after the
    // last ")".
    const std::size_t close = stat.rfind(')');
    // A stat file that could not be opened leaves the text empty, so it has no ")" and the process
    // is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int parent = 0;
    int pgrp = 0;
    // For "7 (a) b) S 1 42" the text after the last ")" gives state S, parent 1 and group 42.
    if (!(rest >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool wait_group_gone(int group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The group is checked before the clock, so a group that is already gone gives true even with a
  // zero limit.
  while (group_running(group)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int wait_group_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The line feed shows that the number is complete: "12" alone could be the start of "1234".
    if (text.ends_with('\n')) {
      // A child's group is not its pid: the group of the process named, while it runs.
      const int pid = std::atoi(text.c_str());
      const pid_t group = ::getpgid(pid);
      return group > 0 ? group : pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

bool wait_thread_asleep_in(int tid, long number, std::chrono::milliseconds limit) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    long now = -1;
    // Text that is not a number fails the extraction, so the loop polls again.
    if (in >> now && now == number) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace zorvi::testkit
