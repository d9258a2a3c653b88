// Tasks: named threads that are cancelled by dropping them.
//
// A `Task` runs its body on its own `std::jthread`. Destroying the Task requests stop and joins, so
// dropping a task cancels it. Inside the body, `this_task::` gives the task's name and stop token;
// every blocking wait of this folder (channels, one-shots, notifies, `sleep_for`) watches that
// token and throws `Cancelled` when stop is requested. `Cancelled` unwinds to the task boundary,
// where it is swallowed; any other escaping exception is a crash of that task: it is handed to the
// crash handler (by default a line on stderr), kept for `Task::crash()`, and marks the process
// (`a_task_crashed`): the program's entry fails a run that would have ended well after one.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace zorvi::base {

// Thrown by blocking waits when the current task is asked to stop.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

namespace this_task {

// The running task's name; "main" (or the thread's installed name) outside a task.
std::string_view name();
// The running task's stop token; a token that never stops outside a task.
std::stop_token stop_token();
bool stop_requested();
// Throws Cancelled if stop was requested.
void check_cancelled();
// Blocks until the running task is asked to stop, then throws Cancelled: the wait of something
// whose only way on is the stop. Outside a task (a token that never stops) it never returns.
[[noreturn]] void wait_until_stopped();

// Installs a name and stop token for the current thread for this object's lifetime. Tasks do this
// themselves; tests and foreign threads use it to make waits cancellable.
class Scope {
 public:
  Scope(std::string name, std::stop_token token);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::string previous_name_;
  std::stop_token previous_token_;
};

}  // namespace this_task

// Sleeps for `duration` unless the current task is stopped first (then throws Cancelled).
void sleep_for(std::chrono::steady_clock::duration duration);
// Same, up to `deadline`.
void sleep_until(std::chrono::steady_clock::time_point deadline);

// Called with the task name and the message of an exception that escaped a task body.
using CrashHandler = std::function<void(std::string_view task, std::string_view message)>;
// Replaces the process-wide crash handler; returns the previous one. An empty handler restores the
// default (one line on stderr).
CrashHandler set_crash_handler(CrashHandler handler);

// Whether a task of this process has crashed, whatever its crash handler did about it.
bool a_task_crashed();

class Task {
 public:
  Task() = default;
  // Starts `body` on a new thread named `name` (the OS name is cut to 15 bytes).
  Task(std::string name, std::move_only_function<void()> body);
  ~Task();

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& name() const { return name_; }
  bool running() const { return state_ && !state_->finished.load(); }
  bool finished() const { return state_ && state_->finished.load(); }
  void request_stop();
  // Waits for the body to end. Safe to call more than once.
  void join();
  // Requests stop and joins (what the destructor does).
  void cancel();
  // Detaches the thread: it keeps running, cannot be stopped through this object any more.
  void detach();
  std::stop_source stop_source();
  // The message of the exception that crashed the body, if one did (valid after join).
  std::optional<std::string> crash() const;

 private:
  struct State {
    std::atomic<bool> finished{false};
    mutable std::mutex mutex;
    std::optional<std::string> crash;
  };
  std::string name_;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace zorvi::base
