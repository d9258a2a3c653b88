// ChatML transcripts of a chat history, for the plain-text prediction endpoint.
//
// `render_chatml` frames (role word, content) pairs as ChatML turns and opens an assistant turn at
// the end. `chatml::render_transcript` prepares a history for it: texts lose special tokens (and
// earlier assistant turns their reasoning), the reserved tags a user or tool may have written are
// neutralised with a zero-width space, tool calls and results are wrapped in their tags, and the
// trailing assistant turn is cut again so the transcript ends with the last message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/chat_history.h"
#include "model/chatml_sanitize.h"

namespace zorvi::model {

struct ChatmlTurn {
  std::string_view role;
  std::string_view content;
};

// "<|im_start|>{role}\n{content without special tokens}<|im_end|>\n" per turn, then
// "<|im_start|>assistant\n".
std::string render_chatml(const std::vector<ChatmlTurn>& turns);

namespace chatml {

// The six tags that message text may not carry into a transcript unescaped, in the order they are
// escaped.
inline constexpr std::string_view kReservedTags[] = {
    "<tool_call>", "</tool_call>", "<tool_response>", "</tool_response>", "<think>", "</think>"};

// `text` with every reserved tag written as its first character, U+200B, and the rest; the input
// unchanged when it holds none.
CleanedText escape_reserved_tags(std::string_view text);

// The history as a ChatML transcript ending with the last message's "<|im_end|>\n"; an empty
// history gives the empty text.
std::string render_transcript(const ChatHistory& history);

}  // namespace chatml

}  // namespace zorvi::model
