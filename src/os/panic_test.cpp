/*
 * Checks that a panic ends the process with kPanicExitCode, whether it comes from a direct call, a
 * hook or an escaped exception. EXPECT_EXIT runs each statement in a child process, so hooks
 * installed there never reach the test runner.
 */
#include "os/panic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace zorvi::os {
namespace {

TEST(PanicDeathTest, DefaultHookReportsAndExitsWith101) {
  EXPECT_EXIT(panic("broken invariant"), ::testing::ExitedWithCode(kPanicExitCode),
              "^zorvi: internal error: broken invariant\n$");
}

TEST(PanicDeathTest, ChainedHookRunsBeforeThePreviousOne) {
  EXPECT_EXIT(
      {
        PanicHook previous = take_panic_hook();
        set_panic_hook([previous](std::string_view report) {
          std::fputs("terminal restored\n", stderr);
          previous(report);
        });
        panic("boom");
      },
      ::testing::ExitedWithCode(kPanicExitCode),
      "^terminal restored\nzorvi: internal error: boom\n$");
}

// The empty pattern matches any output, so only the exit code is checked here.
TEST(PanicDeathTest, PanicInsideTheHookStillEnds) {
  EXPECT_EXIT(
      {
        set_panic_hook([](std::string_view) { panic("again"); });
        panic("first");
      },
      ::testing::ExitedWithCode(kPanicExitCode), "");
}

// The throw leads to std::terminate on the new thread, so join never returns.
TEST(PanicDeathTest, ExceptionLeavingAThreadEndsThroughPanic) {
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw std::runtime_error("lost in a thread"); }).join();
      },
      ::testing::ExitedWithCode(kPanicExitCode), "zorvi: internal error: lost in a thread\n");
}

}  // namespace
}  // namespace zorvi::os
