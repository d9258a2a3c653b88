/*
 * Turns remote session entries into ACP session update JSON, and converts prompts and permission
 * exchanges between JSON and plain values. Entries of a turn go through entry_updates in order,
 * sharing one TurnState: a step opens a tool call, diffs attach to it, and a result closes it.
 * permission_params reads the same state to tie a question to the open call, and is_allowed
 * interprets the reply to the options offered there. acp_prompt_text handles the opposite
 * direction, flattening prompt blocks into text.
 */
#include "acp/editor_turn.h"

#include <type_traits>

namespace zorvi::acp {

namespace {

using Json = nlohmann::json;
using remote::RemoteEntry;

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank or empty input must leave here, because the length computed below needs real positions.
  // For "  ab ", first is 2 and last is 3, so two characters are kept.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// A failed item maps to "completed", so the plan does not show the failure. Unrecognised statuses
// fall through to "pending".
std::string_view plan_status(std::string_view status) {
  if (status == "done" || status == "failed") return "completed";
  if (status == "active") return "in_progress";
  return "pending";
}

std::string diff_text(const RemoteEntry::Diff& diff) {
  std::string text = "@@ line " + std::to_string(diff.start) + " @@\n";
  bool first = true;
  auto add = [&](char mark, const std::string& line) {
    if (!first) text.push_back('\n');
    first = false;
    text.push_back(mark);
    text += line;
  };
  for (const auto& line : diff.removed) add('-', line);
  for (const auto& line : diff.added) add('+', line);
  return text;
}

}  // namespace

// Matching is exact and case-sensitive; any other label becomes "other".
std::string_view tool_kind(std::string_view label) {
  if (label == "Read" || label == "List") return "read";
  if (label == "Edit" || label == "Write") return "edit";
  if (label == "Search") return "search";
  if (label == "Run") return "execute";
  return "other";
}

Json text_chunk(std::string_view update, std::string_view text) {
  return Json{{"sessionUpdate", std::string(update)},
              {"content", Json{{"type", "text"}, {"text", std::string(text)}}}};
}

Json tool_content(std::string_view text) {
  return Json{{"type", "content"},
              {"content", Json{{"type", "text"}, {"text", std::string(text)}}}};
}

std::vector<Json> entry_updates(const RemoteEntry& entry, TurnState& state) {
  return std::visit(
      [&](const auto& e) -> std::vector<Json> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RemoteEntry::Step>) {
          // Incrementing before use makes ids unique within one TurnState; from a count of 0 the
          // first is "step-1".
          ++state.step_count;
          std::string id = "step-" + std::to_string(state.step_count);
          state.open_tool_call = id;
          Json update{{"sessionUpdate", "tool_call"},
                      {"toolCallId", std::move(id)},
                      {"title", trimmed(e.label + " " + e.arg)},
                      {"kind", std::string(tool_kind(e.label))},
                      {"status", "in_progress"}};
          if (!e.note.empty()) update["content"] = Json::array({tool_content(e.note)});
          return {std::move(update)};
        } else if constexpr (std::is_same_v<E, RemoteEntry::Result>) {
          if (!state.open_tool_call) return {text_chunk("agent_message_chunk", e.text)};
          // Moving the string out leaves the optional engaged, so the reset is what makes a later
          // result without a step fall back to a message chunk.
          std::string id = std::move(*state.open_tool_call);
          state.open_tool_call.reset();
          return {Json{{"sessionUpdate", "tool_call_update"},
                       {"toolCallId", std::move(id)},
                       {"status", e.failed ? "failed" : "completed"},
                       {"content", Json::array({tool_content(e.text)})}}};
        } else if constexpr (std::is_same_v<E, RemoteEntry::Diff>) {
          const std::string text = diff_text(e);
          if (!state.open_tool_call) return {text_chunk("agent_message_chunk", text)};
          // No status is sent and the call stays open, so further diffs and the final result reuse
          // this id.
          return {Json{{"sessionUpdate", "tool_call_update"},
                       {"toolCallId", *state.open_tool_call},
                       {"content", Json::array({tool_content(text)})}}};
        } else if constexpr (std::is_same_v<E, RemoteEntry::Checklist>) {
          Json entries = Json::array();
          for (const auto& item : e.items) {
            entries.push_back(Json{{"content", item.text},
                                   {"priority", "medium"},
                                   {"status", std::string(plan_status(item.status))}});
          }
          return {Json{{"sessionUpdate", "plan"}, {"entries", std::move(entries)}}};
        } else if constexpr (std::is_same_v<E, RemoteEntry::Answer> ||
                             std::is_same_v<E, RemoteEntry::Problem>) {
          return {text_chunk("agent_message_chunk", e.text)};
        } else if constexpr (std::is_same_v<E, RemoteEntry::Note>) {
          return {text_chunk("agent_thought_chunk", e.text)};
        } else {
          // Other entry kinds yield no updates and leave the state untouched.
          return {};
        }
      },
      entry.value);
}

Json permission_params(std::string_view session_id, const TurnState& state,
                       std::string_view question, std::string_view label, std::string_view arg) {
  const std::string title =
      trimmed(std::string(question) + " " + std::string(label) + " " + std::string(arg));
  return Json{
      {"sessionId", std::string(session_id)},
      {"toolCall", Json{{"toolCallId", state.open_tool_call.value_or("question")},
                        {"title", title},
                        {"kind", std::string(tool_kind(label))}}},
      {"options",
       Json::array({Json{{"kind", "allow_once"}, {"name", "Allow"}, {"optionId", "allow"}},
                    Json{{"kind", "reject_once"}, {"name", "Refuse"}, {"optionId", "refuse"}}})}};
}

// Only {"outcome": {"outcome": "selected", "optionId": "allow"}} grants permission; missing or
// differently typed fields count as refusal. The optionId must stay in step with the one
// permission_params offers.
bool is_allowed(const Json& result) {
  if (!result.is_object()) return false;
  auto outer = result.find("outcome");
  if (outer == result.end() || !outer->is_object()) return false;
  auto outcome = outer->find("outcome");
  auto option = outer->find("optionId");
  return outcome != outer->end() && *outcome == "selected" && option != outer->end() &&
         *option == "allow";
}

std::string acp_prompt_text(const Json& prompt) {
  if (!prompt.is_array()) return {};
  std::string text;
  bool first = true;
  for (const auto& block : prompt) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    std::optional<std::string> piece;
    if (*type == "text") {
      if (auto t = block.find("text"); t != block.end() && t->is_string()) {
        piece = t->get<std::string>();
      }
    } else if (*type == "resource_link") {
      if (auto n = block.find("name"); n != block.end() && n->is_string()) {
        piece = "@" + n->get<std::string>();
      }
    }
    if (!piece) continue;
    // A flag, not a check for empty text, decides the separator, so an empty first text block
    // still counts as a line.
    if (!first) text.push_back('\n');
    first = false;
    text += *piece;
  }
  return text;
}

}  // namespace zorvi::acp
