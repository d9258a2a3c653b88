/*
 * Turns a chat history into ChatML text. `render_transcript` sanitises the messages together,
 * because which assistant turn is last depends on the whole list, then escapes and wraps each text
 * and passes the results to `render_chatml` for framing. Turns hold only string views, so the
 * texts behind them must stay in place until the framing is done. Escaping has to come after
 * sanitising and before wrapping: earlier it would miss tags that a removal joins together, later
 * it would break the wrapper tags.
 */
#include "model/chatml_transcript.h"

#include <cstddef>
#include <variant>

#include "model/chatml_sanitize.h"

namespace zorvi::model {

namespace {

constexpr std::string_view kTurnStart = "<|im_start|>";
constexpr std::string_view kTurnEnd = "<|im_end|>\n";
constexpr std::string_view kOpenAssistant = "<|im_start|>assistant\n";
constexpr std::string_view kZeroWidthSpace = "\u200B";

// `from` must not be empty, or the search would not advance. Hits are looked for in the old text
// only, so a replacement that contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + to.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

std::string wrap(std::string_view open, std::string_view text, std::string_view close) {
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out.append(open).append(text).append(close);
  return out;
}

}  // namespace

std::string render_chatml(const std::vector<ChatmlTurn>& turns) {
  std::size_t size = kOpenAssistant.size();
  // 24 is the framing of one turn: 12 characters of "<|im_start|>", a newline, and 11 of
  // "<|im_end|>" with its newline.
  for (const auto& t : turns) size += t.role.size() + t.content.size() + 24;
  std::string out;
  out.reserve(size);
  for (const auto& t : turns) {
    out.append(kTurnStart);
    out.append(t.role);
    out.push_back('\n');
    out.append(strip_special_tokens(t.content).view());
    out.append(kTurnEnd);
  }
  out.append(kOpenAssistant);
  return out;
}

namespace chatml {

CleanedText escape_reserved_tags(std::string_view text) {
  std::string out;
  bool changed = false;
  for (std::string_view tag : kReservedTags) {
    // Once a tag has been escaped, later tags must be searched in `out`; going back to `text`
    // would lose the earlier escapes.
    std::string_view current = changed ? std::string_view(out) : text;
    if (current.find(tag) == std::string_view::npos) continue;
    if (!changed) {
      out.assign(text);
      changed = true;
    }
    std::string escaped;
    escaped.reserve(tag.size() + kZeroWidthSpace.size());
    escaped.append(tag.substr(0, 1)).append(kZeroWidthSpace).append(tag.substr(1));
    replace_all(out, tag, escaped);
  }
  if (!changed) return CleanedText::unchanged(text);
  return CleanedText::changed(std::move(out));
}

std::string render_transcript(const ChatHistory& history) {
  const auto& messages = history.messages();
  std::vector<EnvelopeMessage> envelope;
  envelope.reserve(messages.size());
  for (const auto& m : messages) envelope.push_back({role_word(m.role), m.content.shown_text()});
  const std::vector<SanitizedMessage> cleaned = sanitize_messages(envelope);

  // Views into `shown` are taken only after it is complete, so its strings no longer move.
  std::vector<CleanedText> shown;
  shown.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Removing "<|x|>" from "<thi<|x|>nk>" yields "<think>", which is caught only because the
    // sanitised text is what gets escaped.
    CleanedText text = escape_reserved_tags(cleaned[i].text.view());
    const auto& content = messages[i].content.value;
    if (std::holds_alternative<PromptContent::ToolCall>(content)) {
      // `wrap` builds a new string before the assignment, so reading from the `text` being
      // replaced is fine.
      text = CleanedText::changed(wrap("<tool_call>", text.view(), "</tool_call>"));
    } else if (std::holds_alternative<PromptContent::ToolResult>(content)) {
      text = CleanedText::changed(wrap("<tool_response>", text.view(), "</tool_response>"));
    }
    shown.push_back(std::move(text));
  }

  std::vector<ChatmlTurn> turns;
  turns.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    turns.push_back({cleaned[i].role, shown[i].view()});
  }
  std::string out = render_chatml(turns);
  // For an empty history the opener is the entire output, so this cut leaves the empty text.
  if (std::string_view(out).ends_with(kOpenAssistant)) {
    out.resize(out.size() - kOpenAssistant.size());
  }
  return out;
}

}  // namespace chatml

}  // namespace zorvi::model
