/*
 * Puts the course of one agent turn on a log span. Construction declares the span's fields and
 * records the hashed user and the request, run() arms the object, and then either finish() or the
 * destructor records how the turn ended. Fields whose value is not known at the start are declared
 * with log::empty and filled in by later record calls. Message text is rendered through the
 * redactor, and only while capture_text() is on.
 */
#include "session/turn_span.h"

#include <vector>

#include "agent/audit/audit_sink.h"
#include "agent/trace/gen_ai_trace.h"
#include "agent/trace/trace_text.h"

namespace zorvi::session {

namespace log = base::log;

TurnSpan::TurnSpan(const TurnInfo& info, std::string_view request)
    : span_(ZORVI_SPAN(log::Level::Info, kTurnSpanTarget, "invoke_agent",
                       {"otel.name", "invoke_agent " + info.agent_name}, {"otel.kind", "internal"},
                       {"gen_ai.operation.name", "invoke_agent"},
                       {"gen_ai.agent.name", info.agent_name}, {"gen_ai.agent.id", info.agent_id},
                       {"gen_ai.conversation.id", info.conversation_id}, {"user.id", log::empty},
                       {"gen_ai.input.messages", log::empty},
                       {"gen_ai.output.messages", log::empty}, {"error.type", log::empty},
                       {"otel.status_code", log::empty}, {"otel.status_description", log::empty})) {
  // A disabled span keeps nothing, so the hashing and rendering are skipped.
  if (span_.is_disabled()) return;
  if (info.user) span_.record("user.id", agent::sha256_hex(*info.user));
  const agent::TraceTextSettings& settings = agent::trace_text::settings();
  if (settings.capture_text()) {
    const std::vector<model::ChatMessage> messages{model::ChatMessage::user(std::string(request))};
    span_.record("gen_ai.input.messages",
                 agent::trace_text::render_input_messages(settings.redactor(), messages));
  }
}

TurnSpan::~TurnSpan() {
  // Armed here means run() was entered and finish() never reached, for example because an
  // exception unwound past it. A span that was never run closes without an error.
  if (armed_) agent::gen_ai_trace::record_span_error(span_, "cancelled", kTurnCancelled);
}

void TurnSpan::finish(const agent::AgentResult<agent::RunOutput>& result) {
  // Must come before the early returns: left armed, a failed turn would have its error recorded
  // again as "cancelled" by the destructor.
  armed_ = false;
  if (span_.is_disabled()) return;
  if (!result) {
    agent::gen_ai_trace::record_span_error(span_, agent::gen_ai_trace::error_type(result.error()),
                                           result.error().message());
    return;
  }
  const agent::TraceTextSettings& settings = agent::trace_text::settings();
  if (settings.capture_text()) {
    span_.record("gen_ai.output.messages",
                 agent::trace_text::render_output_messages(settings.redactor(), result->answer, {},
                                                           std::nullopt));
  }
}

}  // namespace zorvi::session
