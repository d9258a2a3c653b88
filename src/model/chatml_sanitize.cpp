/*
 * Both strippers copy the input byte by byte into a new string and cut it back to a remembered
 * start once a closing delimiter stands at its end, so an unclosed opener simply remains.
 * `sanitize_messages` first finds the last assistant turn, then strips tokens before reasoning, so
 * that a think tag split by a token is whole again when reasoning is stripped. A result may be a
 * view of the caller's text.
 */
#include "model/chatml_sanitize.h"

#include <cstddef>
#include <optional>

namespace zorvi::model {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

bool ends_with(const std::string& s, std::string_view tail) {
  return std::string_view(s).ends_with(tail);
}

}  // namespace

CleanedText strip_special_tokens(std::string_view text) {
  if (text.find("<|") == std::string_view::npos) return CleanedText::unchanged(text);
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  std::size_t start = 0;
  // The tests look at the end of what has been kept so far, not at the input, so that bytes
  // brought together by a removal can form a new token.
  for (char c : text) {
    out.push_back(c);
    const std::size_t len = out.size();
    if (len < 2) continue;
    const char x = out[len - 2];
    const char y = out[len - 1];
    if (x == '<' && y == '|') {
      // An opener inside an open token does not move `start`, so "<|a<|b|>" goes as a whole.
      if (!inside) {
        start = len - 2;
        inside = true;
      }
    } else if (inside && x == '|' && y == '>' && len - 2 >= start + 2) {
      // The opener's bar cannot also close: for "<|>" with `start` 0, `len - 2` is 1, which is
      // less than 2.
      out.resize(start);
      inside = false;
    }
  }
  return CleanedText::changed(std::move(out));
}

CleanedText strip_reasoning(std::string_view text) {
  if (text.find(kThinkOpen) == std::string_view::npos ||
      text.find(kThinkClose) == std::string_view::npos) {
    return CleanedText::unchanged(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t depth = 0;
  std::size_t start = 0;
  for (char c : text) {
    out.push_back(c);
    if (out.size() >= kThinkOpen.size() && ends_with(out, kThinkOpen)) {
      if (depth == 0) start = out.size() - kThinkOpen.size();
      ++depth;
    } else if (depth > 0 && out.size() >= kThinkClose.size() && ends_with(out, kThinkClose)) {
      // Only the close of the outermost block cuts. "<think>a<think>b</think>c</think>" takes the
      // depth through 1, 2, 1 and 0, and then all of it goes.
      if (depth == 1) {
        depth = 0;
        out.resize(start);
      } else {
        --depth;
      }
    }
  }
  // Both tags can occur with nothing removed, as in "</think><think>".
  if (out == text) return CleanedText::unchanged(text);
  return CleanedText::changed(std::move(out));
}

std::vector<SanitizedMessage> sanitize_messages(const std::vector<EnvelopeMessage>& messages) {
  std::optional<std::size_t> last_assistant;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "assistant") last_assistant = i;
  }
  std::vector<SanitizedMessage> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    CleanedText text = strip_special_tokens(messages[i].text);
    if (messages[i].role == "assistant" && i != last_assistant) {
      CleanedText stripped = strip_reasoning(text.view());
      // An unchanged answer is a view of `text`, which is about to go: keep `text` then.
      if (!stripped.is_unchanged()) text = std::move(stripped);
    }
    out.push_back(SanitizedMessage{std::move(text), messages[i].role});
  }
  return out;
}

}  // namespace zorvi::model
