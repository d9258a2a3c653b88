/*
 * Runs each task body on its own thread and lets its waits end when the task is asked to stop. The
 * thread puts its name and stop token into a thread-local record through Scope; waits take the
 * token from there and throw Cancelled, which unwinds to the thread's function and ends it
 * quietly. Other exceptions are kept in the State shared with the Task object and reported to a
 * process-wide handler.
 */
#include "base/sync/task.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <utility>

namespace zorvi::base {
namespace {

struct CurrentTask {
  std::string name = "main";
  std::stop_token token;
};

// A thread without a Scope sees the defaults: the name "main" and an empty token that never asks
// for a stop.
CurrentTask& current() {
  thread_local CurrentTask task;
  return task;
}

std::mutex& crash_handler_mutex() {
  static std::mutex m;
  return m;
}

CrashHandler& crash_handler_slot() {
  static CrashHandler handler;
  return handler;
}

std::atomic<bool>& crashed() {
  static std::atomic<bool> flag{false};
  return flag;
}

void report_crash(std::string_view task, std::string_view message) {
  // Set before the handler runs, so the mark holds whatever the handler does.
  crashed().store(true);
  // Copied under the lock but called outside it, so a handler may itself call set_crash_handler()
  // without deadlock.
  CrashHandler handler;
  {
    std::lock_guard lock(crash_handler_mutex());
    handler = crash_handler_slot();
  }
  if (handler) {
    handler(task, message);
  } else {
    std::fprintf(stderr, "zorvi: task '%.*s' crashed: %.*s\n", static_cast<int>(task.size()),
                 task.data(), static_cast<int>(message.size()), message.data());
  }
}

}  // namespace

namespace this_task {

std::string_view name() { return current().name; }
std::stop_token stop_token() { return current().token; }
bool stop_requested() { return current().token.stop_requested(); }
void check_cancelled() {
  if (stop_requested()) throw Cancelled{};
}

void wait_until_stopped() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so only a stop ends this wait.
  cv.wait(lock, stop_token(), [] { return false; });
  throw Cancelled{};
}

// Scopes nest by saving what they replace, so they must end in reverse order on the thread that
// opened them.
Scope::Scope(std::string name, std::stop_token token)
    : previous_name_(std::move(current().name)), previous_token_(std::move(current().token)) {
  current().name = std::move(name);
  current().token = std::move(token);
}

Scope::~Scope() {
  current().name = std::move(previous_name_);
  current().token = std::move(previous_token_);
}

}  // namespace this_task

void sleep_until(std::chrono::steady_clock::time_point deadline) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto token = this_task::stop_token();
  cv.wait_until(lock, token, deadline, [] { return false; });
  if (token.stop_requested()) throw Cancelled{};
}

void sleep_for(std::chrono::steady_clock::duration duration) {
  sleep_until(std::chrono::steady_clock::now() + duration);
}

CrashHandler set_crash_handler(CrashHandler handler) {
  std::lock_guard lock(crash_handler_mutex());
  return std::exchange(crash_handler_slot(), std::move(handler));
}

bool a_task_crashed() { return crashed().load(); }

Task::Task(std::string name, std::move_only_function<void()> body)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state, which keeps it valid after a detached Task
  // object is gone.
  thread_ = std::jthread([state = state_, name = name_, body = std::move(body)](std::stop_token st) mutable {
    // Linux allows 15 characters plus the terminator and rejects longer names.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    this_task::Scope scope(name, st);
    try {
      body();
    } catch (const Cancelled&) {
      // Cancellation unwinds to here by design.
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(state->mutex);
        state->crash = e.what();
      }
      report_crash(name, e.what());
    } catch (...) {
      {
        std::lock_guard lock(state->mutex);
        state->crash = "unknown exception";
      }
      report_crash(name, "unknown exception");
    }
    state->finished.store(true);
  });
}

Task::~Task() { cancel(); }

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // The old thread must be stopped and joined before its handle is replaced.
    cancel();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

void Task::join() {
  // A thread that joined itself would never finish, so that case is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Task::cancel() {
  request_stop();
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // a task dropping itself cannot join itself
    return;
  }
  join();
}

void Task::detach() {
  if (thread_.joinable()) thread_.detach();
}

std::stop_source Task::stop_source() { return thread_.get_stop_source(); }

std::optional<std::string> Task::crash() const {
  // A Task that was moved from has no state left.
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->crash;
}

}  // namespace zorvi::base
