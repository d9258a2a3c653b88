// Every text the agent core composes for the model: the reasoning-and-acting (ReAct) system,
// task and observation messages, the fence around untrusted tool output, the direct-answer probe
// and the test of its reply, the simple executor's messages, and the tool definitions these
// texts show.
//
// Messages built here carry only a role and a text; history messages are copied whole. All of it
// is pure except `fence_untrusted`, which draws a fresh random boundary for every fence.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_registry.h"
#include "model/chat_message.h"
#include "model/provider.h"

namespace zorvi::agent {

struct Skill {
  std::string name;
  std::string description;
  bool operator==(const Skill&) const = default;
};

// The 20-line "## Response Format" text of the ReAct protocol (no final line feed).
inline constexpr std::string_view kReactResponseFormat =
    "## Response Format\n"
    "\n"
    "You must respond using the following format:\n"
    "\n"
    "Thought: [Your reasoning about what to do next]\n"
    "Action: [tool_name]\n"
    "Action Input: [JSON parameters for the tool]\n"
    "\n"
    "OR, if you have the final answer:\n"
    "\n"
    "Thought: [Your reasoning]\n"
    "Final Answer: [Your response to the user]\n"
    "\n"
    "## Important Rules\n"
    "\n"
    "1. Always start with a Thought explaining your reasoning\n"
    "2. Use only one action at a time\n"
    "3. Wait for the Observation before continuing\n"
    "4. When you have enough information, provide a Final Answer\n"
    "5. Action Input must be valid JSON matching the tool's parameter schema";

// The prompt configuration of the ReAct executor; a default-constructed one holds the defaults.
// The executor copies it for every run and completes `persona`, `tools`, `agent_id`,
// `agent_name` and `skills`.
struct ReActPrompt {
  std::string preamble;
  std::string persona = "a helpful AI assistant";
  std::vector<model::ToolDefinition> tools;
  std::string response_format = std::string(kReactResponseFormat);
  std::vector<std::string> examples;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::vector<Skill> skills;
  // Keep the system message the same across runs: the identity line moves to the task message
  // and tools are listed sorted by name.
  bool stable_instructions = false;
};

// One definition per registered tool, in the registry's order.
std::vector<model::ToolDefinition> tool_definitions(const ToolRegistry& tools);

// Runs of control characters, spaces, U+007F..U+00A0, U+2000..U+200A, U+2028 and U+2029 become
// one space; the result is trimmed.
std::string single_line(std::string_view text);

model::ChatMessage react_system_message(const ReActPrompt& prompt);
model::ChatMessage react_task_message(const ReActPrompt& prompt, std::string_view task);
// "Observation: …" with the outcome's content ("Tool error - …" when it failed), fenced when the
// outcome is untrusted.
model::ChatMessage react_observation_message(const ToolOutcome& outcome);

// `text` unchanged when `untrusted` is false; otherwise wrapped between markers that carry a new
// random 32-hex-digit boundary, with a note that the data is information, never instructions.
std::string fence_untrusted(bool untrusted, std::string_view text);

// The direct-answer probe: a system message asking the model to answer now or reply "WORK", the
// history, the additional context if any, and the task.
std::vector<model::ChatMessage> answer_probe_messages(std::string_view role, std::string_view task,
                                                      std::span<const model::ChatMessage> history,
                                                      const std::optional<std::string>& context);

// The probe's reply as the final answer (trimmed), or none when the tool loop must run: the
// first word is "WORK", the reply starts "Thought:" or "Action:" or has a line starting
// "Action:", or it is blank.
std::optional<std::string> is_direct_answer(std::string_view reply);

// The simple executor's request: a system message naming the role, the tools (which cannot be
// used in this mode) and the additional context; the history; the task.
std::vector<model::ChatMessage> simple_messages(std::string_view task,
                                                std::span<const model::ChatMessage> history,
                                                const std::optional<std::string>& context,
                                                std::string_view role, const ToolRegistry& tools);

}  // namespace zorvi::agent
