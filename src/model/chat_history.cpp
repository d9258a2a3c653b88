/*
 * Keeps a conversation within an optional word budget and separates a model's reasoning from its
 * visible answer. `push` has each message's words counted once and evicts by those stored counts,
 * so messages_, words_ and total_words_ must change together. The tag splitting does not touch the
 * history and works on a plain string.
 */
#include "model/chat_history.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/saturating.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::model {

namespace {

std::uint64_t words_of(const PromptMessage& message) {
  if (auto* text = std::get_if<PromptContent::Text>(&message.content.value)) {
    return count_words(text->text);
  }
  // Tool calls and results weigh 0, yet `push` still evicts them when it meets them before the
  // total fits.
  return 0;
}

}  // namespace

std::string_view role_word(PromptRole role) {
  switch (role) {
    case PromptRole::System:
      return "system";
    case PromptRole::User:
      return "user";
    case PromptRole::Assistant:
      return "assistant";
    case PromptRole::Tool:
      return "tool";
    case PromptRole::ToolResult:
      return "tool_result";
  }
  return "user";
}

std::string_view PromptContent::shown_text() const {
  struct Shown {
    std::string_view operator()(const Text& t) const { return t.text; }
    std::string_view operator()(const ToolCall& t) const { return t.arguments; }
    std::string_view operator()(const ToolResult& t) const { return t.output; }
  };
  return std::visit(Shown{}, value);
}

std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool space;
    if (byte < 0x80) {  // most text is ASCII: skip the decoder
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
      ++pos;
    } else {
      const auto c = base::text::decode_char(text, pos);
      space = base::text::is_white_space(c.value);
      pos += c.length;
    }
    // A word is counted at its first character, so " ab  c" gives 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

void ChatHistory::push(PromptMessage message) {
  if (!word_budget_) {
    messages_.push_back(std::move(message));
    return;
  }
  const std::uint64_t budget = *word_budget_;
  // The words must be counted before the message is moved away on the next line.
  words_.push_back(words_of(message));
  messages_.push_back(std::move(message));
  total_words_ = base::saturating_add(total_words_, words_.back());
  if (total_words_ <= budget) return;

  // Evict the oldest non-system messages, never the newest, until the total fits. Removing a
  // message lowers the total by exactly its own words, so the running total stays exact.
  std::vector<bool> evict(messages_.size(), false);
  bool any = false;
  // With a budget of 5 and a system message of 2 words, a user message of 3 and a new answer of 2,
  // the total is 7: the system message is skipped, the user message goes, and the loop stops at 4.
  for (std::size_t i = 0; i + 1 < messages_.size() && total_words_ > budget; ++i) {
    if (messages_[i].role == PromptRole::System) continue;
    evict[i] = true;
    any = true;
    total_words_ -= words_[i];
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (evict[i]) continue;
    // Until the first gap, messages are already in place and must not be moved onto themselves.
    if (kept != i) {
      messages_[kept] = std::move(messages_[i]);
      words_[kept] = words_[i];
    }
    ++kept;
  }
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(kept), messages_.end());
  words_.resize(kept);
}

namespace thinking_parser {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

void add_reasoning(std::string& reasoning, std::string_view span) {
  if (base::text::is_blank(span)) return;
  if (!reasoning.empty()) reasoning.push_back('\n');
  reasoning.append(span);
}

}  // namespace

ThinkingSplit split(std::string_view answer) {
  std::string out;
  out.reserve(answer.size());
  std::string reasoning;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (char c : answer) {
    out.push_back(c);
    const std::string_view built = out;
    // A tag is recognised when its last character arrives, by looking at the end of what has been
    // built.
    if (built.size() >= kOpen.size() && built.ends_with(kOpen)) {
      if (depth == 0) start = built.size() - kOpen.size();
      ++depth;
    } else if (depth > 0 && built.size() >= kClose.size() && built.ends_with(kClose)) {
      // For "a<think>b<think>c</think>d</think>e" the depth goes 1, 2, 1, 0. The reasoning becomes
      // "b<think>c</think>d", `out` shrinks back to "a", and the visible text ends as "ae".
      if (--depth == 0) {
        const std::size_t from = start + kOpen.size();
        // The span is a view into `out`, so it has to be copied before `out` is cut.
        add_reasoning(reasoning, built.substr(from, built.size() - kClose.size() - from));
        out.resize(start);
      }
    }
  }
  if (depth > 0) {
    add_reasoning(reasoning, std::string_view(out).substr(start + kOpen.size()));
    out.resize(start);
  }
  ThinkingSplit result;
  result.visible = std::string(base::text::trim(out));
  std::string_view trimmed = base::text::trim(reasoning);
  if (!trimmed.empty()) result.reasoning = std::string(trimmed);
  return result;
}

}  // namespace thinking_parser

}  // namespace zorvi::model
