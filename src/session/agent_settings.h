// The settings every turn's agent of a session starts from, settled once when the session starts:
// the coding agent's defaults with the summariser threshold of ZORVI_CONTEXT_CHARS, the delegation
// depth the platform allows, and the system prompt with the project block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/coding_config.h"
#include "agent/executor.h"
#include "coding/git.h"
#include "platform/http_client.h"

namespace zorvi::session {

inline constexpr std::string_view kContextCharsVar = "ZORVI_CONTEXT_CHARS";

// The text as a whole as an unsigned decimal integer of at most 64 bits (one leading "+"
// allowed; nothing else, no blanks), or none.
std::optional<std::uint64_t> parse_context_chars(std::string_view text);

// The coding agent's defaults; when ZORVI_CONTEXT_CHARS reads (parse_context_chars) and the
// summariser is on, that number becomes its threshold (0 included).
agent::CodingAgentConfig session_coding_config();

// GET /api/v1/me/delegation's `depth`; any failure gives 0.
std::uint8_t delegation_depth(const platform::HttpClient& client);

// What each turn's builder gets: the sampling values narrowed to single precision, the step,
// token and further limits copied from `config`, and `depth`.
agent::AgentConfig session_agent_settings(const agent::CodingAgentConfig& config,
                                          std::uint8_t depth);

// "# Project", an empty line and the project context, joined to the coding agent's prompt by one
// blank line.
std::string session_system_prompt(const agent::CodingAgentConfig& config,
                                  const std::filesystem::path& folder,
                                  const std::optional<coding::GitState>& git);

}  // namespace zorvi::session
