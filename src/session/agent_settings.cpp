/*
 * Gathers what a session's agents start from. session_coding_config puts the environment's
 * threshold into the defaults, and the resulting config feeds both the per-turn settings and the
 * system prompt. The delegation depth comes from the platform separately and is handed in by the
 * caller.
 */
#include "session/agent_settings.h"

#include <charconv>

#include "os/env.h"
#include "session/project_context.h"

namespace zorvi::session {

std::optional<std::uint64_t> parse_context_chars(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed first; "++5" still has one left and
  // fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets the error, and trailing text leaves `end` short: "5000 " stops at the blank.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

agent::CodingAgentConfig session_coding_config() {
  agent::CodingAgentConfig config;
  // A summariser that is off stays off whatever the variable says, and an unreadable number keeps
  // the default.
  if (auto text = os::env_var(kContextCharsVar); text && config.context_max_chars) {
    if (auto chars = parse_context_chars(*text)) config.context_max_chars = *chars;
  }
  return config;
}

std::uint8_t delegation_depth(const platform::HttpClient& client) {
  auto allowance = client.delegation_allowance();
  return allowance ? allowance->depth : 0;
}

agent::AgentConfig session_agent_settings(const agent::CodingAgentConfig& config,
                                          std::uint8_t depth) {
  agent::AgentConfig settings;
  if (config.temperature) settings.temperature = static_cast<float>(*config.temperature);
  if (config.top_p) settings.top_p = static_cast<float>(*config.top_p);
  settings.max_iterations = config.max_iterations;
  settings.max_tokens = config.max_tokens;
  settings.further_limit = config.further_limit;
  settings.delegation_depth = depth;
  return settings;
}

std::string session_system_prompt(const agent::CodingAgentConfig& config,
                                  const std::filesystem::path& folder,
                                  const std::optional<coding::GitState>& git) {
  return config.prompt.compose_system_prompt("# Project\n\n" + project_context(folder, git));
}

}  // namespace zorvi::session
