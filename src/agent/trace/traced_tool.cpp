/*
 * Declares all the span's fields up front, leaving the outcome fields empty, and fills them in as
 * the call proceeds. Arguments are recorded before the tool runs, the result or error after it. A
 * tool can fail in two ways, by returning a ToolError or a result marked unsuccessful, and both
 * mark the span.
 */
#include "agent/trace/traced_tool.h"

#include <string>

#include "agent/trace/gen_ai_trace.h"
#include "agent/trace/trace_text.h"
#include "base/json/writer.h"
#include "base/log/log.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;

constexpr std::string_view kToolSpansTarget = "agent::gen_ai_trace::tool_spans";

}  // namespace

ToolResult TracedTool::execute(nlohmann::json arguments) const {
  const std::string name(inner_->name());
  const log::Span span =
      ZORVI_SPAN(log::Level::Info, kToolSpansTarget, "execute_tool",
                 {"otel.name", "execute_tool " + name}, {"otel.kind", "internal"},
                 {"gen_ai.operation.name", "execute_tool"}, {"gen_ai.tool.name", name},
                 {"gen_ai.tool.type", "function"}, {"gen_ai.tool.call.arguments", log::empty},
                 {"gen_ai.tool.call.result", log::empty}, {"error.type", log::empty},
                 {"otel.status_code", log::empty}, {"otel.status_description", log::empty});

  const TraceTextSettings& settings = trace_text::settings();
  // Decided once for arguments and result alike; a disabled span also skips the cost of copying,
  // redacting and dumping.
  const bool record_result = !span.is_disabled() && settings.capture_text();
  if (record_result) {
    // Redaction edits in place, so it works on a copy, taken before `arguments` is moved into the
    // tool below.
    nlohmann::json redacted = arguments;
    settings.redactor().redact_json(redacted);
    span.record("gen_ai.tool.call.arguments", trace_text::cap(base::json::dump(redacted)));
  }

  ToolResult result = span.in_scope([&] { return inner_->execute(std::move(arguments)); });
  if (!result) {
    gen_ai_trace::record_span_error(span, gen_ai_trace::error_type(result.error()),
                                    result.error().message());
    return result;
  }
  if (record_result) {
    span.record("gen_ai.tool.call.result",
                trace_text::redact_for_span(settings.redactor(), result->content));
  }
  // The failure text is passed as the error description too, besides being the recorded result.
  if (!result->success) gen_ai_trace::record_span_error(span, "tool_failed", result->content);
  return result;
}

}  // namespace zorvi::agent
