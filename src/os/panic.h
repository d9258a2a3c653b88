// The end of the program after a broken internal invariant: an exception that escaped `main`, or
// std::terminate (an exception that left a thread body or a noexcept function).
//
// `panic` kills the program's children and their groups (os/child_groups.h), runs the
// process-wide panic hook with the report text and ends the process at once with
// kPanicExitCode; no destructor runs and no buffer but standard output's is flushed. The default
// hook writes "zorvi: internal error: {report}" and a line feed to standard error. Whoever changes
// shared process state that must be put back even then (the screen puts the terminal in raw mode)
// takes the current hook out and installs one that puts the state back first and then calls the
// hook it took, so the report is printed on a terminal in its normal mode.
#pragma once

#include <functional>
#include <string_view>

namespace zorvi::os {

inline constexpr int kPanicExitCode = 101;

using PanicHook = std::function<void(std::string_view report)>;

// Takes the current hook out of the process (the default one when none was installed); until a
// hook is installed again, a panic only prints its report with the default hook.
PanicHook take_panic_hook();
// Installs `hook` as the process-wide panic hook (an empty hook: the default one).
void set_panic_hook(PanicHook hook);

// Runs the hook and ends the process with kPanicExitCode. Safe from any thread. A panic while
// another is under way waits for that one to end the process; a panic inside the hook ends the
// process at once.
[[noreturn]] void panic(std::string_view report);

// Makes std::terminate end the program through `panic`, with the message of the exception being
// handled when there is one.
void install_terminate_handler();

}  // namespace zorvi::os
