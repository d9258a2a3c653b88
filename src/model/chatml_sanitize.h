// Cleaning message text before it goes into a ChatML transcript.
//
// `strip_special_tokens` removes the "<|...|>" turn markers and their like, `strip_reasoning` the
// complete outermost "<think>...</think>" blocks, and `sanitize_messages` applies both to a
// conversation (reasoning is dropped from every assistant turn but the last). All three work on
// UTF-8 bytes, recognise only ASCII delimiters, and never fail. A text that needs no change is
// answered as a view of the input, without copying.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvi::model {

// Either the caller's input, unchanged (a view: the input must outlive it), or a new text.
class CleanedText {
 public:
  static CleanedText unchanged(std::string_view input) { return CleanedText(input); }
  static CleanedText changed(std::string text) { return CleanedText(std::move(text)); }

  bool is_unchanged() const { return std::holds_alternative<std::string_view>(text_); }
  std::string_view view() const {
    if (auto* v = std::get_if<std::string_view>(&text_)) return *v;
    return std::get<std::string>(text_);
  }
  std::string into_string() && {
    if (auto* s = std::get_if<std::string>(&text_)) return std::move(*s);
    return std::string(std::get<std::string_view>(text_));
  }

 private:
  explicit CleanedText(std::string_view v) : text_(v) {}
  explicit CleanedText(std::string s) : text_(std::move(s)) {}
  std::variant<std::string_view, std::string> text_;
};

// Removes every special token: a run that opens with "<|" and closes with a later "|>" (one that
// does not share the opener's "|"). Bytes that meet after a removal are tested together, so
// "<<|a|>|b|>" vanishes entirely. An unclosed token stays as it was.
CleanedText strip_special_tokens(std::string_view text);

// Removes every complete outermost "<think>...</think>" block with everything nested in it. A
// "</think>" outside a block is ordinary text; an unclosed block stays.
CleanedText strip_reasoning(std::string_view text);

// One message of `sanitize_messages`: the caller's role word and text (views of the caller's
// data, which must outlive the result).
struct EnvelopeMessage {
  std::string_view role;
  std::string_view text;
};

struct SanitizedMessage {
  CleanedText text;
  std::string_view role;
};

// Strips special tokens from every text, and reasoning blocks from every message whose role word
// is exactly "assistant" except the last such message. Same order and length as the input.
std::vector<SanitizedMessage> sanitize_messages(const std::vector<EnvelopeMessage>& messages);

}  // namespace zorvi::model
