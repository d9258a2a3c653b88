// A Notices that remembers what was shown, for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "session/notices.h"

namespace zorvi::session::testing {

// Each method holds the mutex, so one task may show texts while another reads them.
class RecordingNotices final : public Notices {
 public:
  void note(std::string_view text) override {
    std::lock_guard lock(mutex_);
    notes_.emplace_back(text);
  }
  void problem(std::string_view text) override {
    std::lock_guard lock(mutex_);
    problems_.emplace_back(text);
  }
  // Returns a copy taken under the lock, so the caller can go through it while more notes arrive.
  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
  std::vector<std::string> problems_;
};

}  // namespace zorvi::session::testing
