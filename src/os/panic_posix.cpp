/*
 * Ends the process after a fatal error, reporting it through a replaceable hook. The hook sits in
 * one slot behind a mutex, where an empty slot stands for `default_hook`. The terminate handler
 * turns the current exception into text and passes it to `panic`.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "os/child_groups.h"
#include "os/panic.h"

namespace zorvi::os {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

void default_hook(std::string_view report) {
  const std::string line = "zorvi: internal error: " + std::string(report) + "\n";
  std::size_t written = 0;
  // A short write goes on from where it stopped; a failed one ends the report.
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

std::string current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  // Leaves the slot empty, while the caller gets a hook it can call in either case.
  PanicHook hook = std::exchange(hook_slot(), PanicHook{});
  if (!hook) return default_hook;
  return hook;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void panic(std::string_view report) {
  static std::atomic<bool> panicking{false};
  static std::atomic<std::thread::id> panicking_thread{};
  if (panicking.exchange(true)) {
    // The first panic ends the process once its hook is done; only a panic inside that hook
    // itself ends it here.
    if (panicking_thread.load() != std::this_thread::get_id()) {
      // `pause` returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
  } else {
    // Stored before anything that could panic again, so that a nested panic on this thread goes
    // straight to the exit below.
    panicking_thread.store(std::this_thread::get_id());
    kill_children();
    PanicHook hook;
    {
      std::lock_guard lock(hook_mutex());
      // Copied so that the hook runs without the lock and may itself take or set hooks.
      hook = hook_slot();
    }
    if (!hook) hook = default_hook;
    try {
      hook(report);
    } catch (...) {
      // A failing hook must not keep the process from ending.
    }
  }
  // `_Exit` flushes no stdio buffers.
  std::fflush(stdout);
  std::_Exit(kPanicExitCode);
}

void install_terminate_handler() {
  std::set_terminate([] { panic(current_exception_text()); });
}

}  // namespace zorvi::os
