#include "agent/trace/gen_ai_trace.h"

#include "agent/trace/trace_text.h"
#include "base/text/char_class.h"
#include "base/text/utf8.h"

namespace zorvi::agent::gen_ai_trace {

std::string error_type(std::string_view debug_text) {
  std::size_t end = 0;
  while (end < debug_text.size()) {
    const base::text::DecodedChar c = base::text::decode_char(debug_text, end);
    if (!c.valid || (c.value != U'_' && !base::text::is_alphanumeric(c.value))) break;
    end += c.length;
  }
  if (end == 0) return "error";
  return std::string(debug_text.substr(0, end));
}

void record_span_error(const base::log::Span& span, std::string_view type,
                       std::string_view message) {
  if (span.is_disabled()) return;
  if (span.has_field("error.type")) span.record("error.type", type);
  if (span.has_field("otel.status_code")) span.record("otel.status_code", "error");
  const TraceTextSettings& settings = trace_text::settings();
  if (!settings.capture_text()) return;
  if (span.has_field("otel.status_description")) {
    span.record("otel.status_description",
                trace_text::redact_for_span(settings.redactor(), message));
  }
}

}  // namespace zorvi::agent::gen_ai_trace
