/*
 * Runs a shell command for a tool call and turns its outcome into a ToolboxResult. run_command
 * goes through its refusals first, then spawns the shell, collects both streams against one
 * deadline and hands what it got to format_command_result. The refusals, a failed spawn and a
 * failed collect return early as failed results. The helpers keep no state between calls.
 */
#include "coding/run_tool.h"

#include "base/text/nul.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "fmt/format.h"

namespace zorvi::coding {
namespace {

constexpr std::string_view kConfinedRefusal =
    "this zorvi was built without the sandbox, so it runs no command for a placed session";

}  // namespace

std::optional<std::string> command_refusal(std::string_view command) {
  if (!base::text::holds_nul(command)) return std::nullopt;
  return std::string("the command could not start: it holds a NUL character");
}

// Whole seconds as an integer ("120"), anything finer with its decimals ("0.25").
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Three padded digits keep the fraction's place: 50 ms gives "0.050", trimmed to "0.05". The
  // trimming stops before the point, since the remainder is not zero here.
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

ToolboxResult format_command_result(const os::ProcessOutput& output) {
  std::string body = base::text::decode_lossy(output.out.bytes);
  std::string err = base::text::decode_lossy(output.err.bytes);
  // Blank error text still counts when bytes were dropped, as the lost part may not have been
  // blank.
  if (!base::text::is_blank(err) || output.err.dropped_bytes > 0) {
    // Added even when the output already ends its line, so "out\n" and "warn\n" give
    // "out\n\nwarn\n".
    if (!body.empty()) body += '\n';
    body += err;
  }
  const std::string code =
      output.status.code ? std::to_string(*output.status.code) : std::string("stopped by a signal");
  ToolboxResult result = ToolboxResult::ok(fmt::format("exit code {}\n{}", code, body));
  result.omitted_chars = output.out.dropped_chars + output.err.dropped_chars;
  return result;
}

ToolboxResult run_command(const ToolboxContext& context, const ToolInvocation& invocation,
                          const RunLimits& limits) {
  const std::string command = tool_arg_text(invocation, "command");
  if (base::text::is_blank(command)) return ToolboxResult::fail("run needs a command");
  // Checked after the blank command, so a blank one gets the same message in any session.
  if (context.confined) return ToolboxResult::fail(std::string(kConfinedRefusal));
  if (auto refusal = command_refusal(command)) return ToolboxResult::fail(std::move(*refusal));

  // Taken before the spawn, so the time spent starting the process counts against the limit.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  os::ProcessSpec spec;
  spec.argv = os::shell_argv(command);
  spec.folder = context.project_folder;
  spec.stdin_mode = os::InputMode::Null;
  spec.stdout_mode = os::OutputMode::Pipe;
  spec.stderr_mode = os::OutputMode::Pipe;
  auto process = os::Process::spawn(spec);
  if (!process) {
    return ToolboxResult::fail(
        fmt::format("the command could not start: {}", process.error().message()));
  }
  // A stop request of the calling task kills the group and unwinds with base::Cancelled.
  auto output = process->collect(limits.stream_cap, deadline);
  if (!output) {
    // The command may still be running when collect gives up, so it is killed before the failure
    // is returned.
    process->kill();
    if (output.error() == std::errc::timed_out) {
      return ToolboxResult::fail(
          fmt::format("the command was stopped after {} seconds", seconds_text(limits.timeout)));
    }
    return ToolboxResult::fail(
        fmt::format("the command could not start: {}", output.error().message()));
  }
  return format_command_result(*output);
}

}  // namespace zorvi::coding
