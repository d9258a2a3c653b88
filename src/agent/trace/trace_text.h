// What the gen-AI spans may record of the text that passes between the agent and its model, and
// the switch that allows it.
//
// `settings()` is built once per process: the built-in Redactor and the capture switch read from
// ZORVI_TRACE_TEXT (off for "off", "0", "false" or "no", trimmed, any ASCII case; on otherwise,
// also when unset). Every text a span records goes through the redactor and is capped at
// kMaxRecordedBytes. Callers check `capture_text()` before rendering or recording message text;
// nothing here records anything itself.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"
#include "model/chat_message.h"

namespace zorvi::agent {

class TraceTextSettings {
 public:
  explicit TraceTextSettings(bool capture_text) : capture_text_(capture_text) {}

  const base::Redactor& redactor() const { return redactor_; }
  // Whether message text may be recorded in spans.
  bool capture_text() const;

 private:
  base::Redactor redactor_;
  bool capture_text_;
};

namespace trace_text {

inline constexpr std::size_t kMaxRecordedBytes = 65536;

// The process's settings, built on the first call (concurrent first callers wait for one build).
const TraceTextSettings& settings();

// The capture switch for a value of ZORVI_TRACE_TEXT (none: unset; invalid UTF-8 counts as on).
bool capture_from_env(const std::optional<std::string>& value);

// `text` when it is at most kMaxRecordedBytes long; otherwise its longest prefix of at most that
// many bytes that ends on a character boundary, followed by "… [{n} more bytes not recorded]".
std::string cap(std::string_view text);

// The redacted text, capped: the count of bytes not recorded is that of the redacted text.
std::string redact_for_span(const base::Redactor& redactor, std::string_view text);

// The part objects of one message: a text part when `text` is not empty, then one tool-call part
// per call (arguments redacted, not capped).
nlohmann::json message_parts(const base::Redactor& redactor, std::string_view text,
                             std::span<const model::ToolCall> calls);

// The JSON text of gen_ai.input.messages.
std::string render_input_messages(const base::Redactor& redactor,
                                  std::span<const model::ChatMessage> messages);

// The JSON text of gen_ai.output.messages: one assistant message, with "finish_reason" when a
// word is given.
std::string render_output_messages(const base::Redactor& redactor, std::string_view text,
                                   std::span<const model::ToolCall> calls,
                                   std::optional<std::string_view> finish_reason);

// Overrides the capture switch of `settings()` while it lives, for tests of both modes in one
// process. Not nestable.
class [[nodiscard]] ScopedCaptureForTesting {
 public:
  explicit ScopedCaptureForTesting(bool capture_text);
  ~ScopedCaptureForTesting();
  ScopedCaptureForTesting(const ScopedCaptureForTesting&) = delete;
  ScopedCaptureForTesting& operator=(const ScopedCaptureForTesting&) = delete;
};

}  // namespace trace_text
}  // namespace zorvi::agent
