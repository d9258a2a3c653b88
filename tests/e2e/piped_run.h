// zorvi with its standard streams on pipes, for the end-to-end tests: what it prints is read as
// it comes.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/regular_file.h"
#include "os/process.h"
#include "tests/e2e/harness.h"

namespace zorvi::e2e {

class PipedRun {
 public:
  PipedRun(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    std::vector<std::string> argv = {ZORVI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = os::Process::spawn({.argv = argv,
                                       .folder = folder,
                                       .env = {{"BROWSER", "true"}, {"LC_ALL", "C.UTF-8"}},
                                       .stdin_mode = os::InputMode::Pipe});
    if (!process) throw std::runtime_error("spawn zorvi: " + process.error().message());
    process_.emplace(std::move(*process));
  }

  void type(std::string_view text) { (void)process_->stdin_pipe()->write_all(text); }

  // Waits until zorvi has read every byte typed so far (its standard input holds none); false
  // after the wait limit (harness.h).
  bool wait_input_read() const {
    const base::UniqueFd input(
        ::open(("/proc/" + std::to_string(process_->pid()) + "/fd/0").c_str(),
               O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!input.valid()) return false;
    const SchedulerSample start = sample_scheduler(process_->pid());
    const auto deadline = deadline_after(kWaitLimit);
    int unread = 0;
    while (::ioctl(input.get(), FIONREAD, &unread) == 0 && unread > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return stalled("zorvi to read its input", start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return unread == 0;
  }

  // Reads on until `text` shows after what was already looked at; false at the end of output or
  // after the wait limit, printing what zorvi wrote and where it stood.
  bool wait_for(std::string_view text) {
    const SchedulerSample start = sample_scheduler(process_->pid());
    const auto deadline = deadline_after(kWaitLimit);
    while (true) {
      if (const auto at = out.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!read_until(deadline)) return stalled("\"" + std::string(text) + "\"", start);
    }
  }

  // The exit code once the output has ended.
  int finish() {
    const SchedulerSample start = sample_scheduler(process_->pid());
    const auto deadline = deadline_after(kWaitLimit);
    while (read_until(deadline)) {
    }
    process_->stdin_pipe()->close();
    auto status = process_->wait_until(deadline);
    if (!status) (void)stalled("the end of zorvi", start);
    return status && status->code ? *status->code : -1;
  }

  std::string out;

 private:
  // Reads what zorvi writes next; false at the end of its output or at the deadline.
  bool read_until(std::chrono::steady_clock::time_point deadline) {
    char chunk[4096];
    auto n = process_->stdout_pipe()->read_some(chunk, deadline);
    if (!n || *n == 0) return false;
    out.append(chunk, *n);
    return true;
  }
  // False, after printing what the wait (begun at `start`) was for and where zorvi stood.
  bool stalled(const std::string& awaited, const SchedulerSample& start) const {
    std::fprintf(stderr, "A wait for %s failed; zorvi wrote:\n%s\n%s\n", awaited.c_str(),
                 out.c_str(), stall_report(process_->pid(), start).c_str());
    return false;
  }

  std::optional<os::Process> process_;
  std::size_t seen_ = 0;
};

}  // namespace zorvi::e2e
