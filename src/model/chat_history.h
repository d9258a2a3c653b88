// The conversation of the chat loop and the one-shot prompt, kept as plain prompt messages.
//
// A `ChatHistory` holds `PromptMessage`s oldest first, optionally under a word budget: after each
// push it evicts the oldest messages that are neither system messages nor the newest one until
// the words of all text contents fit the budget (or nothing evictable is left). A word is a
// maximal run of characters outside Unicode White_Space; only text contents have words. With a
// budget, each message's words are counted once, when it is pushed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvi::model {

enum class PromptRole { System, User, Assistant, Tool, ToolResult };

// "system", "user", "assistant", "tool", "tool_result".
std::string_view role_word(PromptRole role);

// What a prompt message holds. The transcript shows a text's text, a tool call's `arguments` and
// a tool result's `output`; the other fields are carried for the caller.
struct PromptContent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string id;
    std::string output;
    bool operator==(const ToolResult&) const = default;
  };

  std::variant<Text, ToolCall, ToolResult> value;

  // The text a transcript shows for this content.
  std::string_view shown_text() const;
  bool operator==(const PromptContent&) const = default;
};

struct PromptMessage {
  PromptContent content;
  PromptRole role;

  static PromptMessage text(PromptRole role, std::string text) {
    return PromptMessage{PromptContent{PromptContent::Text{std::move(text)}}, role};
  }
  bool operator==(const PromptMessage&) const = default;
};

// The number of words in `text`: maximal runs of characters that are not White_Space.
std::uint64_t count_words(std::string_view text);

class ChatHistory {
 public:
  // Unbounded.
  ChatHistory() = default;
  static ChatHistory with_word_budget(std::uint64_t budget) {
    ChatHistory h;
    h.word_budget_ = budget;
    return h;
  }

  // Appends `message`, then evicts under the budget as described above.
  void push(PromptMessage message);

  const std::vector<PromptMessage>& messages() const { return messages_; }
  std::optional<std::uint64_t> word_budget() const { return word_budget_; }

 private:
  std::optional<std::uint64_t> word_budget_;
  std::vector<PromptMessage> messages_;
  // With a budget: the words of each message (parallel to messages_) and their sum.
  std::vector<std::uint64_t> words_;
  std::uint64_t total_words_ = 0;
};

// The model's answer cut into what the user sees and its reasoning.
struct ThinkingSplit {
  std::string visible;
  std::optional<std::string> reasoning;
  bool operator==(const ThinkingSplit&) const = default;
};

namespace thinking_parser {

// Cuts every outermost "<think>...</think>" block (and an unclosed one at the end) out of
// `answer`. The visible text is what remains, trimmed; the reasoning is the non-blank block
// contents joined by line feeds, trimmed, or none. Tags nested inside a block stay in the
// reasoning; a "</think>" outside any block is visible text.
ThinkingSplit split(std::string_view answer);

}  // namespace thinking_parser

}  // namespace zorvi::model
