#include "agent/trace/trace_text.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "base/json/writer.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::agent {
namespace {

// -1: no override; 0: off; 1: on.
std::atomic<int> g_capture_override{-1};

nlohmann::json text_part(const base::Redactor& redactor, std::string_view text) {
  return {{"content", trace_text::redact_for_span(redactor, text)}, {"type", "text"}};
}

}  // namespace

bool TraceTextSettings::capture_text() const {
  const int forced = g_capture_override.load(std::memory_order_relaxed);
  return forced < 0 ? capture_text_ : forced == 1;
}

namespace trace_text {

const TraceTextSettings& settings() {
  static const TraceTextSettings built = [] {
    const char* raw = std::getenv("ZORVI_TRACE_TEXT");
    return TraceTextSettings(
        capture_from_env(raw ? std::optional<std::string>(raw) : std::nullopt));
  }();
  return built;
}

bool capture_from_env(const std::optional<std::string>& value) {
  if (!value || !base::text::is_valid_utf8(*value)) return true;
  const std::string_view word = base::text::trim(*value);
  for (std::string_view off : {"off", "0", "false", "no"}) {
    if (base::text::equals_ignore_ascii_case(word, off)) return false;
  }
  return true;
}

std::string cap(std::string_view text) {
  if (text.size() <= kMaxRecordedBytes) return std::string(text);
  const std::size_t kept = base::text::floor_char_boundary(text, kMaxRecordedBytes);
  return fmt::format("{}\u2026 [{} more bytes not recorded]", text.substr(0, kept),
                     text.size() - kept);
}

std::string redact_for_span(const base::Redactor& redactor, std::string_view text) {
  // The whole text is redacted, however long, for the count of what is not recorded is a count of
  // the redacted text; redaction takes time linear in the text, a small part of what producing it
  // took.
  return cap(redactor.redact(text).view());
}

nlohmann::json message_parts(const base::Redactor& redactor, std::string_view text,
                             std::span<const model::ToolCall> calls) {
  nlohmann::json parts = nlohmann::json::array();
  if (!text.empty()) parts.push_back(text_part(redactor, text));
  for (const model::ToolCall& call : calls) {
    nlohmann::json arguments = call.parameters;
    redactor.redact_json(arguments);
    parts.push_back({{"arguments", std::move(arguments)},
                     {"id", call.id},
                     {"name", call.name},
                     {"type", "tool_call"}});
  }
  return parts;
}

std::string render_input_messages(const base::Redactor& redactor,
                                  std::span<const model::ChatMessage> messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const model::ChatMessage& message : messages) {
    if (message.tool_call_id) {
      nlohmann::json part = {{"id", *message.tool_call_id},
                             {"response", redact_for_span(redactor, message.content)},
                             {"type", "tool_call_response"}};
      out.push_back({{"parts", nlohmann::json::array({std::move(part)})}, {"role", "tool"}});
    } else {
      out.push_back({{"parts", message_parts(redactor, message.content, message.tool_calls)},
                     {"role", model::role_word(message.role)}});
    }
  }
  return base::json::dump(out);
}

std::string render_output_messages(const base::Redactor& redactor, std::string_view text,
                                   std::span<const model::ToolCall> calls,
                                   std::optional<std::string_view> finish_reason) {
  nlohmann::json message = {{"parts", message_parts(redactor, text, calls)}, {"role", "assistant"}};
  if (finish_reason) message["finish_reason"] = *finish_reason;
  return base::json::dump(nlohmann::json::array({std::move(message)}));
}

ScopedCaptureForTesting::ScopedCaptureForTesting(bool capture_text) {
  g_capture_override.store(capture_text ? 1 : 0);
}

ScopedCaptureForTesting::~ScopedCaptureForTesting() { g_capture_override.store(-1); }

}  // namespace trace_text
}  // namespace zorvi::agent
