// The `run` tool: one shell command in the project folder, its exit code and output.
//
// The command runs through /bin/sh -c with the project folder as working folder, standard input
// from the null device and both output streams captured through pipes (never our own terminal).
// It runs in a process group of its own; at the time limit, or when the calling task is stopped,
// the whole group is killed, backgrounded grandchildren included. Each stream keeps at most
// `stream_cap` bytes while the rest is drained and counted, so a command printing gigabytes holds
// bounded memory and the result's "more characters not shown" note stays exact.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "coding/capped_text.h"
#include "coding/tool_call.h"
#include "os/process.h"

namespace zorvi::coding {

struct RunLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  std::size_t stream_cap = kKeptResultBytes;
};

// The failure of a command that cannot reach the shell as written: one holding NUL, which the
// shell's copy would end at, so that a shorter command would run in its place. "the command
// could not start: it holds a NUL character"; none for any other command. Nothing needs asking
// about such a command: it is refused before anything starts.
std::optional<std::string> command_refusal(std::string_view command);

// Runs the call's `command`. Failed results: "run needs a command" (blank command), the refusal
// for a confined session, the command_refusal, "the command could not start: {}", "the command
// was stopped after {} seconds". A command that runs and fails is not a failure: its exit code
// is in the text.
ToolboxResult run_command(const ToolboxContext& context, const ToolInvocation& invocation,
                          const RunLimits& limits = {});

// "exit code {code or "stopped by a signal"}\n{stdout}" with standard error after it (on a line
// of its own when there is output) unless it is blank; both decoded lossily. The characters the
// capture dropped are counted in `omitted_chars`.
ToolboxResult format_command_result(const os::ProcessOutput& output);

// A time limit in seconds for messages: whole seconds as an integer ("120"), anything finer with
// its decimals ("0.25").
std::string seconds_text(std::chrono::milliseconds limit);

}  // namespace zorvi::coding
