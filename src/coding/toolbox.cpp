/*
 * Defines the tools a coding session offers as JSON lines, turns each line into a tool object, and
 * carries out the calls made on them. A call enters through execute, which builds a
 * ToolInvocation, passes it to run_toolbox_tool, and from there to dispatch, which picks the
 * operation by name. The result comes back through cut_result, so the event sent to the session
 * and the outcome given to the agent carry the same shortened text. The tools from one
 * build_toolbox call share one context and one authorship hook, and their senders are copies of
 * one sender.
 */
#include "coding/toolbox.h"

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/file_tools.h"
#include "coding/search.h"
#include "coding/terminal_gate.h"
#include "fmt/format.h"

namespace zorvi::coding {

// clang-format off
const std::string_view kToolboxDefinitions =
    R"({"type":"function","function":{"name":"list_files","description":"List files and folders under a folder of the project (skips .git, target, node_modules).","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Folder relative to the project, '.' for the top"}},"required":["path"]}}})" "\n"
    R"({"type":"function","function":{"name":"read_file","description":"Read a text file with line numbers.","parameters":{"type":"object","properties":{"path":{"type":"string"},"start_line":{"type":"integer","description":"First line, from 1"},"line_count":{"type":"integer","description":"How many lines, at most 400"}},"required":["path"]}}})" "\n"
    R"({"type":"function","function":{"name":"search","description":"Find lines containing some text in the project's files (case-insensitive).","parameters":{"type":"object","properties":{"text":{"type":"string"},"path":{"type":"string","description":"Folder to search, '.' for everything"}},"required":["text"]}}})" "\n"
    R"({"type":"function","function":{"name":"edit_file","description":"Replace one exact piece of a file with new text. old_text must appear exactly once.","parameters":{"type":"object","properties":{"path":{"type":"string"},"old_text":{"type":"string"},"new_text":{"type":"string"}},"required":["path","old_text","new_text"]}}})" "\n"
    R"({"type":"function","function":{"name":"write_file","description":"Create a file, or replace a whole file, with the given content.","parameters":{"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]}}})" "\n"
    R"({"type":"function","function":{"name":"run","description":"Run a shell command in the project folder, e.g. to build or test. Returns its output.","parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"]}}})";
// clang-format on

namespace {

// A blank path stands for the project's top folder. Listing and searching go through here, while
// the file operations get the invocation as it came, because "." names no file to read or write.
std::string path_or_top(const ToolInvocation& invocation) {
  std::string path = tool_arg_text(invocation, "path");
  return base::text::is_blank(path) ? std::string(".") : path;
}

// Names are compared exactly, so "Read_file" ends in the failure at the bottom. A new tool needs a
// definition line, a branch here and a place in that message's list, since nothing ties the three
// together.
ToolboxResult dispatch(const ToolboxContext& context, const ToolInvocation& invocation,
                       const ToolboxLimits& limits) {
  const std::string& name = invocation.name;
  if (name == "run") return run_command(context, invocation, limits.run);
  if (name == "search") {
    return search_project(context, tool_arg_text(invocation, "text"), path_or_top(invocation));
  }
  if (name == "read_file") return read_file(context, invocation);
  if (name == "edit_file") return edit_file(context, invocation);
  if (name == "list_files") return list_files(context, path_or_top(invocation));
  if (name == "write_file") return write_file(context, invocation);
  return ToolboxResult::fail(fmt::format(
      "there is no tool called {}; use one of list_files, read_file, search, edit_file, "
      "write_file, run",
      name));
}

}  // namespace

std::string cut_result(ToolboxResult result) {
  // A failure is returned before any cutting, so the model reads the whole explanation whatever
  // its length.
  if (result.failed) return std::move(result.text);
  // A short text still goes on to the notice when its producer dropped characters. Otherwise the
  // model would take a partial result for a complete one.
  if (result.text.size() <= kResultCutBytes && result.omitted_chars == 0) {
    return std::move(result.text);
  }
  const std::string_view text = result.text;
  // The limit is in bytes, so it can fall inside a UTF-8 character. With 5999 one-byte letters
  // followed by a three-byte character, the cut moves back to 5999 and that character is left out
  // whole.
  const std::size_t cut = base::text::floor_char_boundary(text, kResultCutBytes);
  // What is left out is counted in characters, not bytes, and added to what the producer had
  // already dropped: 6002 letters with 5 omitted earlier give 2 + 5 = 7.
  const std::uint64_t left_out = base::text::char_count(text.substr(cut)) + result.omitted_chars;
  return fmt::format("{}\n… {} more characters not shown", text.substr(0, cut), left_out);
}

ToolboxResult run_toolbox_tool(const ToolboxContext& context, const ToolInvocation& invocation,
                               const ToolboxLimits& limits) {
  ToolboxResult result = dispatch(context, invocation, limits);
  // Both flags are copied before the result is moved away. The braces below evaluate from left to
  // right, so found_nothing would otherwise be read after the move.
  const bool failed = result.failed;
  const bool found_nothing = result.found_nothing;
  // The omitted count goes back to zero because the notice in the text already includes it;
  // keeping it would make a second cut announce the same characters again.
  return ToolboxResult{failed, cut_result(std::move(result)), 0, found_nothing};
}

FolderTool::FolderTool(std::string name, std::string description, nlohmann::json parameters,
                       SharedToolboxContext context, RunEventSender events,
                       std::shared_ptr<AuthorshipHook> authorship, ToolboxLimits limits)
    : name_(std::move(name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      context_(std::move(context)),
      events_(std::move(events)),
      authorship_(std::move(authorship)),
      limits_(limits) {}

// The hook's steps enclose the whole call, and after runs for a failed result as well as for a
// successful one. The event is sent once both are done.
agent::ToolResult FolderTool::execute(nlohmann::json arguments) const {
  const ToolInvocation invocation{name_, std::move(arguments)};
  if (authorship_) authorship_->before(invocation);
  ToolboxResult result = run_toolbox_tool(*context_, invocation, limits_);
  if (authorship_) authorship_->after(invocation);
  // The text is copied into the event because the outcome below takes the original by move.
  RunEvent::StepResult step{result.failed, current_subagent_id(), name_, result.text,
                            result.found_nothing};
  // A session that stopped listening does not stop the tool.
  (void)events_.try_send(RunEvent{std::move(step)});
  if (result.failed) return agent::ToolOutcome::failed(std::move(result.text));
  return agent::ToolOutcome::succeeded(std::move(result.text));
}

// Definition lines that do not parse, or lack a name, description or parameters, are skipped
// without an error, so the number of tools can be lower than the number of lines.
std::vector<std::shared_ptr<FolderTool>> build_toolbox(SharedToolboxContext context,
                                                       RunEventSender events,
                                                       std::shared_ptr<AuthorshipHook> authorship,
                                                       ToolboxLimits limits) {
  std::vector<std::shared_ptr<FolderTool>> tools;
  std::string_view rest = kToolboxDefinitions;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line has no line feed, so end is npos there. Adding 1 to it would wrap to 0 and
    // start again from the same text, hence the separate empty view that ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // With exceptions off, a malformed line gives a discarded value, which is not an object and is
    // dropped by the next check.
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) continue;
    auto function = value.find("function");
    if (function == value.end() || !function->is_object()) continue;
    auto name = function->find("name");
    auto description = function->find("description");
    auto parameters = function->find("parameters");
    if (name == function->end() || !name->is_string() || description == function->end() ||
        !description->is_string() || parameters == function->end()) {
      continue;
    }
    tools.push_back(std::make_shared<FolderTool>(name->get<std::string>(),
                                                 description->get<std::string>(), *parameters,
                                                 context, events, authorship, limits));
  }
  return tools;
}

}  // namespace zorvi::coding
