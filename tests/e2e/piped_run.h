// zorvi with its standard streams on pipes, for the end-to-end tests: what it prints is read as
// it comes.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/regular_file.h"
#include "os/process.h"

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
  // after a generous wait.
  bool wait_input_read() const {
    const base::UniqueFd input(
        ::open(("/proc/" + std::to_string(process_->pid()) + "/fd/0").c_str(),
               O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!input.valid()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int unread = 0;
    while (::ioctl(input.get(), FIONREAD, &unread) == 0 && unread > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return unread == 0;
  }

  // Reads on until `text` shows after what was already looked at; false at the end of output or
  // after a generous wait.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      if (const auto at = out.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      char chunk[4096];
      auto n = process_->stdout_pipe()->read_some(chunk, deadline);
      if (!n || *n == 0) return false;
      out.append(chunk, *n);
    }
  }

  // The exit code once the output has ended.
  int finish() {
    while (wait_for("\x01never\x01")) {
    }
    process_->stdin_pipe()->close();
    auto status = process_->wait_for(std::chrono::seconds(20));
    return status && status->code ? *status->code : -1;
  }

  std::string out;

 private:
  std::optional<os::Process> process_;
  std::size_t seen_ = 0;
};

}  // namespace zorvi::e2e
