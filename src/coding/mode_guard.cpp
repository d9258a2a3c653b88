/*
 * Decides whether a tool call runs, is put to the person or is refused, and builds the text that
 * shows the call. guard_call first lets through calls that their own tool turns down, then reduces
 * the rest to a kind and a main argument for guard_tool_call, which combines them with the session
 * mode. Shell commands are judged by text matching on a lower-cased copy, partly word by word and
 * partly by substring. edit_preview works apart from this path and reads the project file to
 * locate the text to be replaced.
 */
#include "coding/mode_guard.h"

#include <algorithm>
#include <array>

#include "base/text/ascii.h"
#include "base/text/lines.h"
#include "base/text/nul.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/run_tool.h"
#include "coding/text_file.h"
#include "fmt/format.h"
#include "os/outside_file.h"

namespace zorvi::coding {
namespace {

// The words of `text`, split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into `text`, so the caller keeps that string alive while it uses them.
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::text::decode_char(text, pos);
    if (base::text::is_white_space(c.value)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Expects lower-cased words. Order matters: only words after the first removal word are looked at,
// so "mv a ../b" counts and "ls ~ && rm x" does not.
bool removes_sensitive_target(const std::vector<std::string_view>& ws) {
  constexpr std::array<std::string_view, 4> kRemovals = {"rm", "mv", "rmdir", "shred"};
  auto first = std::find_if(ws.begin(), ws.end(), [&](std::string_view w) {
    return std::find(kRemovals.begin(), kRemovals.end(), w) != kRemovals.end();
  });
  if (first == ws.end()) return false;
  return std::any_of(std::next(first), ws.end(), [](std::string_view w) {
    return w.starts_with('/') || w.starts_with('~') || w.starts_with("..");
  });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

CallKind call_kind(std::string_view tool_name) {
  // Names are compared exactly, case included.
  if (tool_name == "run") return CallKind::Command;
  if (tool_name == "edit_file" || tool_name == "write_file" || tool_name == "subagent.promote") {
    return CallKind::Change;
  }
  // A new tool that changes something has to be listed above; otherwise it lands here and is
  // allowed in every mode.
  return CallKind::Read;
}

bool is_risky_command(std::string_view command) {
  // `ws` holds views into `lower`, so this string has to live as long as they do.
  const std::string lower = base::text::to_ascii_lower(command);
  const auto ws = words(lower);
  if (removes_sensitive_target(ws)) return true;
  if (lower.find("git push") != std::string::npos) return true;
  // Whole words are compared here, so "pseudo x" does not count as sudo.
  if (std::any_of(ws.begin(), ws.end(),
                  [](std::string_view w) { return w == "sudo" || w == "su"; })) {
    return true;
  }
  // These are substrings with their flags: "npm i -g x" matches, "npm i x" does not.
  if (contains_any(lower, {"apt install", "apt-get install", "brew install", "pip install",
                           "pip3 install", "cargo install", "npm install -g", "npm i -g",
                           "pnpm add -g", "yarn global add"})) {
    return true;
  }
  // Both a download and a pipe into a shell have to occur; "curl -O x" alone is not risky.
  return contains_any(lower, {"curl ", "wget "}) && contains_any(lower, {"| sh", "| bash", "|sh"});
}

GuardVerdict guard_tool_call(platform::SessionMode mode, CallKind kind, std::string_view command,
                             bool confined) {
  using V = GuardVerdict;
  // Tested before the mode, which is why Plan mode can still read and search.
  if (kind == CallKind::Read) return {V::Allow{}};
  switch (mode) {
    case platform::SessionMode::Plan:
      return {V::Refuse{std::string(kPlanRefusal)}};
    case platform::SessionMode::Manual:
      // Confinement spares the question for file changes only; a confined command is still asked
      // about.
      if (kind == CallKind::Change && confined) return {V::Allow{}};
      return {V::Ask{}};
    case platform::SessionMode::Auto:
      if (kind == CallKind::Command && is_risky_command(command)) return {V::Ask{}};
      return {V::Allow{}};
  }
  // A mode outside the three cases falls back to asking.
  return {V::Ask{}};
}

bool refused_by_its_tool_unasked(const ToolInvocation& call) {
  // The same check that yields the tool's refusal text decides here, so no second rule has to be
  // kept in step.
  if (call.name == "run") return command_refusal(tool_arg_text(call, "command")).has_value();
  if (call.name == "edit_file" || call.name == "write_file") {
    return base::text::holds_nul(tool_arg_text(call, "path"));
  }
  return false;
}

GuardVerdict guard_call(platform::SessionMode mode, const ToolInvocation& call, bool confined) {
  // There is nothing to approve in a call its tool refuses before it touches anything, and the
  // model hears the refusal at once; Plan mode's own refusal still comes first.
  if (mode != platform::SessionMode::Plan && refused_by_its_tool_unasked(call)) {
    return {GuardVerdict::Allow{}};
  }
  // For "run" the label's argument is the command text itself, which is what the risk check needs.
  return guard_tool_call(mode, call_kind(call.name), tool_call_label(call).argument, confined);
}

ToolCallLabel tool_call_label(const ToolInvocation& invocation) {
  const std::string& name = invocation.name;
  auto arg = [&](std::string_view key) { return tool_arg_text(invocation, key); };
  if (name == "run") return {"Run", arg("command")};
  if (name == "task") return {"Delegate", arg("task")};
  if (name == "search") {
    const std::string path = arg("path");
    // `shown` may view `path`, which therefore stays a named local until the format call is done.
    const std::string_view shown = base::text::is_blank(path) ? std::string_view(".") : path;
    return {"Search", fmt::format("\"{}\" in {}", arg("text"), shown)};
  }
  if (name == "read_file") return {"Read", arg("path")};
  if (name == "edit_file") return {"Edit", arg("path")};
  if (name == "list_files") return {"List", arg("path")};
  if (name == "write_file") return {"Write", arg("path")};
  if (name == "repeat.propose") return {"Repeat", arg("when")};
  if (name == "subagent.promote") return {"Promote", arg("subagent_id")};
  // An unlisted tool is shown by its raw name, so the person still sees what was called.
  return {"Unknown", name};
}

std::optional<EditPreview> edit_preview(const ToolboxContext& context,
                                        const ToolInvocation& invocation) {
  if (invocation.name != "edit_file") return std::nullopt;
  auto path = resolve_project_path(context.project_folder, tool_arg_text(invocation, "path"));
  if (!path) return std::nullopt;
  // The same bounded reader as the edit itself: a FIFO or a device named by the call must not
  // hold the session while it asks.
  auto file = read_text_file(path->real, os::kWholeTextMaxBytes);
  if (!file) return std::nullopt;
  const std::string& content = file->text;
  const std::string old_text = tool_arg_text(invocation, "old_text");
  const std::string new_text = tool_arg_text(invocation, "new_text");
  // The first occurrence is the one previewed.
  const std::size_t at = content.find(old_text);
  if (at == std::string::npos) return std::nullopt;
  EditPreview preview;
  preview.first_line =
      1 + static_cast<std::uint64_t>(std::count(content.begin(), content.begin() + at, '\n'));
  for (auto line : base::text::lines(old_text)) preview.old_lines.emplace_back(line);
  for (auto line : base::text::lines(new_text)) preview.new_lines.emplace_back(line);
  return preview;
}

}  // namespace zorvi::coding
