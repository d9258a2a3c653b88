// `CodingAgentConfig`: the settings of the coding agent the session runs for the person — sampling
// and step limits, run limits, summarising, the goal checklist, which executor, built-in tools and
// the texts of its prompt — and `build`, which turns them into a prepared AgentBuilder (the
// session then sets its own settings block, id and tools, and builds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "model/provider.h"

namespace zorvi::agent {

inline constexpr std::string_view kCodingPersona =
    "ZORVI, a coding agent working inside the user's project folder on their own computer";

inline constexpr std::string_view kCodingWorkRules =
    "Not all messages are project work. Greeting, thanks, answerable question, or request for "
    "code, an example or an explanation that changes no file: answer directly as Final Answer "
    "(code fenced), no plan, no tools. Vague request: ask one short question as Final Answer. "
    "Project work: in the reply with your first tool call, write `Plan: <goal in a few words>`, "
    "then numbered steps. Look first: list, search, read the relevant files. Small exact edits "
    "via edit_file; after code changes, build or test via run if the project can. Never guess "
    "file contents. Step failed: read the error, try another way. Done: two or three plain "
    "sentences: what changed, whether it works.";

struct PromptSettings {
  std::string persona = std::string(kCodingPersona);
  std::string preamble;
  std::vector<std::string> examples;
  std::string work_rules = std::string(kCodingWorkRules);
  std::optional<std::string> response_format;  // none: the ReAct default

  // `work_rules` and `extra` joined by one blank line; either alone when the other is empty.
  std::string compose_system_prompt(std::string_view extra) const;
};

enum class BuiltinTool : std::uint8_t { Calculator = 0, Whoami = 1 };

// The limits of one run (see CallLimit).
struct CallLimitSettings {
  std::optional<std::uint64_t> run_token_budget;
  std::optional<std::uint32_t> model_call_limit;
  std::optional<std::uint32_t> tool_call_limit;
};

struct CodingAgentConfig {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::uint64_t max_iterations = 30;
  std::uint64_t max_tokens = 1024;
  std::uint64_t further_limit = 30000;                     // copied into the settings block
  std::optional<std::uint64_t> context_max_chars = 24000;  // none: no summarizer
  std::uint64_t context_keep_recent = 6;
  std::optional<CallLimitSettings> call_limit = CallLimitSettings{500000, 200, 400};
  std::vector<BuiltinTool> builtin_tools;
  bool native_tool_use = false;  // false: the ReAct executor
  bool goal_checklist = true;
  bool answer_first = true;
  PromptSettings prompt;
  std::uint64_t memory_token_limit = AgentBuilder::kMemoryTokenLimit;

  // A builder holding: the middlewares (call limit, goal checklist, context summarizer, as
  // configured) both as the builder's list and in the executor; the native or ReAct executor;
  // the persona as description; `provider`; the settings (delegation depth 0); the memory limit;
  // and the built-in tools, unwrapped. `stable_instructions` goes into the ReAct prompt.
  AgentBuilder build(std::shared_ptr<model::ModelProvider> provider,
                     bool stable_instructions) const;
};

}  // namespace zorvi::agent
