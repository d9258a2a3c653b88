// How one turn of the editor's session looks to the editor: session entries become
// session/update payloads, questions become session/request_permission params, and the editor's
// prompt blocks become the request text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote_entry.h"

namespace zorvi::acp {

// What a turn keeps while it runs.
struct TurnState {
  std::optional<std::string> open_tool_call;  // announced by a step, not yet closed by a result
  std::uint64_t step_count = 0;
  bool busy_seen = false;
};

// "read", "edit", "search", "execute" or "other", by the exact step label.
std::string_view tool_kind(std::string_view label);
// An "agent_message_chunk" or "agent_thought_chunk" update carrying `text`.
nlohmann::json text_chunk(std::string_view update, std::string_view text);
// {"content":{"text":…,"type":"text"},"type":"content"}.
nlohmann::json tool_content(std::string_view text);
// The updates (none or one) for an entry; steps open a tool call, results close it.
std::vector<nlohmann::json> entry_updates(const remote::RemoteEntry& entry, TurnState& state);
// The params of session/request_permission for an ask entry.
nlohmann::json permission_params(std::string_view session_id, const TurnState& state,
                                 std::string_view question, std::string_view label,
                                 std::string_view arg);
// True only for a "result" whose outcome selected the "allow" option.
bool is_allowed(const nlohmann::json& result);
// The text of a session/prompt "prompt" value: text blocks and "@name" for resource links,
// joined by line breaks; anything else adds nothing.
std::string acp_prompt_text(const nlohmann::json& prompt);

}  // namespace zorvi::acp
