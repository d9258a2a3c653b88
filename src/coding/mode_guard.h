// Whether a tool call of the coding agent may run at once, must be put to the person, or is
// refused — and how a call is shown to the person (its label and, for an edit, the lines it
// replaces). Pure functions; the session applies them while it settles an approval request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coding/tool_call.h"
#include "platform/session_mode.h"

namespace zorvi::coding {

// What a call does, by its tool's name.
enum class CallKind : std::uint8_t {
  Read,     // every tool not listed below
  Change,   // edit_file, write_file, subagent.promote
  Command,  // run
};

CallKind call_kind(std::string_view tool_name);

// The refusal text of a change or command in Plan mode.
inline constexpr std::string_view kPlanRefusal =
    "Plan mode: this was proposed, not done. Finish the plan; the person runs it when they "
    "approve it.";

struct GuardVerdict {
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  struct Ask {
    bool operator==(const Ask&) const = default;
  };
  struct Refuse {
    std::string text;  // goes back to the model
    bool operator==(const Refuse&) const = default;
  };
  using Value = std::variant<Allow, Ask, Refuse>;
  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  bool operator==(const GuardVerdict&) const = default;
};

// The mode guard. `command` is the argument of the call's label; it is read for Command calls only.
//   Read: always Allow. Change: Plan refuses, Manual asks (allows when confined), Auto allows.
//   Command: Plan refuses, Manual asks, Auto asks for a risky command and allows the rest.
GuardVerdict guard_tool_call(platform::SessionMode mode, CallKind kind, std::string_view command,
                             bool confined);

// Whether the call's own tool refuses it before it starts or touches anything: a command or a
// file path holding NUL, which no command or file call can pass whole (a shorter one would be
// used in its place).
bool refused_by_its_tool_unasked(const ToolInvocation& call);

// The mode guard for one call: outside Plan mode a call its tool refuses unasked is allowed, so
// its refusal reaches the model before any question; every other call as guard_tool_call says.
GuardVerdict guard_call(platform::SessionMode mode, const ToolInvocation& call, bool confined);

// True for a command Auto mode still puts to the person: a removal aimed at an absolute, home or
// parent path, a push, sudo/su, a global package install, or a download piped into a shell.
bool is_risky_command(std::string_view command);

// How a call is shown: a fixed label ("Run", "Edit", …) and its main argument.
struct ToolCallLabel {
  std::string label;
  std::string argument;
  bool operator==(const ToolCallLabel&) const = default;
};

ToolCallLabel tool_call_label(const ToolInvocation& invocation);

// The lines an edit_file call replaces and the lines it puts in their place. `first_line` is the
// 1-based line of the file where the replaced text begins.
struct EditPreview {
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
  std::uint64_t first_line = 1;
  bool operator==(const EditPreview&) const = default;
};

// The preview of an edit_file call; none for other tools, for a path outside the project, for a
// file that cannot be read as UTF-8 text, or when the old text does not occur in it.
std::optional<EditPreview> edit_preview(const ToolboxContext& context,
                                        const ToolInvocation& invocation);

}  // namespace zorvi::coding
